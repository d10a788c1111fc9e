// quillarn-inspect: shows what is in the block, or why a host cannot attach.
#include <cstdio>
#include <string>

#include "common/text.h"
#include "inspect/inspect.h"
#include "platform/companion.h"
#include "platform/platform.h"

namespace pf = quillarn::platform;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;

namespace {

constexpr char kUsage[] =
    "usage: quillarn-inspect [--json] [--watch [MS]] | --check\n"
    "\n"
    "Prints the block \"BD01FFBSAPFTB\": its header and one row per taken slot. Only reads.\n"
    "  --json        one JSON object instead of the table\n"
    "  --watch [MS]  redraw every MS ms (default 500) until Ctrl-C\n"
    "  --check       why can a host not attach? Goes the way an attach goes, without\n"
    "                taking a slot; exits non-zero at the first failing step\n";

} // namespace

int main(int argc, char** argv) {
  bool json = false, check = false, watch = false;
  std::int64_t interval = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--watch") {
      watch = true;
      if (i + 1 < argc && argv[i + 1][0] != '-' && !qt::parse_int(argv[++i], 10, 3600000, interval)) {
        std::fprintf(stderr, "quillarn-inspect: --watch takes milliseconds from 10 to 3600000\n");
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quillarn-inspect: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  if (check) {
    const auto lines = qt::run_check();
    std::fputs(qt::render_check(lines).c_str(), stdout);
    return !lines.empty() && lines.back().ok ? 0 : 1;
  }

  const pf::Handle mapping = pf::open_file_mapping(pr::kRendezvousName);
  std::size_t bytes = 0;
  void* base = mapping ? pf::map_view_of_file(mapping, &bytes) : nullptr;
  if (base == nullptr) {
    pf::close_handle(mapping);
    std::fprintf(stderr, "quillarn-inspect: the block \"%s\" cannot be opened and mapped; run quillarn-inspect --check\n",
                 qt::narrow(pr::kRendezvousName).c_str());
    return 1;
  }
  pf::catch_stop_requests();
  do {
    const qt::Snapshot s = qt::take_snapshot(base, bytes);
    const std::string text = json ? qt::render_json(s) : qt::render_table(s);
    if (watch && !json) std::fputs("\x1b[H\x1b[2J", stdout); // home and clear, as watch(1) does
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    for (std::int64_t waited = 0; watch && waited < interval && !pf::stop_requested(); waited += 10) pf::sleep_ms(10);
  } while (watch && !pf::stop_requested());
  pf::unmap_view_of_file(base);
  pf::close_handle(mapping);
  return 0;
}
