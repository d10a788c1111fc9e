// Objects planted by another user are refused, for real: a second user (nobody)
// creates them, and this process, run as root, meets them where its own would
// be. Without root there is no second user to act as, and the cases skip.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using quillarn::test::library;

constexpr uid_t kOther = 65534; // nobody

// Runs as the other user: makes KIND in DIR, says "planted", and for a window
// stays alive (so the endpoint is live, not stale) until its stdin closes.
int plant(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[2], dir = argv[3];
  ::umask(077);
  std::string where = dir;
  if (kind == "namespace") {
    where = dir + "/quillarn";
    if (::mkdir(where.c_str(), 0700) != 0) return 3;
  }
  if (kind == "block" || kind == "namespace") {
    const int fd = ::open((where + "/BD01FFBSAPFTB.block").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 4;
    ::close(fd);
  }
  if (kind == "window" || kind == "namespace") {
    const std::string window = where + "/BD01FFBSAPFTB.window";
    if (::mkfifo(window.c_str(), 0600) != 0 || ::open(window.c_str(), O_RDWR | O_NONBLOCK) < 0) return 5; // read while it lives
  }
  std::printf("planted\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
const bool registered = quillarn::test::add_role("--child-plant", plant);

// The other user's process, and a directory it may write to.
class OtherUser : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    ASSERT_TRUE(registered);
    char pattern[] = "/tmp/quillarn-other-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    stage = pattern;
    ASSERT_EQ(::chmod(stage.c_str(), 01777), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      ::close(to_child);
      int st;
      ::waitpid(pid, &st, 0);
    }
    std::error_code ignored;
    if (!stage.empty()) fs::remove_all(stage, ignored);
  }

  // Starts the planting child as the other user and waits until it is done.
  void plant_as_other(const char* kind) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     quillarn::test::self_path(), "--child-plant", kind, stage};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    char buf[16] = {};
    const ssize_t n = ::read(out[0], buf, 8);
    ::close(out[0]);
    if (n != 8) {
      int st = 0;
      ::close(to_child);
      ::waitpid(pid, &st, 0);
      pid = -1;
      // setpriv could not run the executable as that user: where the build sits
      // is closed to them. Nothing about the library was shown either way.
      if (WIFEXITED(st) && (WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127)) unreachable = true;
      else FAIL() << "the other user could not plant " << kind << " (status " << st << ")";
      return;
    }
    ASSERT_STREQ(buf, "planted\n");
  }
  // Moves what the other user made to where ours would be; ownership stays.
  void move_in(const char* leaf) {
    const std::string ours = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/quillarn";
    fs::create_directories(ours);
    ::chmod(ours.c_str(), 0700);
    fs::rename(stage + "/" + leaf, ours + "/" + leaf);
    struct stat st {};
    ASSERT_EQ(::lstat((ours + "/" + leaf).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOther) << "the planted object is really the other user's";
  }
  static std::int64_t attach(std::int32_t& t) {
    Pmasint f{};
    std::int32_t h = -1;
    std::int64_t p = -1;
    return library().FZPO(&h, &p, f, &t);
  }

  quillarn::test::IsolatedNamespace ns;
  std::string stage;
  pid_t pid = -1;
  int to_child = -1;
  bool unreachable = false;
};

struct Planted {
  const char* kind;         // what the other user makes
  bool ours_window, ours_block; // what this user's companion adds beside it
  bool not_found;           // FZPO: not found (else "Error QL001")
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.kind; }

class PlantedByOtherUser : public OtherUser, public testing::WithParamInterface<Planted> {};

TEST_P(PlantedByOtherUser, IsRefusedByHostAndCompanion) {
  const Planted& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(plant_as_other(c.kind));
  if (unreachable) GTEST_SKIP() << "the second user cannot run this test executable from where it was built";
  if (std::string(c.kind) == "namespace") {
    ::setenv("XDG_RUNTIME_DIR", stage.c_str(), 1); // the other user's directory where ours would be
  } else {
    move_in(c.kind == std::string("block") ? "BD01FFBSAPFTB.block" : "BD01FFBSAPFTB.window");
  }
  std::unique_ptr<cs::CompanionWindow> window;
  std::unique_ptr<cs::CompanionBlock> block;
  if (c.ours_window) window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  if (c.ours_block) block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, pr::block_bytes(4));
  ASSERT_TRUE(!window || window->ok());
  ASSERT_TRUE(!block || block->ok());

  quillarn::test::BoxWatcher boxes;
  std::int32_t t = -9;
  const std::int64_t r = attach(t);
  if (c.not_found) {
    EXPECT_EQ(r, QUILLARN_NOT_FOUND);
    EXPECT_EQ(t, 0);
    EXPECT_TRUE(boxes.wait_for(1, 200).empty());
  } else {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t, -9);
    EXPECT_EQ(boxes.wait_for(1), std::vector<std::string>{"Quillarn: Error QL001"});
  }

  // Our own companion neither adopts nor removes what the other user made.
  if (!c.ours_window) {
    EXPECT_FALSE(cs::CompanionWindow(pr::kRendezvousName).ok());
  }
  if (!c.ours_block) {
    EXPECT_FALSE(cs::CompanionBlock(pr::kRendezvousName, pr::block_bytes(4)).ok());
    // Nor takes it over as left by a companion that died.
    const cs::CompanionBlock recovering(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(recovering.ok());
    EXPECT_EQ(recovering.start(), cs::BlockStart::refused) << recovering.note();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedByOtherUser,
    testing::Values(Planted{"block", true, false, false},     // a live window of ours, the block theirs
                    Planted{"window", false, true, true},     // their live window, our block
                    Planted{"namespace", false, false, true}), // their directory holds both
    [](const testing::TestParamInfo<Planted>& i) { return std::string(i.param.kind); });

} // namespace
