// The POSIX stand-in's own model: the private runtime directory, which files and
// endpoints count as the companion's, view bookkeeping and the message format.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "companion_side/mark.h"
#include "platform/platform.h"
#include "platform/posix_message.h"
#include "platform/posix_names.h"
#include "protocol/layout.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace fs = std::filesystem;
using quillarn::protocol::kRendezvousName;

class PosixModel : public testing::Test {
 public:
  std::string runtime() const { return ns.dir() + "/quillarn"; }
  std::string block_path() const { return runtime() + "/BD01FFBSAPFTB.block"; }
  std::string window_path() const { return runtime() + "/BD01FFBSAPFTB.window"; }
  quillarn::test::IsolatedNamespace ns;
};

TEST_F(PosixModel, RuntimeDirectoryIsCreatedPrivate) {
  cs::CompanionBlock block(kRendezvousName, 64);
  ASSERT_TRUE(block.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(runtime().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(block_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
}

// Without XDG_RUNTIME_DIR the directory is made in the user's cache folder,
// never in a folder others can write to, where another user could make it
// first; a home or cache folder others can change is no place for it at all.
TEST_F(PosixModel, WithoutXdgRuntimeDirTheDirectoryIsInTheUsersOwnCacheFolder) {
  namespace px = quillarn::platform::posix;
  struct Env {
    const char* home;  // under the scratch folder; nullptr: unset
    const char* cache; // XDG_CACHE_HOME, likewise
    const char* xdg;   // XDG_RUNTIME_DIR as given
    mode_t home_mode;
    const char* expect; // under the scratch folder; "" for none
  };
  const Env cases[] = {
      {"/home", nullptr, nullptr, 0755, "/home/.cache/quillarn"},
      {"/home", "/cache", nullptr, 0755, "/cache/quillarn"},
      {"/home", nullptr, "relative/dir", 0700, "/home/.cache/quillarn"}, // not absolute: ignored
      {"/home", nullptr, nullptr, 0775, ""},                             // the group may change the home
      {"/home", nullptr, nullptr, 0777, ""},
      {nullptr, nullptr, nullptr, 0755, ""},
  };
  const char* saved_home = std::getenv("HOME");
  const std::string kept_home = saved_home != nullptr ? saved_home : "";
  for (const Env& c : cases) {
    const std::string scratch = ns.dir() + "/scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch + "/home");
    fs::create_directories(scratch + "/cache");
    ::chmod((scratch + "/home").c_str(), c.home_mode);
    auto set = [&](const char* var, const char* value, bool under_scratch) {
      if (value == nullptr) ::unsetenv(var);
      else ::setenv(var, under_scratch ? (scratch + value).c_str() : value, 1);
    };
    set("HOME", c.home, true);
    set("XDG_CACHE_HOME", c.cache, true);
    set("XDG_RUNTIME_DIR", c.xdg, false);
    const std::string expect = c.expect[0] == '\0' ? std::string() : scratch + c.expect;
    EXPECT_EQ(px::runtime_dir(true), expect) << (c.home ? c.home : "no home") << " " << std::oct << c.home_mode;
    if (!expect.empty()) {
      struct stat st {};
      ASSERT_EQ(::lstat(expect.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(px::runtime_dir(false), expect) << "found again by a host";
    }
  }
  ::setenv("HOME", kept_home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_RUNTIME_DIR", ns.dir().c_str(), 1);
}

TEST_F(PosixModel, NamesThatCouldLeaveTheDirectoryAreRefused) {
  for (const wchar_t* name : {L"", L".", L"..", L"../x", L"a/b", L".hidden", L"sp ace", L"t\u00e9"})
    EXPECT_EQ(quillarn::platform::posix::object_path(name, ".block", true), "") << fs::path(name);
  EXPECT_NE(quillarn::platform::posix::object_path(L"BD01FFBSAPFTB", ".block", true), "");
}

// Each case spoils the runtime directory or the block in one way; the block must
// then count as one that cannot be opened, and the window as not found.
struct Hostile {
  const char* what;
  std::function<void(const PosixModel&, const std::string& dir, const std::string& block)> spoil;
  bool whole_namespace = false;  // the window goes with it
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.what; }

class HostileRendezvous : public PosixModel, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileRendezvous, IsRefused) {
  cs::CompanionBlock block(kRendezvousName, 4096);
  cs::CompanionWindow window(kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  const pf::Handle h = pf::open_file_mapping(kRendezvousName);
  ASSERT_NE(h, 0u) << "the unspoilt block opens";
  pf::close_handle(h);

  GetParam().spoil(*this, runtime(), block_path());
  const std::size_t handles = quillarn::test::open_handles();
  EXPECT_EQ(pf::open_file_mapping(kRendezvousName), 0u) << GetParam().what;
  EXPECT_EQ(quillarn::test::open_handles(), handles) << GetParam().what << ": a refused block leaves nothing open";
  const pf::Window w = pf::find_window(kRendezvousName);
  EXPECT_EQ(w == 0, GetParam().whole_namespace) << GetParam().what;
  pf::release_window(w);
}

const Hostile kHostile[] = {
    {"block readable by group", [](auto&, auto&, auto& b) { ::chmod(b.c_str(), 0640); }},
    {"block writable by others", [](auto&, auto&, auto& b) { ::chmod(b.c_str(), 0602); }},
    {"block is a symlink",
     [](auto&, auto& d, auto& b) {
       fs::rename(b, d + "/real");
       fs::create_symlink(d + "/real", b);
     }},
    {"block is a fifo",
     [](auto&, auto&, auto& b) {
       fs::remove(b);
       ::mkfifo(b.c_str(), 0600);
     }},
    {"block is a directory",
     [](auto&, auto&, auto& b) {
       fs::remove(b);
       fs::create_directory(b);
     }},
    {"runtime dir open to group", [](auto&, auto& d, auto&) { ::chmod(d.c_str(), 0750); }, true},
    {"runtime dir open to others", [](auto&, auto& d, auto&) { ::chmod(d.c_str(), 0701); }, true},
    {"runtime dir is a symlink",
     [](auto& self, auto& d, auto&) {
       fs::rename(d, self.ns.dir() + "/elsewhere");
       fs::create_directory_symlink(self.ns.dir() + "/elsewhere", d);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileRendezvous, testing::ValuesIn(kHostile),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(PosixModel, WindowEndpoints) {
  EXPECT_EQ(pf::find_window(kRendezvousName), 0u) << "no endpoint";
  {
    cs::CompanionWindow window(kRendezvousName);
    ASSERT_TRUE(window.ok());
    const pf::Window w = pf::find_window(kRendezvousName);
    EXPECT_NE(w, 0u);
    pf::release_window(w);
    ::chmod(window_path().c_str(), 0660);
    EXPECT_EQ(pf::find_window(kRendezvousName), 0u) << "open to group";
  }
  EXPECT_FALSE(fs::exists(window_path())) << "the companion removes its endpoint";

  // A FIFO nobody reads any more: stale, so not found, and a new companion
  // replaces it.
  ASSERT_EQ(::mkfifo(window_path().c_str(), 0600), 0);
  const std::size_t handles = quillarn::test::open_handles();
  EXPECT_EQ(pf::find_window(kRendezvousName), 0u);
  EXPECT_EQ(quillarn::test::open_handles(), handles) << "a stale endpoint leaves nothing open";
  cs::CompanionWindow fresh(kRendezvousName);
  EXPECT_TRUE(fresh.ok());
  const pf::Window w = pf::find_window(kRendezvousName);
  EXPECT_NE(w, 0u);
  pf::release_window(w);
}

// A link planted at the window's name is refused as one at the block's name is,
// even when it leads to a live endpoint of ours.
TEST_F(PosixModel, WindowBehindALinkIsNotFound) {
  cs::CompanionWindow window(kRendezvousName);
  ASSERT_TRUE(window.ok());
  const std::string real = runtime() + "/elsewhere";
  fs::rename(window_path(), real); // still read: an open by this name reaches the companion
  fs::create_symlink(real, window_path());
  const int probe = ::open(window_path().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(probe, 0) << "the link leads somewhere live";
  ::close(probe);
  const std::size_t handles = quillarn::test::open_handles();
  EXPECT_EQ(pf::find_window(kRendezvousName), 0u);
  EXPECT_EQ(quillarn::test::open_handles(), handles);
  fs::remove(window_path());
  fs::rename(real, window_path());
}

// The pause after the post sleeps its whole time however often a signal cuts
// the sleep short, as in a host with timers or an interpreter's signal handling.
TEST(Pause, ResumesAfterASignal) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: the sleep returns EINTR
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  pf::sleep_ms(20);
  const auto slept = std::chrono::steady_clock::now() - start;
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(20));
}

// A stopping companion removes its window and its block only while the names
// are still its own: what someone made anew under them (after removing ours)
// stays.
TEST_F(PosixModel, AStoppingCompanionLeavesWhatReplacedItsNames) {
  for (const bool window_side : {true, false}) {
    const std::string path = window_side ? window_path() : block_path();
    {
      std::unique_ptr<cs::CompanionWindow> window;
      std::unique_ptr<cs::CompanionBlock> block;
      if (window_side) {
        window = std::make_unique<cs::CompanionWindow>(kRendezvousName);
        ASSERT_TRUE(window->ok());
      } else {
        block = std::make_unique<cs::CompanionBlock>(kRendezvousName, quillarn::protocol::block_bytes(2));
        ASSERT_TRUE(block->ok());
      }
      ASSERT_TRUE(fs::exists(path));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    EXPECT_TRUE(fs::exists(path)) << (window_side ? "the window's" : "the block's") << " new owner's file was removed";
    ::unlink(path.c_str());
  }
}

// Temporary names nobody else can hold: a starter never removes a name it did
// not make (another starter's, whatever its pid namespace, or anything else),
// while temporary blocks left by starters that died are removed at the next
// start, and named by --check until then.
TEST_F(PosixModel, TemporaryNamesAreOnlyEverOurOwn) {
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  auto plant = [](const std::string& path, off_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (bytes > 0) {
      EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    }
    return fd;
  };
  // Names this process's starter once chose for itself: in another pid
  // namespace another starter has the same pid.
  const std::string pid = std::to_string(::getpid());
  const std::string busy = block_path() + ".new-" + pid + "-0", window_temp = runtime() + "/.w" + pid;
  const int busy_fd = plant(busy, 0);
  ASSERT_EQ(::flock(busy_fd, LOCK_EX | LOCK_NB), 0) << "a starter that is still at work holds its lock";
  ::close(plant(window_temp, 0));
  const std::string dead = block_path() + ".new-1f2e3d4c5b6a7988";
  ::close(plant(dead, 1 << 20));
  // Its size is no measure of what it holds: a sparse one holds nothing.
  const std::string sparse = block_path() + ".new-0000000000000000";
  const int sparse_fd = plant(sparse, 0);
  ASSERT_EQ(::ftruncate(sparse_fd, off_t{64} << 20), 0);
  ::close(sparse_fd);
  fs::create_symlink(runtime() + "/elsewhere", block_path() + ".new-link");
  ::close(plant(runtime() + "/elsewhere", 0));

  const cs::LeftOverTemporaries left = cs::left_over_temporaries(kRendezvousName);
  std::vector<std::string> found = left.paths;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{sparse, dead})) << "only the dead starters' blocks, not the live one's nor a link";
  EXPECT_GE(left.bytes, 1u << 20);
  EXPECT_LT(left.bytes, 2u << 20) << "the storage they hold, not their 65 MiB of size";
  {
    cs::CompanionBlock block(kRendezvousName, 4096, true);
    cs::CompanionWindow window(kRendezvousName);
    ASSERT_TRUE(block.ok()) << block.note();
    ASSERT_TRUE(window.ok()) << window.note();
    EXPECT_TRUE(fs::exists(busy)) << "another starter's temporary block was removed";
    EXPECT_TRUE(fs::exists(window_temp)) << "a name the window's starter did not make was removed";
    EXPECT_FALSE(fs::exists(dead)) << "a dead starter's temporary block, storage and all, is left";
    EXPECT_FALSE(fs::exists(sparse));
    EXPECT_TRUE(fs::is_symlink(block_path() + ".new-link") && fs::exists(runtime() + "/elsewhere"));
    for (const auto& e : fs::directory_iterator(runtime())) {
      const std::string leaf = e.path().filename();
      EXPECT_TRUE(leaf.rfind("BD01FFBSAPFTB.block.new-", 0) != 0 || e.path() == busy || leaf == "BD01FFBSAPFTB.block.new-link")
          << "a temporary name of ours stayed: " << leaf;
      EXPECT_NE(leaf.rfind(".w-", 0), 0u) << "a temporary window stayed: " << leaf;
    }
  }
  EXPECT_TRUE(cs::left_over_temporaries(kRendezvousName).paths.empty());
  ::close(busy_fd);
}

// What older versions and dead starters left: temporary windows (this
// version's FIFOs, an older one's sockets named after its process), an older
// window's socket nobody is bound to, and an older companion's block, which
// carries no mark but is ours, owner-only and laid out as an emulator's. A
// starting companion removes them and says what it took over; what only looks
// alike stays.
TEST_F(PosixModel, WhatOlderVersionsLeftIsTakenOverAndSwept) {
  namespace pr = quillarn::protocol;
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  auto bound_socket = [](const std::string& path) { // bound, then closed: nobody is bound to it any more
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  };
  const std::string gone[] = {runtime() + "/.w-0123456789abcdef", runtime() + "/.w4242"};
  const std::string kept[] = {runtime() + "/.w42x", runtime() + "/.wfifo", runtime() + "/.w-file"};
  ASSERT_EQ(::mkfifo(gone[0].c_str(), 0600), 0);
  ::close(bound_socket(gone[1]));
  ::close(bound_socket(kept[0]));
  ASSERT_EQ(::mkfifo(kept[1].c_str(), 0600), 0);
  ::close(::open(kept[2].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::close(bound_socket(window_path())); // an older window, its companion gone

  struct OldBlock {
    const char* what;
    std::size_t bytes;
    unsigned char header_fill; // bytes 8..19
    bool older;                // taken for an older companion's
  };
  const OldBlock blocks[] = {
      {"an older companion's block", pr::block_bytes(4), 0, true},
      {"not laid out in slots", 4096, 0, false},
      {"header bytes in use", pr::block_bytes(4), 'x', false},
  };
  for (const OldBlock& b : blocks) {
    SCOPED_TRACE(b.what);
    const int fd = ::open(block_path().c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(b.bytes)), 0);
    const std::string fill(cs::kMarkBytes, static_cast<char>(b.header_fill));
    ASSERT_EQ(::pwrite(fd, fill.data(), fill.size(), cs::kMarkOffset), static_cast<ssize_t>(fill.size()));
    ::close(fd);
    EXPECT_EQ(cs::left_over_origin(kRendezvousName),
              b.older ? cs::LeftOverOrigin::older_emulator : cs::LeftOverOrigin::another_program);
    cs::CompanionBlock block(kRendezvousName, pr::block_bytes(4), true);
    EXPECT_EQ(block.ok(), b.older) << block.note();
    if (b.older) {
      EXPECT_EQ(block.start(), cs::BlockStart::replaced);
      EXPECT_NE(block.note().find("left by an older companion"), std::string::npos) << block.note();
      cs::CompanionWindow window(kRendezvousName);
      ASSERT_TRUE(window.ok()) << window.note();
      for (const std::string& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " stayed";
      for (const std::string& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p << " was removed";
    } else {
      EXPECT_EQ(block.start(), cs::BlockStart::refused);
      EXPECT_NE(block.note().find("belongs to another program"), std::string::npos) << block.note();
      ASSERT_TRUE(fs::exists(block_path()));
      ::unlink(block_path().c_str());
    }
  }
}

// An older window whose companion still runs is not replaced.
TEST_F(PosixModel, AnOlderWindowThatAnswersIsLeftAlone) {
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, window_path().c_str(), window_path().size() + 1);
  const int live = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(live, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  cs::CompanionWindow window(kRendezvousName);
  EXPECT_FALSE(window.ok());
  EXPECT_NE(window.note().find("an older companion's window answers"), std::string::npos) << window.note();
  struct stat st {};
  ASSERT_EQ(::lstat(window_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(live);
}

// A handle closed once is closed: closing it again, as a host calling CVO
// twice does, leaves alone whatever the descriptor's number names now.
TEST_F(PosixModel, ASecondCloseOfAHandleClosesNothing) {
  cs::CompanionBlock block(kRendezvousName, 4096);
  ASSERT_TRUE(block.ok());
  const pf::Handle h = pf::open_file_mapping(kRendezvousName);
  ASSERT_NE(h, 0u);
  pf::close_handle(h);
  const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(static_cast<pf::Handle>(mine), h) << "the host's own file gets the number";
  pf::close_handle(h);
  pf::close_handle(static_cast<pf::Handle>(mine + 1000));
  EXPECT_NE(::fcntl(mine, F_GETFD), -1) << "the host's own file was closed";
  ::close(mine);
}

// A companion removes only its own objects: links planted where an object of
// an earlier version stood (the spool directory) or where its window goes lead
// nowhere it removes from, and the one at the window's name is refused by path.
TEST_F(PosixModel, NothingOutsideItsOwnObjectsIsRemoved) {
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  const std::string victim = ns.dir() + "/victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  for (int i = 0; i < 6; ++i) std::ofstream(victim + "/file" + std::to_string(i)) << i;
  fs::create_symlink(victim, runtime() + "/BD01FFBSAPFTB.spool");
  {
    cs::CompanionBlock block(kRendezvousName, 4096, true);
    cs::CompanionWindow window(kRendezvousName);
    ASSERT_TRUE(block.ok() && window.ok()) << window.note();
  }
  fs::create_symlink(victim, window_path());
  cs::CompanionWindow over_a_link(kRendezvousName);
  EXPECT_FALSE(over_a_link.ok());
  EXPECT_EQ(over_a_link.note(), window_path() + " is not a FIFO: left alone");
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 6) << "files removed outside";
  EXPECT_TRUE(fs::is_symlink(window_path()));
}

TEST_F(PosixModel, ZeroLengthBlockOpensButDoesNotMap) {
  cs::CompanionBlock block(kRendezvousName, 0);
  ASSERT_TRUE(block.ok());
  const pf::Handle h = pf::open_file_mapping(kRendezvousName);
  ASSERT_NE(h, 0u);
  std::size_t bytes = 7;
  EXPECT_EQ(pf::map_view_of_file(h, &bytes), nullptr);
  EXPECT_EQ(bytes, 7u);
  pf::close_handle(h);
}

TEST_F(PosixModel, CompanionCreatesExclusively) {
  cs::CompanionBlock first(kRendezvousName, 64);
  ASSERT_TRUE(first.ok());
  cs::CompanionBlock second(kRendezvousName, 64);
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(fs::exists(block_path())) << "a refused second companion leaves the first's block alone";
}

TEST_F(PosixModel, ViewsReportTheirSizeAndUnmapExactly) {
  cs::CompanionBlock block(kRendezvousName, 3 * 4096 + 20);
  ASSERT_TRUE(block.ok());
  const pf::Handle h = pf::open_file_mapping(kRendezvousName);
  ASSERT_NE(h, 0u);
  EXPECT_GT(h, 2u) << "handles never collide with stdio";
  const std::size_t views = quillarn::test::mapped_views();
  std::size_t a_bytes = 0, b_bytes = 0;
  void* a = pf::map_view_of_file(h, &a_bytes);
  void* b = pf::map_view_of_file(h, &b_bytes);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a_bytes, 3u * 4096 + 20);
  EXPECT_EQ(quillarn::test::mapped_views(), views + 2);

  pf::unmap_view_of_file(static_cast<char*>(a) + 4096);  // not a view's base: nothing happens
  EXPECT_TRUE(quillarn::test::is_mapped(a));
  pf::unmap_view_of_file(a);
  EXPECT_FALSE(quillarn::test::is_mapped(a));
  EXPECT_FALSE(quillarn::test::is_mapped(static_cast<char*>(a) + 3 * 4096));
  pf::unmap_view_of_file(a);  // twice: silent
  EXPECT_TRUE(quillarn::test::is_mapped(b));
  pf::unmap_view_of_file(b);
  EXPECT_EQ(quillarn::test::mapped_views(), views);
  pf::close_handle(h);
  EXPECT_FALSE(quillarn::test::handle_open(h));
}

// A host may start with stdio closed: what the stand-in opens then must still
// stay clear of 0..2, or a handle could be 0 ("none") and a later write to
// stdout or stderr would land in the block or the companion's socket.
TEST_F(PosixModel, HandlesStayClearOfClosedStdio) {
  cs::CompanionBlock block(kRendezvousName, 4096);
  cs::CompanionWindow window(kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  std::fflush(stdout);
  const int saved_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_TRUE(saved_in >= 3 && saved_out >= 3);
  // The lowest free descriptors are now 0 and 1; nothing may print until they are back.
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  const pf::Handle h = pf::open_file_mapping(kRendezvousName);
  const pf::Window w = pf::find_window(kRendezvousName);
  const bool stdio_left_free = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  EXPECT_GT(h, 2u);
  EXPECT_GT(w, 2u);
  EXPECT_TRUE(stdio_left_free) << "a descriptor in 0..2 was taken, and kept";
  if (h > 2) pf::close_handle(h);
  if (w > 2) pf::release_window(w);
}

// Releasing with a handle value at or below stderr, as a host whose attach
// failed may, closes none of stdio.
TEST_F(PosixModel, CloseHandleLeavesStdioOpen) {
  for (const pf::Handle h : {0u, 1u, 2u}) {
    const int saved = ::fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 3); // whatever it is, it stays
    ASSERT_GE(saved, 3) << h;
    pf::close_handle(h);
    EXPECT_TRUE(quillarn::test::handle_open(h)) << "descriptor " << h << " was closed";
    ::dup2(saved, static_cast<int>(h));
    ::close(saved);
  }
}

TEST(PosixMessages, RegisteredNumbersAreStableAndInRange) {
  const pf::MessageId id = pf::register_window_message(L"WM_MSG1");
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  EXPECT_EQ(pf::register_window_message(L"WM_MSG1"), id);
  EXPECT_NE(pf::register_window_message(L"WM_MSG2"), id);
  // Computed from the name alone, so every process agrees: pin the value.
  EXPECT_EQ(id, 0xC000u + (0x4c57a03au % 0x4000u)) << std::hex << id;
}

TEST(PosixMessages, RecordLayoutIsFramedAndLittleEndian) {
  namespace px = quillarn::platform::posix;
  unsigned char bytes[px::kMessageBytes];
  px::encode_message(0xC123, 0x0102030405060708ull, -2, bytes);
  // Magic word, FNV-1a of the payload folded to 16 bits, message, wParam, lParam.
  const unsigned char expect[] = {'Q', 'm', 0xF4, 0x86, 0x23, 0xC1, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
                                  0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static_assert(sizeof expect == px::kMessageBytes);
  EXPECT_EQ(std::memcmp(bytes, expect, sizeof expect), 0);
  std::uint32_t m = 0;
  std::uint64_t w = 0;
  std::int64_t l = 0;
  ASSERT_TRUE(px::decode_message(bytes, &m, &w, &l));
  EXPECT_EQ(m, 0xC123u);
  EXPECT_EQ(w, 0x0102030405060708ull);
  EXPECT_EQ(l, -2);
  // Any one byte changed, anywhere, and it is no record.
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    unsigned char spoiled[px::kMessageBytes];
    std::memcpy(spoiled, bytes, sizeof spoiled);
    spoiled[i] ^= 0x40;
    EXPECT_FALSE(px::decode_message(spoiled, &m, &w, &l)) << "byte " << i;
  }
}

// Anyone of the user can write to the window's FIFO. Bytes that no post wrote
// cost the companion only themselves: every post before and after them
// arrives, and each run of them is reported once.
TEST_F(PosixModel, StrayBytesBetweenPostsAreDroppedAndTheReaderFindsTheNextPost) {
  namespace px = quillarn::platform::posix;
  unsigned char record[px::kMessageBytes];
  px::encode_message(0xC0DE, 7, 1234, record);
  struct Stray {
    const char* what;
    std::function<unsigned char(std::size_t)> byte;
  };
  // A record cut short (a partial write) looks like a record's start for as
  // long as it lasts; a repeated one never becomes one.
  const Stray kinds[] = {
      {"zeros", [](std::size_t) { return static_cast<unsigned char>(0); }},
      {"text", [](std::size_t i) { return static_cast<unsigned char>('a' + i % 26); }},
      {"records cut short", [&](std::size_t i) { return record[i % (px::kMessageBytes - 1)]; }},
  };
  for (const Stray& kind : kinds) {
    SCOPED_TRACE(kind.what);
    cs::CompanionWindow window(kRendezvousName);
    ASSERT_TRUE(window.ok());
    const pf::Window host = pf::find_window(kRendezvousName);
    ASSERT_NE(host, 0u);
    const int fifo = ::open(window_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const std::size_t lengths[] = {1, 19, 21, 39};
    std::intptr_t next = 1;
    ASSERT_TRUE(pf::post_message(host, 0xC0DE, 0, next++));
    for (const std::size_t n : lengths) {
      std::string junk;
      for (std::size_t i = 0; i < n; ++i) junk.push_back(static_cast<char>(kind.byte(i)));
      ASSERT_EQ(::write(fifo, junk.data(), n), static_cast<ssize_t>(n));
      ASSERT_TRUE(pf::post_message(host, 0xC0DE, 0, next++));
    }
    ::close(fifo);
    pf::release_window(host);
    std::vector<std::intptr_t> got;
    cs::Message m;
    while (window.receive(m, 50)) got.push_back(m.lparam);
    EXPECT_EQ(got, (std::vector<std::intptr_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(window.dropped(), (std::vector<std::size_t>{1, 19, 21, 39}));
    EXPECT_TRUE(window.dropped().empty()) << "each run is reported once";
  }
}

}  // namespace

// The window socket's queue holds only net.unix.max_dgram_qlen datagrams (10 by
// default); an attach must still reach the companion however many come at once,
// and a host must not wait for a companion that is stopped.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace pr = quillarn::protocol;
using quillarn::test::library;

// The attach messages a companion received, as client numbers, in order taken.
std::string numbers(const std::set<long long>& got) {
  std::string s;
  for (long long n : got) {
    if (!s.empty()) s += ' ';
    s += std::to_string(n);
  }
  return s;
}
std::string one_to(long long n) {
  std::set<long long> all;
  for (long long i = 1; i <= n; ++i) all.insert(i);
  return numbers(all);
}

// A companion in a process of its own that stops itself once its window is up
// (so hosts post to a stopped companion), then, continued, collects attach
// messages until it has `argv[2]` of them or 10 s pass, and prints them.
int stopped_companion(int argc, char** argv) {
  const long long want = argc > 2 ? std::atoll(argv[2]) : 1;
  cs::CompanionBlock block(kRendezvousName, pr::block_bytes(static_cast<std::size_t>(want) + 10));
  cs::CompanionWindow window(kRendezvousName);
  if (!block.ok() || !window.ok()) return 2;
  std::ofstream(quillarn::platform::posix::runtime_dir_path() + "/../companion.pid") << ::getpid() << "\n";
  ::raise(SIGSTOP);
  const pf::MessageId attach = pf::register_window_message(pr::kMessageName);
  std::set<long long> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  cs::Message m;
  while (static_cast<long long>(got.size()) < want && std::chrono::steady_clock::now() < until)
    if (window.receive(m, 50) && m.id == attach) got.insert(m.lparam);
  std::printf("%s\n", numbers(got).c_str());
  return 0;
}
const bool stopped_registered = quillarn::test::add_role("--child-stopped-companion", stopped_companion);

// Hosts attach in threads, all at once; the slot's client numbers come back.
std::vector<std::int64_t> attach_at_once(int hosts) {
  std::vector<std::int64_t> results(static_cast<std::size_t>(hosts), 0);
  std::vector<std::thread> pool;
  std::atomic<bool> go{false};
  for (int i = 0; i < hosts; ++i)
    pool.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      Pmasint f{};
      std::int32_t h = 0, t = 0;
      std::int64_t p = 0;
      results[static_cast<std::size_t>(i)] = library().FZPO(&h, &p, f, &t);
      library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));
    });
  go = true;
  for (auto& th : pool) th.join();
  return results;
}

TEST(Posting, HostsAttachingToAStoppedCompanionAreAllAnsweredOnceItGoesOn) {
  ASSERT_TRUE(stopped_registered);
  quillarn::test::IsolatedNamespace ns;
  constexpr int kHosts = 15;
  quillarn::test::Child companion({"--child-stopped-companion", std::to_string(kHosts)});
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream(ns.dir() + "/companion.pid") >> pid;
    if (pid == 0) pf::sleep_ms(10);
  }
  ASSERT_NE(pid, 0) << "the companion never got its window up";
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::int64_t> results = attach_at_once(kHosts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  for (const std::int64_t r : results) EXPECT_TRUE(r != 0 && r != QUILLARN_NOT_FOUND) << r;
  EXPECT_LT(took, std::chrono::seconds(5)) << "a host waited for the stopped companion";
  std::string out;
  EXPECT_EQ(companion.wait(out), 0);
  EXPECT_EQ(out, one_to(kHosts) + "\n") << "every attach reached the companion";
}

TEST(Posting, AThousandThreadsAttachingAtOnceAreAllAnswered) {
  quillarn::test::IsolatedNamespace ns;
  constexpr int kHosts = 1000;
  cs::CompanionBlock block(kRendezvousName, pr::block_bytes(kHosts + 10));
  cs::CompanionWindow window(kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  const pf::MessageId attach = pf::register_window_message(pr::kMessageName);
  std::mutex lock;
  std::set<long long> got;
  std::atomic<bool> stop{false};
  std::thread companion([&] {
    cs::Message m;
    while (!stop)
      if (window.receive(m, 20) && m.id == attach) {
        std::lock_guard<std::mutex> hold(lock);
        got.insert(m.lparam);
      }
  });
  attach_at_once(kHosts);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (got.size() == kHosts) break;
    }
    pf::sleep_ms(20);
  }
  stop = true;
  companion.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kHosts)) << "attaches that never reached the companion";
  if (!got.empty()) {
    EXPECT_TRUE(*got.begin() == 1 && *got.rbegin() == kHosts) << "client numbers 1 to 1000";
  }
}

// A window's queue holds as many posts as a Windows thread's message queue;
// beyond what it holds a post is refused, not lost in silence, and what was
// queued arrives whole and in order.
TEST(Posting, APostThatCannotBeQueuedIsReported) {
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionWindow window(kRendezvousName);
  ASSERT_TRUE(window.ok()) << window.note();
  const pf::Window w = pf::find_window(kRendezvousName);
  ASSERT_NE(w, 0u);
  constexpr int kPending = 10000;
  int queued = 0;
  while (queued < 100000 && pf::post_message(w, 0xC001, 0, queued + 1)) ++queued;
  EXPECT_GE(queued, kPending) << "posts a stopped companion's queue holds";
  EXPECT_LT(queued, 100000) << "a full queue refuses";
  EXPECT_FALSE(pf::post_message(w, 0xC001, 0, -1));
  pf::release_window(w);
  cs::Message m;
  std::vector<long long> order;
  while (window.receive(m, 0)) order.push_back(m.lparam);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(queued)) << "read in one pass, each whole";
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in the order posted";
  EXPECT_EQ(std::set<long long>(order.begin(), order.end()).size(), order.size());
}

// A post goes to the companion whose window the host found, or nowhere: never
// to another that has since put its own window under the name, even while the
// first one's queue is full and it is about to go.
TEST(Posting, APostNeverReachesACompanionThatTookTheNameSince) {
  quillarn::test::IsolatedNamespace ns;
  const std::string dir = ns.dir() + "/quillarn";
  auto first = std::make_unique<cs::CompanionWindow>(kRendezvousName);
  ASSERT_TRUE(first->ok());
  const pf::Window w = pf::find_window(kRendezvousName);
  ASSERT_NE(w, 0u);
  int queued = 0;
  while (queued < 20000 && pf::post_message(w, 0xC001, 0, 1)) ++queued;
  ASSERT_LT(queued, 20000) << "the queue never filled";
  // The first companion leaves the name (as if it died and a second started)
  // while the host still holds what it found.
  fs::rename(dir + "/BD01FFBSAPFTB.window", dir + "/gone.window");
  cs::CompanionWindow second(kRendezvousName);
  ASSERT_TRUE(second.ok()) << second.note();
  EXPECT_FALSE(pf::post_message(w, 0xC001, 0, 12)) << "the full queue it was found by refuses it";
  first.reset();
  fs::remove(dir + "/gone.window");
  EXPECT_FALSE(pf::post_message(w, 0xC001, 0, 12)) << "a window whose companion is gone refuses it";
  cs::Message m;
  EXPECT_FALSE(second.receive(m, 50)) << "the second companion got client " << m.lparam << " posted to the first";
  pf::release_window(w);
  // The write that found no reader raised no SIGPIPE left pending for the host.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A SIGPIPE the host already had pending (blocked, say, by a thread of its
// own) is the host's: a post that meets a companion gone takes back only the
// one its own write raised.
TEST(Posting, ASigpipePendingBeforeThePostIsLeftPending) {
  quillarn::test::IsolatedNamespace ns;
  auto window = std::make_unique<cs::CompanionWindow>(kRendezvousName);
  ASSERT_TRUE(window->ok());
  const pf::Window w = pf::find_window(kRendezvousName);
  ASSERT_NE(w, 0u);
  window.reset(); // the reader is gone: a write raises SIGPIPE
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  ASSERT_EQ(::raise(SIGPIPE), 0);
  EXPECT_FALSE(pf::post_message(w, 0xC001, 0, 1));
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE)) << "the host's own SIGPIPE was swallowed with the post's";
  const timespec none{};
  while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pf::release_window(w);
}

// The name is checked, opened without following a link, and what was opened
// checked again: an object swapped in under the name between the look and the
// open (a link to another FIFO of ours, a FIFO open to others, another user's)
// never gets a post. The name flips between the companion's FIFO and the
// intruder as fast as it can while hosts look it up and post.
TEST_F(PosixModel, AnObjectSwappedInBetweenTheLookAndTheOpenGetsNoPost) {
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  auto reader = [](const std::string& path, mode_t mode) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  };
  struct Intruder {
    const char* what;
    bool link;
    mode_t mode;
    bool other_user;
  };
  const Intruder intruders[] = {
      {"a link to a FIFO of ours", true, 0600, false},
      {"a FIFO open to others", false, 0622, false},
      {"another user's FIFO", false, 0600, true},
  };
  const std::string real = runtime() + "/real", intruder = runtime() + "/intruder", next = runtime() + "/next";
  const int real_fd = reader(real, 0600);
  ASSERT_GE(real_fd, 0);
  for (const Intruder& c : intruders) {
    SCOPED_TRACE(c.what);
    if (c.other_user && ::geteuid() != 0) {
      std::printf("skipped %s: needs root to make another user's FIFO\n", c.what);
      continue;
    }
    const int intruder_fd = reader(intruder, c.mode);
    ASSERT_GE(intruder_fd, 0);
    if (c.other_user) {
      ASSERT_EQ(::chown(intruder.c_str(), 65534, 65534), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
      for (bool to_intruder = true; !stop.load(); to_intruder = !to_intruder, ++flips) {
        ::unlink(next.c_str());
        const int made = to_intruder && c.link ? ::symlink(intruder.c_str(), next.c_str())
                                               : ::link((to_intruder ? intruder : real).c_str(), next.c_str());
        if (made == 0) ::rename(next.c_str(), window_path().c_str());
      }
    });
    long found = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
      const pf::Window w = pf::find_window(kRendezvousName);
      if (w == 0) continue;
      ++found;
      pf::post_message(w, 0xC001, 0, 1);
      pf::release_window(w);
      unsigned char drain[4096];
      while (::read(real_fd, drain, sizeof drain) > 0) {
      }
    }
    stop = true;
    flipper.join();
    EXPECT_GT(found, 0) << "the companion's own FIFO was never found";
    EXPECT_GT(flips.load(), 100);
    unsigned char got[64];
    EXPECT_LE(::read(intruder_fd, got, sizeof got), 0) << "a post went to " << c.what;
    ::close(intruder_fd);
    ::unlink(intruder.c_str());
    ::unlink(window_path().c_str());
  }
  ::close(real_fd);
}

// A starter that takes over a dead companion's block holds the old block's
// lock until its own stands under the name. Another starter that meets that
// lock, and gets it once it is let go, must see that the name no longer names
// what it locked: else it would put its block over the live one.
TEST_F(PosixModel, ATakeoverChecksTheNameStillNamesTheBlockItLocked) {
  namespace pr = quillarn::protocol;
  ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  auto marked_block = [](const std::string& path, std::uint32_t pid) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(pr::block_bytes(4))), 0);
    unsigned char mark[cs::kMarkBytes];
    cs::make_mark(mark, pid);
    EXPECT_EQ(::pwrite(fd, mark, sizeof mark, cs::kMarkOffset), static_cast<ssize_t>(sizeof mark));
    return fd;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The dead companion's block, its lock held by the starter taking it over.
    const int dead = marked_block(block_path(), 0x7ffffff0u);
    ASSERT_EQ(::flock(dead, LOCK_EX | LOCK_NB), 0);
    std::unique_ptr<cs::CompanionBlock> late;
    std::thread starter([&] { late = std::make_unique<cs::CompanionBlock>(kRendezvousName, pr::block_bytes(4), true); });
    // Once the late starter is at the name (its temporary block made), the
    // first one puts its own block under the name and lets the old one go.
    bool at_name = false;
    for (int i = 0; i < 2000 && !at_name; ++i) {
      for (const auto& e : fs::directory_iterator(runtime()))
        if (e.path().filename().string().rfind("BD01FFBSAPFTB.block.new-", 0) == 0) at_name = true;
      if (!at_name) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string mine = runtime() + "/mine";
    const int live = marked_block(mine, static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
    struct stat live_st {};
    ASSERT_EQ(::fstat(live, &live_st), 0);
    ASSERT_EQ(::rename(mine.c_str(), block_path().c_str()), 0);
    ::close(dead);
    starter.join();
    ASSERT_TRUE(at_name) << "the late starter never came";
    EXPECT_FALSE(late->ok()) << late->note();
    EXPECT_EQ(late->start(), cs::BlockStart::running) << late->note();
    struct stat now {};
    ASSERT_EQ(::lstat(block_path().c_str(), &now), 0);
    EXPECT_TRUE(now.st_ino == live_st.st_ino && now.st_dev == live_st.st_dev) << "the live block was replaced";
    late.reset();
    ::close(live);
    ::unlink(block_path().c_str());
  }
}

} // namespace
