// Test entry. It can also play one side of an exchange as a separate process:
//   --child-attach P1..P10   a host: attaches once, reports what it got, releases;
//   --child-companion SLOTS  a companion: creates the window and the block, waits
//                            for one attach and reports what the host handed over;
//   --child-attach-many THREADS COUNT
//                            hosts: THREADS threads attach COUNT times each and
//                            report every slot index they were given;
//   --child-stream-host GROUPS
//                            a host: attaches, checks a stream of GROUPS groups and
//                            reports what it saw;
//   --child-stream-companion a companion that streams groups to every client
//                            until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/names.h"
#include "stream.h"

namespace {

int child_attach(int argc, char** argv) {
  Pmasint f{};
  for (int i = 0; i < 10 && i + 2 < argc; ++i) f[i] = std::atoi(argv[i + 2]);
  int32_t h = -1, t = 7;
  int64_t p = -1;
  const auto& lib = quillarn::test::library();
  const int64_t slot = lib.FZPO(&h, &p, f, &t);
  if (slot == QUILLARN_NOT_FOUND) {
    std::printf("absent T=%d\n", t);
    return 3;
  }
  if (slot == 0) return 4;
  // The offset from the view's base, which is the status-word address less 4.
  std::printf("offset=%lld T=%d\n", static_cast<long long>(slot - (p - 4)), t);
  std::fflush(stdout);
  lib.CVO(reinterpret_cast<void*>(p), static_cast<uint32_t>(h));
  return 0;
}

int child_companion(int argc, char** argv) {
  namespace pr = quillarn::protocol;
  const int slots = argc > 2 ? std::atoi(argv[2]) : 4;
  quillarn::companion_side::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(static_cast<std::size_t>(slots)));
  quillarn::companion_side::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) return 2;
  quillarn::companion_side::Message m;
  if (!window.receive(m, 30000)) return 5;
  std::int32_t* slot = pr::slot_words(block.base(), m.lparam - 1);
  std::printf("message=%s wparam=%llu lparam=%lld params=", m.id >= 0xC000 ? "registered" : "other",
              static_cast<unsigned long long>(m.wparam), static_cast<long long>(m.lparam));
  for (int n = 3; n <= 12; ++n) std::printf("%d%s", pr::read_word(slot[n]), n < 12 ? "," : "\n");
  return 0;
}

int child_attach_many(int argc, char** argv) {
  if (argc < 4) return 2;
  const int threads = std::atoi(argv[2]), count = std::atoi(argv[3]);
  const auto& lib = quillarn::test::library();
  std::mutex lock;
  std::vector<long long> slots;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < count; ++i) {
        Pmasint f{};
        int32_t h = 0, tv = 0;
        int64_t p = 0;
        const int64_t slot = lib.FZPO(&h, &p, f, &tv);
        if (slot == 0 || slot == QUILLARN_NOT_FOUND) continue;
        const long long k = (slot - (p - 4) - 20) / 160;
        lib.CVO(reinterpret_cast<void*>(p), static_cast<uint32_t>(h));
        std::lock_guard<std::mutex> hold(lock);
        slots.push_back(k);
      }
    });
  for (auto& th : pool) th.join();
  for (long long k : slots) std::printf("%lld\n", k);
  return 0;
}

int child_stream_host(int argc, char** argv) {
  const long groups = argc > 2 ? std::atol(argv[2]) : 1000;
  const auto& lib = quillarn::test::library();
  Pmasint f{};
  int32_t h = 0, tv = 0;
  int64_t p = 0;
  const int64_t slot = lib.FZPO(&h, &p, f, &tv);
  if (slot == 0 || slot == QUILLARN_NOT_FOUND) return 4;
  quillarn::test::StreamCheck check{static_cast<int32_t>((slot - (p - 4) - 20) / 160 + 1)};
  check.receive(lib.Processing, reinterpret_cast<int32_t*>(p), reinterpret_cast<int32_t*>(slot), groups);
  lib.CVO(reinterpret_cast<void*>(p), static_cast<uint32_t>(h));
  std::printf("%s\n", check.summary().c_str());
  return 0;
}

int child_stream_companion() {
  namespace pr = quillarn::protocol;
  quillarn::companion_side::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(8));
  quillarn::companion_side::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) return 2;
  std::vector<std::uint32_t> next(8, 0); // 0: not attached
  for (;;) {
    quillarn::companion_side::Message m;
    while (window.receive(m, 0))
      if (m.lparam >= 1 && m.lparam <= 8) next[static_cast<std::size_t>(m.lparam - 1)] = 1;
    for (std::size_t k = 0; k < next.size(); ++k)
      if (next[k] != 0 && quillarn::test::publish_stream(pr::slot_words(block.base(), static_cast<std::int64_t>(k)),
                                                          static_cast<std::int32_t>(k + 1), next[k]))
        ++next[k];
    quillarn::platform::sleep_ms(1);
  }
}

} // namespace

namespace quillarn::test {
namespace {
std::vector<std::pair<std::string, Role>>& roles() {
  static std::vector<std::pair<std::string, Role>> r;
  return r;
}
} // namespace
bool add_role(const char* flag, Role role) {
  roles().emplace_back(flag, role);
  return true;
}
Role find_role(const char* flag) {
  for (const auto& [f, r] : roles())
    if (f == flag) return r;
  return nullptr;
}
} // namespace quillarn::test

int main(int argc, char** argv) {
  quillarn::test::init_process();
  quillarn::test::self_path() = argv[0];
  if (argc > 1)
    if (const quillarn::test::Role role = quillarn::test::find_role(argv[1])) return role(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-attach") == 0) return child_attach(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-companion") == 0) return child_companion(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-attach-many") == 0) return child_attach_many(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-stream-host") == 0) return child_stream_host(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-stream-companion") == 0) return child_stream_companion();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
