// Opening an assistant journal row on a full journal (1000 rows of card-sized drafts): the read,
// parse, append, trim and crash-safe write of `ruvo_log_begin`, against one crash-safe write of
// the same bytes alone, both measured in this run on the same folder: `ratio ruvo_journal_begin`
// (median of repeated runs of each).
#include <korvala_core/controller.hpp>
#include <korvala_core/ruvo_admin/journal.hpp>
#include <korvala_core/scenes/durable.hpp>
#include <veltra_support/random.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = veltra_support::Clock;
using nlohmann::json;

// std::to_chars writes no terminating NUL, so the text is printed by its length, end - digits,
// through %.*s. It also ignores the locale, so the decimal mark is a point: 1.5 prints as 1.5000.
void print_ratio(const char* name, double value) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 4).ptr;
  std::printf("ratio %s %.*s\n", name, static_cast<int>(end - digits), digits);
}

// Returns 1 so that main can report and end in one statement; the text goes to stderr, which
// leaves stdout to the ratio line.
int failed(const std::string& text) {
  std::fprintf(stderr, "bench_ruvo_journal: %s\n", text.c_str());
  return 1;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With 15
// values the index is 7, which has seven values on either side; an even count would give the upper
// of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A verified mix change of three parameters as the journal keeps it.
json card_row() {
  json changes = json::array();
  json rows = json::array();
  for (int channel = 17; channel < 20; ++channel) {
    const json input{{"kind", "send_level"}, {"channel", channel}, {"value", -14.0}, {"reason", "iets harder"}};
    rows.push_back({{"input", input}, {"before", {{"value", -20.0}, {"observed", -20.0}}}});
    // The same input goes into both arrays: rows ends up in the draft under "before" and changes
    // in the outcome under "result", so one journal row carries each parameter twice.
    changes.push_back({{"input", input},
                       {"before", {{"value", -20.0}, {"observed", -20.0}}},
                       {"after", {{"value", -14.0}, {"observed", -14.0}}},
                       {"route_result", {{"route", "change_parameter"}, {"type", "send_level"}, {"verified", true},
                                         {"outcome", "verified"}}}});
  }
  return json{{"at", 1'800'000'000},
              {"before", {{"title", "Mix van Zeft"}, {"member", "Zeft"}, {"rows", rows},
                          {"lines", {"Korvala · Zeft · Nummer · bus 9/10", "Kanaal 17 niveau: -20.0 → -14.0"}},
                          {"warnings", {"Eenmalig na Uitvoeren. Geen automatische herhaling."}}}},
              {"binding", std::string(64, 'a')},
              {"device", veltra_support::uuid_v4()},
              {"id", veltra_support::uuid_v4()},
              {"input", {{"member", "Zeft"}, {"changes", json::array()}, {"reason", "iets harder"}}},
              {"result", {{"member", "Zeft"}, {"changes", changes}, {"pending", nullptr}}},
              {"state", "verified"},
              {"tool", "propose_mix_change"},
              {"who", "Beheer via Ruvo"}};
}

}  // namespace

int main() {
  namespace admin = korvala_core::ruvo_admin;
  auto clock = veltra_support::system_clock();
  // The process id in the name keeps runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("bench-ruvo-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto made = korvala_core::Controller::create(folder / "mixes.json", clock);
  if (!made.ok()) return failed(made.error());
  // A reference into made, which therefore has to outlive c and the journal lambda that captures
  // it.
  korvala_core::Controller& c = *made;

  admin::Rows full;
  // Built anew for each row instead of copied, so each gets its own id and device.
  for (int i = 0; i < 1000; ++i) full.push_back(card_row());
  const auto path = admin::journal_path(c.path);
  // The journal as the Controller's technical tools open it.
  const auto journal = [&] { return admin::Journal{path, c.data.device_id, c.device_owner(), c.x32.get(), *c.clock}; };
  const json input{{"profile", "Zeft"}, {"reason", "Soundcheck"}};

  std::vector<double> begin_ms;
  std::vector<double> write_ms;
  for (int round = 0; round < 15; ++round) {
    // Puts the journal back to the same 1000 rows before the clock starts, because the previous
    // round's begin changed the file. Each round thus measures the same starting state.
    if (auto written = admin::write_journal(path, full); !written.ok()) return failed(written.error());
    auto start = clock->steady_now();
    auto opened = admin::ruvo_log_begin(journal(), "switch_user", input, json{{"view", "admin"}});
    if (!opened.ok()) return failed(opened.error());
    begin_ms.push_back(std::chrono::duration<double, std::milli>(clock->steady_now() - start).count());

    // The same bytes, written once more by the crash-safe write alone.
    auto rows = admin::ruvo_log_rows(journal());
    if (!rows.ok()) return failed(rows.error());
    // Reading the rows back and turning them into text happens before the second clock start, so
    // write_ms holds the durable write alone.
    auto text = admin::journal_text(*rows);
    if (!text.ok()) return failed(text.error());
    start = clock->steady_now();
    // Writes to the same path with the bytes just read from it, so size and folder match the first
    // measurement. Mode 0600 gives access to the owner only.
    if (auto kept = korvala_core::scenes::durable_write(path, *text, 0600); !kept.ok()) return failed(kept.error());
    write_ms.push_back(std::chrono::duration<double, std::milli>(clock->steady_now() - start).count());
  }
  // Medians keep one slow disk write from deciding the figure. With medians of 6 ms and 4 ms it
  // prints 1.5000, meaning that begin takes half as long again as the bare write.
  print_ratio("ruvo_journal_begin", median(begin_ms) / median(write_ms));
  std::filesystem::remove_all(folder);
  return 0;
}
