// 10,000 attach/release pairs against a companion in this process, and 10,000
// attaches with no companion: the process's handle count, its mapped views and
// the virtual address space it holds must be what they were before (a handle or a view
// kept per pair would show as 10,000 handles or some 640 MB). The client count
// is set back after each release, so every attach takes slot 0 of a small block.
#include <cstdio>
#include <string>

#include "cases.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/word.h"
#include "quillarn.h"

namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using namespace quillarn::winproof;

namespace {

constexpr int kPairs = 10000;

struct Usage {
  DWORD handles = 0;
  unsigned long long virtual_bytes = 0; // address space reserved or committed by this process
  int views = 0;                        // mapped views
};

Usage usage() {
  Usage u;
  // Wine answers 0; there the handle values in use are counted one by one.
  if (!GetProcessHandleCount(GetCurrentProcess(), &u.handles) || u.handles == 0)
    for (std::uintptr_t h = 4; h < (1u << 18); h += 4) {
      DWORD flags = 0;
      u.handles += GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) != 0;
    }
  MEMORY_BASIC_INFORMATION info{};
  for (auto* p = static_cast<unsigned char*>(nullptr); VirtualQuery(p, &info, sizeof info) == sizeof info && info.RegionSize;
       p = static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize)
    u.views += info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase;
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (GlobalMemoryStatusEx(&m)) u.virtual_bytes = m.ullTotalVirtual - m.ullAvailVirtual;
  return u;
}

std::string delta(const Usage& before, const Usage& after) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "handles %lu -> %lu, mapped views %d -> %d, virtual %.1f MB -> %.1f MB", before.handles,
                after.handles, before.views, after.views, before.virtual_bytes / 1048576.0, after.virtual_bytes / 1048576.0);
  return buf;
}

bool same(const Usage& before, const Usage& after) {
  // A little room for what the system itself adds meanwhile (a thread pool's handles, a heap segment).
  return after.handles <= before.handles + 8 && after.views <= before.views && after.virtual_bytes <= before.virtual_bytes + (4u << 20);
}

} // namespace

int main(int argc, char** argv) {
  no_arguments(argc, argv, "windows_leaks",
               "10,000 absent attaches and 10,000 attach/release pairs: handles, mapped views and virtual size as before.");
  Report report("windows_leaks");
  quillarn::loader::Library lib;
  if (!load_library(lib, report)) return report.finish();
  const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};

  // No companion: the window is not found, nothing is opened.
  const auto absent = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::int32_t H = 0, T = -1;
      std::int64_t P = 0;
      if (lib.FZPO(&H, &P, F, &T) != QUILLARN_NOT_FOUND) return false;
    }
    return true;
  };
  absent(100); // what the first calls make once (the registered message, user32's state) is made now
  Usage before = usage();
  const bool all_absent = absent(kPairs);
  Usage after = usage();
  report.expect("10,000 attaches with no companion: all not found, nothing kept", all_absent && same(before, after),
                delta(before, after));

  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4));
  cs::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) {
    report.fail("companion made", block.note() + window.note());
    return report.finish();
  }
  auto& count = *reinterpret_cast<pr::Word*>(static_cast<char*>(block.base()) + pr::kClientCountOffset);
  int verified = 0, failed = 0;
  const auto pairs = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::int32_t H = 0, T = -1;
      std::int64_t P = 0;
      const std::int64_t slot = lib.FZPO(&H, &P, F, &T);
      if (slot == 0 || slot == QUILLARN_NOT_FOUND) {
        ++failed;
        continue;
      }
      verified += T == QUILLARN_ATTACH_VERIFIED;
      lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
      pr::write_word(count, 0);
      cs::Message m;
      while (window.receive(m, 0)) {
      }
    }
  };
  pairs(100);
  verified = failed = 0;
  before = usage();
  pairs(kPairs);
  after = usage();
  report.expect("10,000 attach/release pairs: every attach takes its slot and verifies", failed == 0 && verified == kPairs,
                std::to_string(verified) + " verified, " + std::to_string(failed) + " failed");
  report.expect("10,000 attach/release pairs: handle count and virtual size as before", same(before, after),
                delta(before, after));
  keep_artifact("leaks.txt", delta(before, after) + "\n");
  return report.finish();
}
