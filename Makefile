# `make test` builds everything with sanitizers and runs every test; `make run` builds the
# release program and starts it against the simulated mixer; `make install` puts it in the
# current user's menu. Each first sets up the packages that are missing.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

# Compiles go through ccache with paths taken relative to this checkout, so a second clone on
# the same machine (a CI run) reuses what an earlier build compiled; the cache holds only
# compiler outputs keyed by their whole input, so a changed source or flag compiles anew.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
# The launcher is looked up when a build configures, after `setup` has installed ccache: decided
# when the Makefile is read, a fresh machine's first build would be configured without it and
# every later one with it, which compiles everything again.
LAUNCHER = $$(ccache=$$(command -v ccache) && echo -DCMAKE_C_COMPILER_LAUNCHER=$$ccache \
  -DCMAKE_CXX_COMPILER_LAUNCHER=$$ccache)
CMAKE_GEN += $(LAUNCHER)

.PHONY: setup web-deps page-deps test run install build-debug build-release build-fuzz bench clean

setup:
	@bash scripts/setup

# The libraries the band web app serves, exactly as the committed lock file names them; every
# build embeds them, so each build installs them first.
# An install that matches the lock file is kept, so that a second build embeds the same files and
# compiles nothing.
web-deps: setup
	cd webapp/vendor && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; }

# The checked builds keep line tables only (-g1): sanitizer reports still name file and line,
# and the build and its links take a good part less time than with full debug information.
DEBUG_FLAGS := -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1

build-debug: web-deps
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug $(DEBUG_FLAGS) -DVELTRA_SANITIZE=ON
	cmake --build build/debug -j $(JOBS)

# Only the fuzz targets and what they link: the simulator, the benchmarks and the demo band are
# built by the other builds.
build-fuzz: web-deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug $(DEBUG_FLAGS) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELTRA_FUZZ=ON -DVELTRA_TESTS=OFF -DVELTRA_WITH_SHELL=OFF
	cmake --build build/fuzz -j $(JOBS) --target veltra_fuzz_targets

build-release: web-deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELTRA_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# The page tests' own packages, exactly as the committed lock file names them.
page-deps: web-deps
	cd page-tests && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; }

test: build-debug build-fuzz page-deps
	cd build/fuzz && ctest -j $(JOBS) -L fuzz --output-on-failure --no-tests=ignore
	cd build/debug && ctest -j $(JOBS) --output-on-failure --timeout 600

run: build-release
	@bash scripts/run build/release

# For the current user, no root needed: $$HOME/.local/bin/veltra-korvala, a desktop entry and icons.
install: build-release
	@bash scripts/install build/release

# Every benchmark runs, the page benchmarks in the page tests' browser; a benchmark that fails
# names itself and fails the target after the others have run.
bench: build-release page-deps
	@status=0; for b in build/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; "$$b" || { echo "FAIL: $$b" >&2; status=1; }; \
	done; exit $$status

clean:
	rm -rf build
