#include <korvala_app_lib/mac_qa.hpp>

#include <system_error>

#include <veltra_support/files.hpp>
#include <veltra_support/text.hpp>

namespace korvala_app_lib::mac_qa {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxScriptBytes = 16 * 1024 * 1024;

std::optional<fs::path> existing_canonical(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  std::error_code error;
  auto canonical = fs::canonical(fs::path(*raw), error);
  if (error) return std::nullopt;
  return canonical;
}

// Component-wise prefix test of two canonical paths.
bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> directory() {
  const auto home = veltra_support::env("HOME");
  if (!home || home->empty()) return std::nullopt;
  auto base = existing_canonical(std::string(fs::path(*home) / "Documents" / "VELTRA-build" / "qa"));
  if (!base) return std::nullopt;
  auto qa = existing_canonical(veltra_support::env("VELTRA_QA_DIR"));
  if (!qa) return std::nullopt;
  if (*qa == *base || !inside_or_equal(*qa, *base)) return std::nullopt;
  for (const char* name : {"VELTRA_QUENMAR_DATA", "VELTRA_SHOW_DATA", "KORVALA_NATIVE_DATA"}) {
    auto data = existing_canonical(veltra_support::env(name));
    if (data && inside_or_equal(*data, *qa)) return qa;
  }
  return std::nullopt;
}

void loaded(shell::Window& page, shell::PageLoad event) {
  if (event != shell::PageLoad::kFinished) return;
  auto folder = directory();
  if (!folder) return;
  auto script = veltra_support::read_capped(*folder / "script.js", kMaxScriptBytes);
  if (!script || !veltra_support::valid_utf8(*script)) return;
  page.evaluate_script(*script);
}

void reopened(shell::Window& window) {
  auto folder = directory();
  if (!folder) return;
  auto visible = window.is_visible();
  auto focused = window.is_focused();
  const nlohmann::json probe = {{"focused", focused.ok() && *focused},
                                {"reopened", true},
                                {"visible", visible.ok() && *visible}};
  (void)veltra_support::write_atomic(*folder / "reopen.json", probe.dump(), {.mode = 0644});
}

std::optional<bool> confirm(const std::string& message) {
  auto folder = directory();
  if (!folder) return std::nullopt;
  if (!veltra_support::valid_utf8(message)) return false;
  const nlohmann::json asked = {{"message", message}, {"type", "confirm"}};
  (void)veltra_support::write_atomic(*folder / "dialog.json", asked.dump(), {.mode = 0644});
  auto answer = veltra_support::read_capped(*folder / "confirm-answer", 64);
  if (!answer) return false;
  return veltra_support::trim(*answer) == "accept";
}

std::optional<std::string> early_script() {
  if (!directory()) return std::nullopt;
  return std::string(R"JS((function () {
  const seen = [];
  Object.defineProperty(window, "__veltraQaViolations", { value: seen });
  document.addEventListener("securitypolicyviolation", function (event) {
    seen.push(event.violatedDirective + " " + event.blockedURI);
  }, true);
})();)JS");
}

veltra_support::Status qa_report(const nlohmann::json& result) {
  auto folder = directory();
  if (!folder) return veltra_support::fail("GUI-test niet actief");
  std::string bytes;
  try {
    bytes = result.dump();
  } catch (const nlohmann::json::exception& error) {
    return veltra_support::fail(std::string(error.what()));
  }
  if (bytes.size() > kMaxResultBytes) return veltra_support::fail("Testresultaat te groot");
  auto written = veltra_support::write_atomic(*folder / "result.json", bytes,
                                              {.mode = 0644, .temp = *folder / "result.next"});
  if (!written) return veltra_support::fail(written.error().detail);
  return {};
}

veltra_support::Status qa_window(shell::Window& window, const std::string& action) {
  if (!directory()) return veltra_support::fail("GUI-test niet actief");
  if (action == "show") return window.show();
  if (action == "close") return window.post_close();
  if (action == "snapshot") return window.snapshot(*directory() / "window.png");
  // The two shapes of the window a musician uses: upright beside the stage, or on its side at
  // the least height the window allows (the landscape performance view).
  if (action == "portrait") return window.resize(440, 900);
  if (action == "landscape") return window.resize(900, 600);
  return veltra_support::fail("Onbekende vensterproef");
}

}  // namespace korvala_app_lib::mac_qa
