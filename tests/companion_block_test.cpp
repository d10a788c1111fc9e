// The companion's block and window as real objects of this platform: what one
// that was killed leaves is taken over, one still starting is not, and every slot
// of the view a host maps is served.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "harness.h"
#include "companion_side/companion.h"
#include "companion_side/mark.h"
#include "protocol/names.h"
#include "protocol/slot.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;

// What another program keeps in the header bytes an emulator marks: no mark.
constexpr unsigned char kOtherBytes[cs::kMarkBytes] = {'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'p', 'r', 'o', 'g'};

// A companion's objects in a process of their own, until it is killed. With
// --other-program, as another program's: no window, and no emulator's mark.
int idle_companion(int argc, char** argv) {
  const bool other = argc > 2 && std::string(argv[2]) == "--other-program";
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4));
  std::unique_ptr<cs::CompanionWindow> window;
  if (!other) window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  if (!block.ok() || (window && !window->ok())) return 1;
  if (other) std::memcpy(static_cast<unsigned char*>(block.base()) + cs::kMarkOffset, kOtherBytes, cs::kMarkBytes);
  pr::write_word(*pr::client_count(block.base()), 3);
  for (;;) pf::sleep_ms(1000);
}
const bool idle_registered = quillarn::test::add_role("--child-idle-companion", idle_companion);

bool window_is(bool present) {
  for (int i = 0; i < 1500; ++i) {
    const pf::Window w = pf::find_window(pr::kRendezvousName);
    pf::release_window(w);
    if ((w != 0) == present) return true;
    pf::sleep_ms(20);
  }
  return false;
}

// kill -9 of a companion used to block every later one ("is another companion
// running?"). Now the next one takes over: natively it removes the dead one's
// objects and makes new ones; on Windows, where a host still attached keeps the
// mapping alive, it serves that mapping.
TEST(LeftOver, AKilledCompanionsObjectsAreTakenOver) {
  ASSERT_TRUE(idle_registered);
  quillarn::test::IsolatedNamespace ns;
  quillarn::test::Child dead({"--child-idle-companion"});
  ASSERT_TRUE(window_is(true)) << "the companion process never showed its window";
  const pf::Handle host = pf::open_file_mapping(pr::kRendezvousName); // as an attached host holds it
  std::size_t host_bytes = 0;
  void* host_view = host != 0 ? pf::map_view_of_file(host, &host_bytes) : nullptr;
  ASSERT_NE(host_view, nullptr);
  {
    cs::CompanionBlock second(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.start(), cs::BlockStart::running) << second.note();
  }
  dead.kill();
  ASSERT_TRUE(window_is(false));
  EXPECT_TRUE(cs::block_left_over(pr::kRendezvousName));

  const bool windows = cs::named_objects_place() == "this session's named objects";
  if (windows) {
    cs::CompanionBlock too_big(pr::kRendezvousName, pr::block_bytes(200), true);
    EXPECT_FALSE(too_big.ok());
    EXPECT_NE(too_big.note().find("fewer than the"), std::string::npos) << too_big.note();
  }
  cs::CompanionBlock next(pr::kRendezvousName, pr::block_bytes(4), true);
  ASSERT_TRUE(next.ok()) << next.note();
  EXPECT_NE(next.note().find(cs::block_location(pr::kRendezvousName)), std::string::npos) << next.note();
  *pr::status_word(next.base()) = 77;
  if (windows) {
    EXPECT_EQ(next.start(), cs::BlockStart::adopted);
    EXPECT_EQ(*pr::client_count(next.base()), 3) << "the same block, its slots still taken";
    EXPECT_EQ(pr::read_word(*pr::status_word(host_view)), 77);
  } else {
    EXPECT_EQ(next.start(), cs::BlockStart::replaced);
    EXPECT_EQ(*pr::client_count(next.base()), 0) << "a new block";
    EXPECT_EQ(quillarn::test::writable_view_bytes(pr::kRendezvousName), pr::block_bytes(4));
  }
  cs::CompanionWindow window(pr::kRendezvousName);
  EXPECT_TRUE(window.ok()) << "the dead companion's window is replaced too";
  EXPECT_FALSE(cs::block_left_over(pr::kRendezvousName));
  pf::unmap_view_of_file(host_view);
  pf::close_handle(host);
}

// A host's view of the block by name, as an attached host holds it (on Windows
// it keeps the mapping alive after its maker is gone).
struct HostView {
  pf::Handle h = pf::open_file_mapping(pr::kRendezvousName);
  std::size_t bytes = 0;
  void* base = h != 0 ? pf::map_view_of_file(h, &bytes) : nullptr;
  ~HostView() {
    if (base != nullptr) pf::unmap_view_of_file(base);
    if (h != 0) pf::close_handle(h);
  }
  bool others_bytes_kept() const {
    return std::memcmp(static_cast<const unsigned char*>(base) + cs::kMarkOffset, kOtherBytes, sizeof kOtherBytes) == 0;
  }
};

bool block_counts(std::int32_t count) {
  for (int i = 0; i < 1500; ++i) {
    HostView v;
    if (v.base != nullptr && pr::read_word(*pr::client_count(v.base)) == count) return true;
    pf::sleep_ms(20);
  }
  return false;
}

// A block another program made carries no emulator's mark: whether that
// program shows its window late, never, or has died, the emulator never serves
// its block, touches nothing in it, and says whose it is.
TEST(LeftOver, ABlockWithoutTheMarkIsAnotherProgramsAndLeftAlone) {
  quillarn::test::IsolatedNamespace ns;
  quillarn::test::Child other({"--child-idle-companion", "--other-program"});
  ASSERT_TRUE(block_counts(3)) << "the other program never made its block";
  HostView host;
  ASSERT_NE(host.base, nullptr);
  for (const bool alive : {true, false}) {
    if (!alive) {
      other.kill();
      ASSERT_TRUE(window_is(false));
    }
    cs::CompanionBlock next(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(next.ok()) << (alive ? "live: " : "dead: ") << next.note();
    EXPECT_NE(next.start(), cs::BlockStart::adopted);
    EXPECT_NE(next.start(), cs::BlockStart::replaced);
    // Natively a live one still holds its lock, so it counts as running; once
    // gone, only its missing mark tells; on Windows the mark always does.
    if (!alive || cs::left_over_start() == cs::LeftOverStart::served) {
      EXPECT_EQ(next.start(), cs::BlockStart::refused) << next.note();
      EXPECT_NE(next.note().find("belongs to another program"), std::string::npos) << next.note();
    }
    EXPECT_NE(next.note().find(cs::block_location(pr::kRendezvousName)), std::string::npos) << next.note();
    HostView now;
    ASSERT_NE(now.base, nullptr) << "the other program's block was removed";
    EXPECT_EQ(pr::read_word(*pr::client_count(now.base)), 3);
    EXPECT_TRUE(now.others_bytes_kept()) << "the other program's header bytes were written";
  }
}

// A companion makes its block a moment before its window: a block found in
// that moment carries the mark of a process that runs, so it is not taken
// over; the one that finds it names the process it belongs to.
TEST(LeftOver, ABlockWhoseWindowIsComingIsNotTakenOver) {
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionBlock starting(pr::kRendezvousName, pr::block_bytes(4));
  ASSERT_TRUE(starting.ok()) << starting.note();
  std::unique_ptr<cs::CompanionWindow> window;
  std::thread later([&] {
    pf::sleep_ms(300);
    window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  });
  {
    cs::CompanionBlock second(pr::kRendezvousName, pr::block_bytes(4), true);
    later.join();
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.start(), cs::BlockStart::running) << second.note();
    EXPECT_NE(second.note().find("another companion (process "), std::string::npos) << second.note();
  }
  ASSERT_TRUE(window && window->ok()) << (window ? window->note() : "");
  pr::write_word(*pr::client_count(starting.base()), 5);
  const pf::Handle h = pf::open_file_mapping(pr::kRendezvousName);
  std::size_t bytes = 0;
  void* view = h != 0 ? pf::map_view_of_file(h, &bytes) : nullptr;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(pr::read_word(*pr::client_count(view)), 5) << "the starting companion's block is still the one named";
  pf::unmap_view_of_file(view);
  pf::close_handle(h);
}

#ifdef _WIN32
// A mapping made here as a starting emulator or another program leaves it:
// PAGE_READWRITE, named, with the mark written only when asked.
struct PlantedBlock {
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                static_cast<DWORD>(pr::block_bytes(4)), pr::kRendezvousName);
  void* base = h != nullptr ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  ~PlantedBlock() {
    if (base != nullptr) UnmapViewOfFile(base);
    if (h != nullptr) CloseHandle(h);
  }
};

// Not a process id Windows hands out (they are multiples of 4): a process that is gone.
constexpr std::uint32_t kGoneProcess = 0x7FFFFFF3;

// An emulator makes its mapping a moment before it writes its mark: one found
// unmarked in that moment is waited for, not called another program's.
TEST(LeftOverWindows, AStarterThatHasNotYetWrittenItsMarkIsWaitedFor) {
  quillarn::test::IsolatedNamespace ns;
  PlantedBlock starting;
  ASSERT_NE(starting.base, nullptr);
  std::thread marks([&] {
    Sleep(60);
    cs::write_mark(starting.base, GetCurrentProcessId());
  });
  cs::CompanionBlock second(pr::kRendezvousName, pr::block_bytes(4), true);
  marks.join();
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.start(), cs::BlockStart::running) << second.note();
}

// A marked mapping whose process is gone is not taken over while a window with
// the title is still up: that window's program serves it.
TEST(LeftOverWindows, AMarkedBlockIsNotAdoptedWhileAWindowWithTheTitleIsUp) {
  quillarn::test::IsolatedNamespace ns;
  PlantedBlock left;
  ASSERT_NE(left.base, nullptr);
  cs::write_mark(left.base, kGoneProcess);
  {
    cs::CompanionWindow window(pr::kRendezvousName);
    ASSERT_TRUE(window.ok()) << window.note();
    cs::CompanionBlock next(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(next.ok());
    EXPECT_EQ(next.start(), cs::BlockStart::running) << next.note();
  }
  cs::CompanionBlock next(pr::kRendezvousName, pr::block_bytes(4), true); // the control: no window now
  EXPECT_EQ(next.start(), cs::BlockStart::adopted) << next.note();
}

// The emulator that held the starter mutex died holding it (abandoned): its
// mark's process id may since name another live process, and the block is
// still taken over.
TEST(LeftOverWindows, AnAbandonedStarterMutexOutweighsAReusedProcessId) {
  quillarn::test::IsolatedNamespace ns;
  PlantedBlock left;
  ASSERT_NE(left.base, nullptr);
  cs::write_mark(left.base, GetCurrentProcessId()); // a live process: the id reused
  const std::wstring starter = std::wstring(pr::kRendezvousName) + L".companion";
  for (const bool abandoned : {false, true}) {
    HANDLE held = nullptr;
    if (abandoned) {
      std::thread dies([&] { // owns the mutex and ends without releasing it
        held = CreateMutexW(nullptr, TRUE, starter.c_str());
      });
      dies.join();
      ASSERT_NE(held, nullptr);
    }
    cs::CompanionBlock next(pr::kRendezvousName, pr::block_bytes(4), true);
    // Without the abandoned mutex the live process id is all there is to go by.
    EXPECT_EQ(next.start(), abandoned ? cs::BlockStart::adopted : cs::BlockStart::running) << next.note();
    if (held != nullptr) CloseHandle(held);
  }
}
#endif

// The companion serves every slot of the view a host maps, so no host is told
// "verified" and then left without answers.
TEST(ServedSlots, AreTheSlotsAHostsViewHolds) {
  quillarn::test::IsolatedNamespace ns;
  for (std::size_t clients : {1u, 2u, 25u, 26u, 100u}) {
    cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(clients));
    ASSERT_TRUE(block.ok());
    EXPECT_GE(pr::slot_capacity(block.view_bytes()), clients);
    EXPECT_EQ(pr::slot_capacity(block.view_bytes()),
              pr::slot_capacity(quillarn::test::writable_view_bytes(pr::kRendezvousName)))
        << clients;
  }
}

} // namespace
