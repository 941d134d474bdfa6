// Test tool: prints the Content-Security-Policy header that the shell sends with a carried
// HTML page, so the page tests' static server sends exactly the same; with "--settings" the
// settings the shell's page interface object carries, so the page tests' fake carries the same.
// Usage: korvala_page_policy </index.html> | --settings
#include <cstdio>
#include <string>

#include <korvala_app_lib/context.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: korvala_page_policy <path> | --settings\n", stderr);
    return 2;
  }
  if (std::string(argv[1]) == "--settings") {
    const std::string settings = korvala_app_lib::context::page_settings();
    std::fwrite(settings.data(), 1, settings.size(), stdout);
    return 0;
  }
  const auto* page = korvala_app_lib::context::find_page_file(argv[1]);
  if (page == nullptr || !korvala_app_lib::context::is_html(page->path)) {
    std::fprintf(stderr, "korvala_page_policy: no carried page %s\n", argv[1]);
    return 1;
  }
  const std::string policy = korvala_app_lib::context::policy_for(*page);
  std::fwrite(policy.data(), 1, policy.size(), stdout);
  return 0;
}
