// The poll cost of the Windows DLL against the same floor, for runs under Wine
// where Google Benchmark is not at hand. Prints one line per figure:
//   poll_idle_ns floor_idle_ns poll_ready_ns floor_ready_ns set_up_ns
// (set_up_ns: the exchange that marks the group ready in both ready figures, alone).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernels.h"

int main(int argc, char** argv) {
  using namespace quillarn::bench;
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: quillarn-wine-poll\n"
                "The DLL's poll against its floor, idle and with a group ready, on this CPU: one line,\n"
                "poll_idle_ns floor_idle_ns poll_ready_ns floor_ready_ns set_up_ns.\n"
                "Exit status: 0 measured, 1 the DLL cannot be loaded, 2 a usage error.\n");
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "quillarn-wine-poll: takes no argument but --help\n");
    return 2;
  }
  std::string why;
  const QuillarnProcessing processing = load_processing(why);
  if (processing == nullptr) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Block b(4);
  HostArrays h;
  std::int32_t* L = b.slot(1);
  constexpr std::size_t n = 2000000;
  // Let the emulator's start-up work die down before anything is timed.
  for (int i = 0; i < 50000000; ++i) processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
  // Interleaved, so drift on a shared machine hits both sides alike.
  double poll_idle = 1e300, floor_idle = 1e300, poll_ready = 1e300, floor_ready = 1e300, set_up = 1e300;
  for (int round = 0; round < 9; ++round) {
    poll_idle = std::min(poll_idle, ns_per_call([&] { processing(&b.status(), L, h.ql, h.ql2, &h.tsig); }, n, 1));
    floor_idle = std::min(floor_idle, ns_per_call([&] { floor_poll(&b.status(), L, h.ql, h.ql2, &h.tsig); }, n, 1));
    poll_ready = std::min(poll_ready, ns_per_call([&] {
      xchg_write(&L[0], 16);
      processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
    }, n, 1));
    floor_ready = std::min(floor_ready, ns_per_call([&] {
      xchg_write(&L[0], 16);
      floor_poll(&b.status(), L, h.ql, h.ql2, &h.tsig);
    }, n, 1));
    set_up = std::min(set_up, ns_per_call([&] {
      xchg_write(&L[0], 16);
      asm volatile("" ::: "memory");
    }, n, 1));
  }
  std::printf("%.2f %.2f %.2f %.2f %.2f\n", poll_idle, floor_idle, poll_ready, floor_ready, set_up);
  return 0;
}
