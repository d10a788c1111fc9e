// --check names the stand-in's ownership and permission refusals.
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion/scenario.h"
#include "inspect/inspect.h"
#include "platform/companion.h"
#include "protocol/layout.h"

namespace {

namespace pf = quillarn::platform;
namespace pr = quillarn::protocol;

// One permission change and the refusal it must lead to. The path is appended to the runtime
// directory, and the verdict may hold {dir} or {block}, which the test fills in once the directory
// is known.
struct Loosened {
  const char* path;  // under the runtime directory; empty: the directory itself
  mode_t mode;
  const char* step;
  const char* verdict;
};

void PrintTo(const Loosened& c, std::ostream* os) { *os << c.step << " " << c.path << " mode " << std::oct << c.mode; }

class CheckRefusals : public testing::TestWithParam<Loosened> {};

// Starts from a block and a window that work, loosens one mode, and expects the last line of the
// check to be the refusal for exactly that change.
TEST_P(CheckRefusals, SayWhatIsWrong) {
  quillarn::test::IsolatedNamespace ns;
  pf::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
  pf::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(block.ok() && window.ok());
  const std::string dir = ns.dir() + "/quillarn";
  ASSERT_EQ(::chmod((dir + GetParam().path).c_str(), GetParam().mode), 0);

  // The check runs while the mode is loose. The directory goes back to 0700 before the first
  // assertion that could leave the test early.
  const auto lines = quillarn::tools::run_check();
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines.back().ok);
  EXPECT_EQ(lines.back().step, GetParam().step);
  std::string verdict = GetParam().verdict;
  // Replaces the first occurrence of each key. The paths depend on this run's namespace, so the
  // table cannot spell them out.
  for (const std::string key : {"{dir}", "{block}"})
    if (const auto at = verdict.find(key); at != std::string::npos)
      verdict.replace(at, key.size(), key == "{dir}" ? dir : dir + "/BD01FFBSAPFTB.block");
  EXPECT_EQ(lines.back().verdict, verdict);
}

// 0640 lets the group read the block and 0606 lets others read and write it; both stop at "open".
// 0755 on the directory stops the check earlier, at "window".
INSTANTIATE_TEST_SUITE_P(
    Table, CheckRefusals,
    testing::Values(
        Loosened{"/BD01FFBSAPFTB.block", 0640, "open",
                 "the block {block} is open to other users or is not a plain block, so it is refused (Error QL001)"},
        Loosened{"/BD01FFBSAPFTB.block", 0606, "open",
                 "the block {block} is open to other users or is not a plain block, so it is refused (Error QL001)"},
        Loosened{"", 0755, "window",
                 "the directory {dir} for named objects is not private to you, so no window is found (FZPO returns 4294901775)"}));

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

// Places an object at the block's path before a companion exists, so the directory has to be made
// by hand first.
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
    // The mode given to open is narrowed by the umask, so the group's read bit is set explicitly.
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    ::close(fd);
  }
  struct stat before {};
  // lstat describes a symlink itself, where stat would follow it to the target.
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  pf::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2), true);
  EXPECT_FALSE(block.ok());
  EXPECT_EQ(block.start(), pf::BlockStart::refused);
  EXPECT_EQ(block.note(), path + GetParam().note);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "still there";
  // The same inode and mode show that the object was neither replaced nor tightened into something
  // acceptable.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftOverRefusals,
    testing::Values(Untouchable{"open to others", " is open to other users: left alone, so the companion does not start"},
                    Untouchable{"directory", " is not a plain file: left alone, so the companion does not start"},
                    Untouchable{"symlink", " is not a plain file: left alone, so the companion does not start"}),
    [](const testing::TestParamInfo<Untouchable>& i) {
      // Test names may hold only letters, digits and underscores, so "open to others" becomes
      // "open_to_others".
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
    pf::CompanionWindow live(pr::kRendezvousName);
    ASSERT_TRUE(live.ok()) << live.note();
    // The second window must fail while the first is alive; both are gone at the end of this
    // scope, which frees the path for the plain file made next.
    pf::CompanionWindow second(pr::kRendezvousName);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.note(), "another companion's window answers at " + path);
  }
  // O_EXCL makes this fail if a socket were still at the path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  pf::CompanionWindow over_a_file(pr::kRendezvousName);
  EXPECT_FALSE(over_a_file.ok());
  EXPECT_EQ(over_a_file.note(), path + " is not a socket: left alone");
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "still there";
}

// Reading a scenario file that is there but not readable says so (root reads anything).
TEST(ScenarioFilePosix, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  quillarn::test::IsolatedNamespace ns;
  const std::string path = ns.dir() + "/locked.txt";
  // Mode 0000 applies to later opens; the descriptor that creates the file is still granted.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0000);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(quillarn::tools::load_scenario(path).error, path + ": cannot be opened: permission denied");
}

} // namespace
