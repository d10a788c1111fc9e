// --check names the stand-in's ownership and permission refusals.
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion/scenario.h"
#include "inspect/inspect.h"
#include "common/advice.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;

struct Loosened {
  const char* path;  // under the runtime directory; empty: the directory itself
  mode_t mode;
  const char* step;
  const char* verdict;
  const char* fix = ""; // what the fix must say, where the row holds one
};

void PrintTo(const Loosened& c, std::ostream* os) { *os << c.step << " " << c.path << " mode " << std::oct << c.mode; }

class CheckRefusals : public testing::TestWithParam<Loosened> {};

TEST_P(CheckRefusals, SayWhatIsWrong) {
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  const std::string dir = ns.dir() + "/quillarn";
  ASSERT_EQ(::chmod((dir + GetParam().path).c_str(), GetParam().mode), 0);

  const auto lines = quillarn::tools::run_check();
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines.back().ok);
  EXPECT_EQ(lines.back().step, GetParam().step);
  std::string verdict = GetParam().verdict;
  for (const std::string key : {"{dir}", "{block}"})
    if (const auto at = verdict.find(key); at != std::string::npos)
      verdict.replace(at, key.size(), key == "{dir}" ? dir : dir + "/BD01FFBSAPFTB.block");
  EXPECT_EQ(lines.back().verdict, verdict);
  std::string fix = GetParam().fix;
  if (const auto at = fix.find("{dir}"); at != std::string::npos) fix.replace(at, 5, dir);
  EXPECT_NE(lines.back().fix.find(fix), std::string::npos) << lines.back().fix;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckRefusals,
    testing::Values(
        Loosened{"/BD01FFBSAPFTB.block", 0640, "open",
                 "the block {block} is open to other users or is not a plain block, so it is refused (Error QL001)"},
        Loosened{"/BD01FFBSAPFTB.block", 0606, "open",
                 "the block {block} is open to other users or is not a plain block, so it is refused (Error QL001)"},
        Loosened{"", 0755, "window",
                 "the directory {dir} for named objects is yours but open to other users (mode 0755), so no window is "
                 "found (FZPO returns 4294901775)",
                 "chmod 700 {dir} (it is yours)"}));

// Another user's block, private to that user, is told from one of ours opened
// too wide: the fixes differ.
TEST(CheckOwnership, TellsAnotherUsersBlockFromWrongPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a block to another user needs root";
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  const std::string path = ns.dir() + "/quillarn/BD01FFBSAPFTB.block";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const auto lines = quillarn::tools::run_check();
  EXPECT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines.back().ok);
  EXPECT_EQ(lines.back().step, "open");
  EXPECT_NE(lines.back().verdict.find("belongs to another user"), std::string::npos) << lines.back().verdict;
}

} // namespace

namespace {

// Left-over objects that are not ours and private stay where they are, and the
// companion does not start over them.
struct Untouchable {
  const char* what;
  const char* note; // after the path
};

void PrintTo(const Untouchable& c, std::ostream* os) { *os << c.what; }

class LeftOverRefusals : public testing::TestWithParam<Untouchable> {};

TEST_P(LeftOverRefusals, AreLeftAlone) {
  quillarn::test::IsolatedNamespace ns;
  const std::string dir = ns.dir() + "/quillarn";
  const std::string path = dir + "/BD01FFBSAPFTB.block";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string what = GetParam().what;
  if (what == "directory") {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  } else if (what == "symlink") {
    ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
  } else {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    ::close(fd);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2), true);
  EXPECT_FALSE(block.ok());
  EXPECT_EQ(block.start(), cs::BlockStart::refused);
  EXPECT_EQ(block.note(), path + GetParam().note);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "still there";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftOverRefusals,
    testing::Values(Untouchable{"open to others", " is open to other users: left alone, so the companion does not start"},
                    Untouchable{"directory", " is not a plain file: left alone, so the companion does not start"},
                    Untouchable{"symlink", " is not a plain file: left alone, so the companion does not start"}),
    [](const testing::TestParamInfo<Untouchable>& i) {
      std::string n = i.param.what;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

// A window is never taken from a live companion, nor made over something else.
TEST(WindowRefusals, SayWhatIsThere) {
  quillarn::test::IsolatedNamespace ns;
  const std::string path = ns.dir() + "/quillarn/BD01FFBSAPFTB.window";
  {
    cs::CompanionWindow live(pr::kRendezvousName);
    ASSERT_TRUE(live.ok()) << live.note();
    cs::CompanionWindow second(pr::kRendezvousName);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.note(), "another companion's window answers at " + path);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  cs::CompanionWindow over_a_file(pr::kRendezvousName);
  EXPECT_FALSE(over_a_file.ok());
  EXPECT_EQ(over_a_file.note(), path + " is not a FIFO: left alone");
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "still there";
}

// Reading a scenario file that is there but not readable says so (root reads anything).
TEST(ScenarioFilePosix, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  quillarn::test::IsolatedNamespace ns;
  const std::string path = ns.dir() + "/locked.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0000);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(quillarn::tools::load_scenario(path).error, path + ": cannot be opened: permission denied");
}

} // namespace

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include "platform/posix_names.h"

namespace {

// A runtime directory on a small file system of its own (root only), removed
// before the namespace is.
class SmallRuntimeDirectory : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::mount("quillarn-test", ns.dir().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(ns.dir().c_str(), MNT_DETACH);
  }
  // Fills the file system but for about `leave` bytes.
  void fill(std::size_t leave) {
    const int fd = ::open((ns.dir() + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'x');
    struct statvfs fs {};
    while (::fstatvfs(fd, &fs) == 0 && fs.f_bavail * fs.f_frsize > leave && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  quillarn::test::IsolatedNamespace ns;
  bool mounted = false;
};

// The block's storage is reserved at start: without room, the companion does
// not start (rather than hosts dying later, touching a page there is no room for).
TEST_F(SmallRuntimeDirectory, ABlockWithoutRoomIsRefusedAtStart) {
  const std::string dir = ns.dir() + "/quillarn";
  cs::CompanionBlock big(pr::kRendezvousName, 4u << 20, true);
  EXPECT_FALSE(big.ok());
  EXPECT_EQ(big.start(), cs::BlockStart::refused);
  EXPECT_NE(big.note().find("the directory " + dir + " has no room for the block's 4194304 bytes ("), std::string::npos)
      << big.note();
  const std::string told = qt::with_remedy(big.note(), big.shortfall()); // what the companion prints
  EXPECT_NE(told.find("start with fewer --clients"), std::string::npos) << told;
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "nothing is left in " << dir;

  cs::CompanionBlock fits(pr::kRendezvousName, 256u << 10, true);
  ASSERT_TRUE(fits.ok()) << fits.note();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/BD01FFBSAPFTB.block").c_str(), &st), 0);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 256u << 10) << "every byte has storage";
}

// A sparse block (as companions made it before) on a file system without room
// for the rest: --check says a host would die touching it.
TEST_F(SmallRuntimeDirectory, CheckSaysASparseBlockHasNoRoom) {
  const std::string dir = ns.dir() + "/quillarn";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const int fd = ::open((dir + "/BD01FFBSAPFTB.block").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 512 << 10), 0);
  ::close(fd);
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(window.ok()) << window.note();
  EXPECT_TRUE(quillarn::tools::run_check().back().ok) << "with room for it, a sparse block is no danger";
  fill(64 << 10);
  const auto lines = quillarn::tools::run_check();
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines.back().ok);
  EXPECT_EQ(lines.back().step, "map");
  EXPECT_NE(lines.back().verdict.find(" of its 524288 bytes, and "), std::string::npos) << lines.back().verdict;
  EXPECT_NE(lines.back().verdict.find("a host that touches the rest dies (SIGBUS)"), std::string::npos) << lines.back().verdict;
}

// One temporary block a killed starter left is named, with the storage it
// holds, not the size it claims.
TEST(CheckLeftovers, NameASingleDeadTemporaryBlockAndTheStorageItHolds) {
  quillarn::test::IsolatedNamespace ns;
  const std::string dir = ns.dir() + "/quillarn";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string temp = dir + "/BD01FFBSAPFTB.block.new-00000000deadbeef";
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, 1 << 20), 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0); // a GiB long, a MiB of it stored
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  const auto lines = quillarn::tools::run_check();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().step, "leftover");
  EXPECT_EQ(lines.front().verdict, "1 temporary block left by a companion killed while it started, " +
                                       std::to_string(static_cast<unsigned long long>(st.st_blocks) * 512) +
                                       " bytes (the next companion to start removes them): " + temp);
  EXPECT_LT(static_cast<unsigned long long>(st.st_blocks) * 512, 2u << 20);
}

// Without XDG_RUNTIME_DIR the directory is made in the home: where there is
// none, or it is missing, --check says so and names the one thing to set.
TEST(CheckPlace, WithoutAHomeSaysWhatToSet) {
  quillarn::test::IsolatedNamespace ns;
  const char* saved = std::getenv("HOME");
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  struct Case {
    const char* home; // under the scratch folder; nullptr: unset
    const char* verdict;
  };
  for (const Case& c : {Case{nullptr, "neither XDG_RUNTIME_DIR nor HOME is set"},
                        Case{"/missing", "the home {home} does not exist"}}) {
    const std::string home = c.home != nullptr ? ns.dir() + c.home : std::string();
    if (c.home != nullptr) ::setenv("HOME", home.c_str(), 1);
    else ::unsetenv("HOME");
    const auto lines = quillarn::tools::run_check();
    std::string verdict = c.verdict;
    if (const auto at = verdict.find("{home}"); at != std::string::npos) verdict.replace(at, 6, home);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(lines.back().ok);
    EXPECT_NE(lines.back().verdict.find(verdict), std::string::npos) << lines.back().verdict;
    EXPECT_NE(lines.back().fix.find("set XDG_RUNTIME_DIR to a directory of your own"), std::string::npos) << lines.back().fix;
  }
  ::setenv("HOME", kept.c_str(), 1);
}

} // namespace
