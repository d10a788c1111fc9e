// quillarn-inspect: shows what is in the block, or why a host cannot attach.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/cli.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/inspect.h"
#include "companion_side/companion.h"
#include "platform/platform.h"
#include "protocol/names.h"

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;

namespace {

constexpr char kUsage[] =
    "usage: quillarn-inspect [--json] [--watch [MS]]\n"
    "       quillarn-inspect --check | --wait [MS] | --help | --version\n"
    "\n"
    "Prints the block \"BD01FFBSAPFTB\": its header and one row per taken slot. Only reads.\n"
    "  --json        one JSON object instead of the table\n"
    "  --watch [MS]  redraw every MS ms (default 500) until Ctrl-C\n"
    "  --check       why can a host not attach? Goes the way an attach goes, without\n"
    "                taking a slot; stops at the first failing step\n"
    "  --wait [MS]   wait until a host could attach (the steps of --check), at most MS ms\n"
    "                (default 10000); for scripts that start a companion, then a host\n"
    "  --help, --version\n"
    "Values may also be given as --watch=MS and --wait=MS.\n"
    "\n"
    "Exit codes: 0 shown (--check, --wait: a host can attach); 1 no block to show (--check: a\n"
    "step failed; --wait: the time ran out, or at once when the block is full, and the last failing\n"
    "step is printed); 2 usage error.\n";

enum Exit {
  kShown = 0,    // shown; --check, --wait: a host can attach
  kNotShown = 1, // no block to show; --check: a step failed; --wait: the time ran out
};              // (2 is the parser's usage error)

// What --check waits for a lock that a starting or stopping companion holds.
constexpr std::uint32_t kCheckLockWaitMs = 2000;

// --wait: every check goes the whole way again, since a companion that is
// starting may have its block before its window, or be replaced meanwhile.
int wait_until_attachable(std::int64_t wait_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // A lock the check meets is waited for within the time left, no longer.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    cs::set_lock_wait({static_cast<std::uint32_t>(std::max<std::int64_t>(remaining.count(), 0)), nullptr, nullptr});
    const auto lines = qt::run_check();
    const auto now = std::chrono::steady_clock::now();
    if (!lines.empty() && lines.back().ok) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      std::printf("a host can attach now (waited %lld ms)\n", static_cast<long long>(waited));
      return kShown;
    }
    // Slots stay taken, so a full block stays full until the companion restarts: waiting is no use.
    if (!lines.empty() && lines.back().step == "room") {
      std::fprintf(stderr,
                   "quillarn-inspect: the block is full: restart the companion with room for more clients; "
                   "the check:\n%s",
                   qt::render_check(lines).c_str());
      return kNotShown;
    }
    if (now >= deadline) {
      std::fprintf(stderr, "quillarn-inspect: no host could attach within %lld ms; the last check:\n%s",
                   static_cast<long long>(wait_ms), qt::render_check(lines).c_str());
      return kNotShown;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pf::sleep_ms(static_cast<std::uint32_t>(left < 20 ? left : 20));
  }
}

int check() {
  cs::set_lock_wait({kCheckLockWaitMs, nullptr, nullptr});
  const auto lines = qt::run_check();
  std::fputs(qt::render_check(lines).c_str(), stdout);
  return !lines.empty() && lines.back().ok ? kShown : kNotShown;
}

// The block once, or a frame every interval with --watch. Each frame opens the
// block by its name afresh, so a watch follows a companion that goes and comes
// back (with another block) instead of showing the old block for ever.
int show(bool json, bool watch, std::int64_t interval) {
  const bool terminal = qt::is_terminal(stdout);
  if (watch) qt::catch_stop_requests();
  bool present = false;
  for (bool first = true;; first = false) {
    const pf::Handle mapping = pf::open_file_mapping(pr::kRendezvousName);
    std::size_t bytes = 0;
    void* base = mapping ? pf::map_view_of_file(mapping, &bytes) : nullptr;
    std::string text;
    present = base != nullptr;
    if (present) {
      const qt::Snapshot s = qt::take_snapshot(base, bytes);
      text = json ? qt::render_json(s) : qt::render_table(s);
      pf::unmap_view_of_file(base);
    } else {
      text = json ? qt::render_json_absent() : qt::render_absent();
    }
    pf::close_handle(mapping);
    if (watch && !json) {
      // Clearing codes are for a terminal; into a pipe or a file, frames follow one another.
      if (terminal) std::fputs("\x1b[H\x1b[2J", stdout); // home and clear, as watch(1) does
      else if (!first) std::fputs("\n", stdout);
    }
    std::fputs(text.c_str(), (present || json || watch) ? stdout : stderr);
    std::fflush(stdout);
    if (!watch) break;
    for (std::int64_t waited = 0; waited < interval && !qt::stop_requested(); waited += 10) pf::sleep_ms(10);
    if (qt::stop_requested()) break;
  }
  return watch || present ? kShown : kNotShown;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false, check_only = false, watch = false, wait = false;
  std::int64_t interval = 500, wait_ms = 10000;
  qt::cli::Parser cli("quillarn-inspect", kUsage);
  cli.flag("--json", json).optional_number("--watch", 10, 3600000, interval, watch).flag("--check", check_only).mode("--check", {});
  cli.optional_number("--wait", 0, 3600000, wait_ms, wait).mode("--wait", {});
  if (const auto exit = cli.parse(argc, argv)) return *exit;
  if (wait) return wait_until_attachable(wait_ms);
  if (check_only) return check();
  return show(json, watch, interval);
}
