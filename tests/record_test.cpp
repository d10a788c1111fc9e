// The recorder's core: exact hundredths, and the scenario it writes from what
// polls through the loaded library show, replayed by the emulator's engine.
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/engine.h"
#include "companion/scenario.h"
#include "harness.h"
#include "protocol/slot.h"
#include "protocol/host_arrays.h"
#include "record/recording.h"

namespace {

namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;
using namespace std::chrono_literals;

// Turning a word into a double and back must be lossless. The full range is sampled by stride, and
// the stretches around zero and at both ends, where rounding or range checks would slip first, are
// walked word by word.
TEST(ExactHundredths, EveryWordComesBackFromItsDouble) {
  // The words are 64-bit so that the loops up to INT32_MAX can step past it and end; a 32-bit
  // counter would overflow there.
  std::vector<std::int64_t> words = {INT32_MIN, INT32_MIN + 1, -275, -100, -1, 0, 1, 99, 100, 101, 12345, INT32_MAX - 1,
                                     INT32_MAX};
  for (std::int64_t w = INT32_MIN; w <= INT32_MAX; w += 999983) words.push_back(w); // a prime stride: every residue
  for (std::int64_t w = -100000; w <= 100000; ++w) words.push_back(w);
  for (std::int64_t w = INT32_MAX - 100000; w <= INT32_MAX; ++w) words.push_back(w);
  for (std::int64_t w = INT32_MIN; w <= INT32_MIN + 100000; ++w) words.push_back(w);
  for (const std::int64_t w : words) {
    const auto got = qt::exact_hundredths(pr::from_hundredths(static_cast<std::int32_t>(w)));
    ASSERT_TRUE(got.has_value()) << w;
    ASSERT_EQ(*got, w);
  }
}

// Only a double that some word produces is accepted. -0.0 is refused because the word 0 gives
// +0.0, a neighbouring double because it is one bit off, and 21474836.48 because it would need
// INT32_MAX + 1 hundredths.
TEST(ExactHundredths, ValuesNoWordGivesAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double d : {0.005, 1.0 / 3.0, -0.0, std::nextafter(0.01, 1.0), std::nextafter(-21474836.48, 0.0),
                         21474836.48, -21474836.49, 1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(qt::exact_hundredths(d).has_value()) << d;
}

// A block with one slot: the companion's side writes it as the emulator does,
// the host's side polls it through the library and feeds a recording.
class Exchange : public testing::Test {
 protected:
  // The vector counts 4-byte words, hence the division of the byte size; starting at zero leaves
  // the slot's ready word free for the first send.
  Exchange() : words(pr::block_bytes(2) / 4, 0) {
    *pr::status_word(base()) = pr::kAttachMarker;
    // These are the same 1 to 10 as in `params`, so the expect line of the recorded scenario also
    // holds when it is replayed on this block.
    for (std::size_t n = 0; n < pr::kParamCount; ++n) slot()[pr::kFirstParamWord + n] = static_cast<int>(n + 1);
  }
  void* base() { return words.data(); }
  pr::Word* slot() { return pr::slot_words(base(), 0); }
  // Publishing succeeds only into a free slot, so each send needs a poll after the previous one to
  // clear the ready word.
  void send(std::uint32_t g, pr::Group values, std::int32_t info1, std::int32_t info2) {
    ASSERT_TRUE(pr::publish_group(slot(), g, values, info1, info2));
  }
  void status(std::int32_t s) { pr::write_word(*pr::status_word(base()), s); }
  // One poll of the host, fed to every recording given.
  void poll(std::chrono::milliseconds at, std::initializer_list<qt::Recording*> recordings) {
    // The library reads the slot into ql and ql2, which persist between polls like a host's own
    // arrays.
    std::int32_t tsig = 0;
    const std::int32_t s = quillarn::test::library().Processing(pr::status_word(base()), slot(), ql, ql2, &tsig);
    for (qt::Recording* r : recordings) {
      // Each recording gets its own copy because it clears the marker it sees; with a shared array
      // the second recording would find no group.
      Tql copy;
      std::copy(std::begin(ql), std::end(ql), std::begin(copy));
      r->poll(at, s, copy, ql2);
    }
    // The host clears the markers after use. The library leaves old ones standing, so without this
    // the next poll would look like another group.
    for (std::uint32_t g = 1; g <= 3; ++g) ql[pr::tql_marker_index(g)] = 0;
  }
  static std::string text(const qt::Recording& r) {
    std::ostringstream out;
    r.write(out, {"header"});
    return out.str();
  }

  std::vector<std::int32_t> words;
  Tql ql{};
  Tql2 ql2{};
  const qt::Params params{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
};

// The expected text for the polls in PollsBecomeSteps, also used as the input of the replay.
// Decimals stand as whole hundredths, so -275 is -2.75. An info line appears only when the pair
// changes: group 2 carries 7 and -8 again and gets none. A taken line stands before a status that
// follows a group, but not between the last two groups, where no status changed.
constexpr char kRecorded[] =
    "# header\n"
    "client *\n"
    "  expect params 1 2 3 4 5 6 7 8 9 10\n"
    "  status 24\n"
    "  info 7 -8\n"
    "  group 1 -2147483648 2147483647 0 -1 -2147483648 2147483647\n"
    "  wait 30\n"
    "  taken\n"
    "  status -5\n"
    "  group 2 2147483647 -2147483648 -1 1 -1 -275\n"
    "  wait 20\n"
    "  taken\n"
    "  status 99\n"
    "  wait 3600000\n"      // 2 h and 5 ms after the previous event: no step holds more than an hour
    "  wait 3600000\n"
    "  wait 5\n"
    "  info -2147483648 2147483647\n"
    "  group 3 1 2 3 4 0 -2147483647\n"
    "  wait 1\n"
    "  group 3 1 2 3 4 0 -2147483647\n";

TEST_F(Exchange, PollsBecomeSteps) {
  // The second argument turns the wait lines on or off; both recordings see the same polls, so the
  // texts may differ in nothing else.
  qt::Recording timed(params, true), untimed(params, false);
  status(24);
  send(1, {{INT32_MIN, INT32_MAX, 0, -1}, {INT32_MIN, INT32_MAX}}, 7, -8);
  poll(0ms, {&timed, &untimed});
  poll(10ms, {&timed, &untimed}); // nothing new: nothing written
  status(-5);                     // seen with the next group, in one poll
  send(2, {{INT32_MAX, INT32_MIN, -1, 1}, {-1, -275}}, 7, -8);
  // The wait is counted from the last event, not the last poll: 30 - 0 = 30 ms, although the host
  // also polled at 10 ms.
  poll(30ms, {&timed, &untimed});
  poll(49ms, {&timed, &untimed});
  status(99);                     // seen between groups
  // 50 - 30 = 20 ms after group 2; the quiet poll at 49 ms leaves no trace.
  poll(50ms, {&timed, &untimed});
  send(3, {{1, 2, 3, 4}, {0, -2147483647}}, INT32_MIN, INT32_MAX);
  // 2 h and 5 ms are 7200005 ms, split into 3600000 + 3600000 + 5.
  poll(50ms + 2h + 5ms, {&timed, &untimed});
  // The same group with the same values is a new event, because the marker is set again; comparing
  // the data alone would lose it.
  send(3, {{1, 2, 3, 4}, {0, -2147483647}}, INT32_MIN, INT32_MAX);
  poll(50ms + 2h + 6ms, {&timed, &untimed});

  const std::string expected = kRecorded;
  EXPECT_EQ(text(timed), expected);
  EXPECT_EQ(timed.groups(), 4u);
  EXPECT_TRUE(timed.inexact().empty());

  // Dropping the wait lines from the expected text gives exactly what the untimed recording must
  // write.
  std::string no_waits;
  std::istringstream lines(expected);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("  wait ", 0) != 0) no_waits += l + "\n";
  EXPECT_EQ(text(untimed), no_waits);

  // The text must also be valid input for the scenario parser, not merely look right.
  std::istringstream in(text(timed));
  const qt::ParseResult parsed = qt::parse_scenario(in, "recorded");
  EXPECT_TRUE(parsed.ok) << parsed.error;
}

TEST_F(Exchange, ADecimalThatIsNotWholeHundredthsIsReported) {
  qt::Recording r(params, false);
  // The arrays are filled by hand and the library is left out, since it divides whole words by 100
  // and could never deliver 0.005.
  ql[pr::tql_marker_index(2)] = pr::kGroupReceived;
  ql2[pr::tql2_decimal_index(2, 0)] = 0.005;
  ql2[pr::tql2_decimal_index(2, 1)] = -2.75;
  r.poll(0ms, pr::kAttachMarker, ql, ql2);
  EXPECT_EQ(ql[pr::tql_marker_index(2)], 0) << "the recording clears the marker it saw";
  ASSERT_EQ(r.inexact().size(), 1u);
  // The first number counts recorded groups and the one in brackets names the group in the slot.
  // 0.005 is half a hundredth and is written as 1, while -2.75 is exactly -275 and goes
  // unreported.
  EXPECT_EQ(r.inexact()[0],
            "group 1 (group 2), decimal 1: 0.0050000000000000001 is not a whole number of hundredths; written as 1");
  EXPECT_NE(text(r).find("  group 2 0 0 0 0 1 -275  # decimal 1 was 0.0050000000000000001\n"), std::string::npos)
      << text(r);
}

// The recording replayed by the engine on a clock of its own, polled by the
// library every millisecond, records the same again, waits included.
TEST_F(Exchange, ReplayRecordsTheSame) {
  std::istringstream in(kRecorded);
  const qt::ParseResult parsed = qt::parse_scenario(in, "recorded");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  qt::Engine engine(base(), 1, &parsed.scenario, 10ms, [](const std::string&) {}, true);
  // The clock is only a number that the loop moves on, so hours of waiting cost no real time.
  const qt::Clock::time_point t0{};
  *pr::client_count(base()) = 1; // the slot taken, as FZPO does before it posts
  // Client numbers start at 1, so client 1 is the slot at index 0 that the fixture polls.
  engine.attach(1, t0);
  qt::Recording again(params, true);
  for (auto at = 0ms; at <= 50ms + 2h + 10ms; ++at) {
    // The engine steps before the host polls, so what it posts at a given millisecond is seen in
    // that same millisecond and the waits come out unchanged.
    engine.step(t0 + at);
    poll(at, {&again});
    // After the increment the loop goes on at 2 h and 41 ms, before the next event at 2 h and 55
    // ms. Two one-hour waits are due by then or soon after, so each must count from when the
    // previous one was due, not from when the step ran.
    if (at == 100ms) at = 2h + 40ms; // nothing happens in between
  }
  EXPECT_EQ(engine.mismatches(), 0u);
  EXPECT_EQ(text(again), kRecorded);
}

} // namespace

// --out never writes through what someone else put there, and never replaces
// anything but a file: each case sets up the path, writes, and checks what stands after.
#include "record/output.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "import_patch_win32.h"
#else
#include <atomic>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Thirteen characters put after the output name to form the temporary one; the cases below build
// that name themselves to occupy it beforehand.
constexpr char kSuffix[] = ".partial-test";
constexpr char kPrecious[] = "someone else's\n";

// A missing file reads as an empty string, which the pipe case uses to wait for its result. Binary
// mode keeps line ends as they are on Windows.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read or renamed straight after. An existing file is emptied first.
void write_all(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A private, empty folder of its own for one test, in an isolated namespace's
// directory where there is one; removed with all in it at the end.
class Scratch {
public:
  explicit Scratch(const std::string& name)
      : path_(std::filesystem::path(ns_.dir().empty() ? std::filesystem::temp_directory_path().string() : ns_.dir()) /
              name) {
    // A run that was cut short may have left the folder behind; its files would change what a case
    // finds.
    std::filesystem::remove_all(path_, ec_);
    if (std::filesystem::create_directory(path_, ec_))
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec_);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  bool made() const { return !ec_ && std::filesystem::is_directory(path_); }
  std::string error() const { return ec_.message(); }
  const std::filesystem::path& path() const { return path_; }

private:
  // Must stay declared before path_: members are initialised in this order, and path_ is built
  // from the directory this one gives.
  quillarn::test::IsolatedNamespace ns_;
  std::filesystem::path path_;
  std::error_code ec_;
};

// One row of the table. The functions are plain pointers, so the lambdas in the table cannot
// capture and get the folder and the output path as arguments.
struct Hostile {
  const char* what;
  // Sets up the place: returns the path to give --out; "" skips with the reason in `why`.
  std::string (*set_up)(const std::string& dir, std::string& why);
  const char* error;                                  // "": written; else a part of the refusal
  bool (*still_right)(const std::string& dir, const std::string& out); // what stands after
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.what; }

class OutputRefusals : public testing::TestWithParam<Hostile> {};

TEST_P(OutputRefusals, LeaveWhatIsNotOurs) {
  // The case's name becomes a folder name, with its spaces replaced.
  std::string name = GetParam().what;
  for (char& c : name)
    if (c == ' ') c = '-';
  Scratch place("out-" + name);
  ASSERT_TRUE(place.made()) << place.error();
  const std::string dir = place.path().string();
  std::string skip;
  const std::string out = GetParam().set_up(dir, skip);
  if (out.empty()) GTEST_SKIP() << skip;
  std::string why;
  bool written = false;
  {
    // The inner scope ends the file's life before the checks, so any clean-up in its destructor
    // has run when the folder is looked at. The three calls must come in this order, and the first
    // that fails stops the rest and leaves its reason in `why`.
    qt::OutputFile file(out, kSuffix);
    written = file.open(why) && file.write("client *\n  stop\n", why) && file.commit(why);
  }
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(written) << why;
  } else {
    EXPECT_FALSE(written);
    EXPECT_NE(why.find(GetParam().error), std::string::npos) << why;
    // A message about the temporary name would puzzle a user who never typed it.
    EXPECT_EQ(why.find("cannot write '" + out + kSuffix + "'"), std::string::npos) << "names the path given: " << why;
  }
  EXPECT_TRUE(GetParam().still_right(dir, out));
  const std::string what = GetParam().what;
  struct stat st {};
  // Two of these cases put something at the temporary name themselves and expect it to stay; for
  // NUL the name with a suffix is still the device. They are matched by their text, so renaming a
  // case in the table means changing it here too.
  if (what != "a file at the temporary name" && what != "a link at the temporary name" && what != "the NUL device") {
    EXPECT_NE(::stat(qt::temporary_name(out, kSuffix).c_str(), &st), 0) << "no temporary file is left";
  }
}

bool precious_untouched(const std::string& dir, const std::string&) { return read_all(dir + "/precious") == kPrecious; }

// Each row gives the name, the set-up, the expected part of the refusal and the final check.
// Links, device nodes, pipes and permission bits need POSIX calls, so those rows are built only
// off Windows.
const Hostile kHostile[] = {
    {"a missing name",
     [](const std::string& dir, std::string&) { return dir + "/new.txt"; }, "",
     [](const std::string&, const std::string& out) { return read_all(out) == "client *\n  stop\n"; }},
    {"an older file",
     [](const std::string& dir, std::string&) {
       write_all(dir + "/old.txt", "older\n");
       return dir + "/old.txt";
     },
     "", [](const std::string&, const std::string& out) { return read_all(out) == "client *\n  stop\n"; }},
    {"a directory",
     [](const std::string& dir, std::string&) { return dir; }, "is a directory",
     [](const std::string& dir, const std::string&) {
       struct stat st {};
       return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
     }},
    {"a file at the temporary name",
     [](const std::string& dir, std::string&) {
       write_all(dir + "/precious", kPrecious);
       // Another's file already holds the temporary name, so the write must stop before touching
       // it; the check also wants nothing created at the output name.
       write_all(dir + "/r.txt" + kSuffix, kPrecious);
       return dir + "/r.txt";
     },
     "its temporary name", [](const std::string& dir, const std::string& out) {
       struct stat st {};
       return read_all(out + kSuffix) == kPrecious && ::stat(out.c_str(), &st) != 0 && precious_untouched(dir, out);
     }},
#ifdef _WIN32
    {"the NUL device",
     [](const std::string&, std::string&) { return std::string("NUL"); }, "",
     [](const std::string&, const std::string&) {
       // "NUL.anything" names the device too: look for a file of that name in the directory.
       for (const auto& e : std::filesystem::directory_iterator("."))
         if (e.path().filename().string().find(kSuffix) != std::string::npos) return false;
       return true;
     }},
#else
    {"a link at the temporary name",
     [](const std::string& dir, std::string&) {
       write_all(dir + "/precious", kPrecious);
       // Opening the temporary name through this link would overwrite the file it points to.
       return ::symlink((dir + "/precious").c_str(), (dir + "/r.txt" + kSuffix).c_str()) == 0 ? dir + "/r.txt" : "";
     },
     "its temporary name", [](const std::string& dir, const std::string& out) {
       struct stat st {};
       // lstat looks at the link itself, so this proves that the link was not swapped for a file,
       // and that no output appeared.
       return precious_untouched(dir, out) && ::lstat((out + kSuffix).c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
              ::lstat(out.c_str(), &st) != 0;
     }},
    {"a link at the name to a file",
     [](const std::string& dir, std::string&) {
       write_all(dir + "/precious", kPrecious);
       // Writing through the link would change the other file and renaming over it would destroy
       // the link, so both are checked afterwards.
       return ::symlink((dir + "/precious").c_str(), (dir + "/r.txt").c_str()) == 0 ? dir + "/r.txt" : "";
     },
     "is a link to a file", [](const std::string& dir, const std::string& out) {
       struct stat st {};
       return precious_untouched(dir, out) && ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
     }},
    {"a device node",
     [](const std::string& dir, std::string& why) {
       // A copy of /dev/null: only root can make one; /dev/null itself otherwise.
       if (::geteuid() != 0) return std::string("/dev/null");
       struct stat null {};
       // The copy takes its device number from the real /dev/null, so writes to it are discarded
       // in the same way.
       if (::stat("/dev/null", &null) != 0 || ::mknod((dir + "/null").c_str(), S_IFCHR | 0666, null.st_rdev) != 0) {
         why = "cannot make a device node here";
         return std::string();
       }
       return dir + "/null";
     },
     "", [](const std::string&, const std::string& out) {
       struct stat st {};
       // Still a character device: the text went into the node, and no regular file was renamed
       // over it.
       return ::lstat(out.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
     }},
    {"a pipe",
     [](const std::string& dir, std::string& why) {
       const std::string fifo = dir + "/fifo";
       if (::mkfifo(fifo.c_str(), 0600) != 0) {
         why = "cannot make a pipe here";
         return std::string();
       }
       // A reader that keeps what it reads beside the pipe, as a shell's reader
       // would; it has the pipe open before the writer comes.
       const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       if (reader < 0) {
         why = "cannot open the pipe for reading";
         return std::string();
       }
       // The thread takes the descriptor and the folder by value because it outlives this
       // function. It waits up to 5 s for each piece and stops when the writer closes the pipe and
       // read returns 0.
       std::thread([reader, dir] {
         std::string got;
         char buf[256];
         for (pollfd p{reader, POLLIN, 0}; ::poll(&p, 1, 5000) > 0;) {
           const ssize_t n = ::read(reader, buf, sizeof buf);
           if (n <= 0) break;
           got.append(buf, static_cast<std::size_t>(n));
         }
         ::close(reader);
         // Written once, after the last read, so the check can take a file with content as the
         // sign that the reader has finished.
         write_all(dir + "/from-pipe", got);
       }).detach();
       return fifo;
     },
     "", [](const std::string& dir, const std::string& out) {
       struct stat st {};
       // The reader runs on its own thread and may finish after the commit, so this waits up to
       // 200 * 10 ms = 2 s for its file.
       for (int i = 0; i < 200 && read_all(dir + "/from-pipe").empty(); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
       return ::lstat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && read_all(dir + "/from-pipe") == "client *\n  stop\n";
     }},
    {"a pipe nobody reads",
     [](const std::string& dir, std::string& why) {
       // With no reader, an ordinary blocking open for writing would hang; the case expects a
       // refusal instead.
       if (::mkfifo((dir + "/fifo").c_str(), 0600) == 0) return dir + "/fifo";
       why = "cannot make a pipe here";
       return std::string();
     },
     "nobody reads that FIFO", [](const std::string&, const std::string& out) {
       struct stat st {};
       return ::lstat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
     }},
    {"a link to a block device",
     [](const std::string& dir, std::string& why) {
       // A node for a loop device nobody set up: nothing is lost should it be written.
       if (::geteuid() != 0 || ::mknod((dir + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) {
         why = "making a block device node needs root";
         return std::string();
       }
       // The output name is the link, not the node, so the refusal has to come from looking at
       // what the link leads to.
       return ::symlink((dir + "/disk").c_str(), (dir + "/r.txt").c_str()) == 0 ? dir + "/r.txt" : "";
     },
     "is a block device behind a link", [](const std::string& dir, const std::string& out) {
       struct stat st {};
       return ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::lstat((dir + "/disk").c_str(), &st) == 0 &&
              S_ISBLK(st.st_mode);
     }},
    {"an older private file",
     [](const std::string& dir, std::string&) {
       write_all(dir + "/private.txt", "older\n");
       ::chmod((dir + "/private.txt").c_str(), 0600);
       return dir + "/private.txt";
     },
     "", [](const std::string&, const std::string& out) {
       struct stat st {};
       // A file that takes the place of an older one must keep its mode: 0600 may not widen to the
       // default permissions of a new file.
       return read_all(out) == "client *\n  stop\n" && ::stat(out.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
     }},
    {"a name as long as a name can be",
     [](const std::string& dir, std::string&) { return dir + "/" + std::string(250, 'n'); }, "",
     [](const std::string&, const std::string& out) { return read_all(out) == "client *\n  stop\n"; }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Table, OutputRefusals, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& i) {
                           // Test names may hold only letters, digits and underscores, so spaces
                           // and apostrophes are replaced.
                           std::string n = i.param.what;
                           for (char& c : n)
                             if (c == ' ' || c == '\'') c = '_';
                           return n;
                         });

#ifdef _WIN32
// ---- A refused rename, retried for a second by the clock ---------------------

// Windows' clock as it runs: each Sleep lasts a whole 15.6 ms tick, whatever it asks.
std::uint64_t fake_now = 0;
// Used only in the failure message, to show how many retries were made.
int sleeps = 0;
ULONGLONG WINAPI fake_tick_count() { return fake_now; }
// The requested time is ignored and the clock moves 16 ms, so a loop that adds up what it asked
// for would run well past the second.
void WINAPI tick_sleep(DWORD) {
  ++sleeps;
  fake_now += 16;
}
// Fails each time with the error Windows gives while another process holds the file open, so the
// retries can end only by the clock.
BOOL WINAPI busy_move(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_SHARING_VIOLATION);
  return FALSE;
}

TEST(OutputRename, ARefusedRenameIsRetriedForASecondOfTheClock) {
  using quillarn::test::ImportPatch;
  const HMODULE self = GetModuleHandleW(nullptr);
  ImportPatch move(self, "kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&busy_move));
  ImportPatch sleep(self, "kernel32.dll", "Sleep", reinterpret_cast<void*>(&tick_sleep));
  ImportPatch clock(self, "kernel32.dll", "GetTickCount64", reinterpret_cast<void*>(&fake_tick_count));
  ASSERT_TRUE(move.active() && sleep.active() && clock.active());
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string path = dir + "\\quillarn-rename-" + std::to_string(GetCurrentProcessId()) + ".txt";
  quillarn::tools::OutputFile out(path, kSuffix);
  std::string why;
  ASSERT_TRUE(out.open(why)) << why;
  ASSERT_TRUE(out.write("client *\n  stop\n", why)) << why;
  fake_now = 5000;
  sleeps = 0;
  EXPECT_FALSE(out.commit(why));
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  EXPECT_GE(fake_now, 5000u + 1000u);
  EXPECT_LT(fake_now, 5000u + 1000u + 32u) << sleeps << " sleeps of a 16 ms tick: past the second";
  EXPECT_FALSE(std::filesystem::exists(out.temp_path())) << "the temporary file was left";
}
#endif

#ifdef _WIN32
// ---- A replacement keeps the access list of the file it replaces -----------

std::wstring dacl_text(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return L"unreadable";
  LPWSTR text = nullptr;
  std::wstring out = L"none";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST(OutputPrivacy, AReplacementKeepsTheAccessListOfTheFileItReplaces) {
  const std::wstring dir = std::filesystem::temp_directory_path().wstring();
  const std::string out = std::filesystem::path(dir + L"\\quillarn-acl-" + std::to_wstring(GetCurrentProcessId()) + L".txt").string();
  const std::wstring wout = std::filesystem::path(out).wstring();
  write_all(out, "older\n");
  // Protected from inheritance: full access for the administrators, read for one other account only.
  const wchar_t kPrivate[] = L"D:P(A;;FA;;;BA)(A;;FR;;;S-1-5-21-1-2-3-1001)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivate, SDDL_REVISION_1, &sd, nullptr));
  const BOOL set = SetFileSecurityW(wout.c_str(), DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  const std::wstring before = dacl_text(wout);
  if (!set || before != kPrivate) {
    std::filesystem::remove(out);
    GTEST_SKIP() << "this system keeps no access list of a file (set: " << set << ", read back: "
                 << std::string(before.begin(), before.end()) << ")";
  }
  std::string why;
  {
    qt::OutputFile file(out, kSuffix);
    ASSERT_TRUE(file.open(why) && file.write("client *\n  stop\n", why) && file.commit(why)) << why;
  }
  const std::wstring after = dacl_text(wout);
  std::filesystem::remove(out);
  EXPECT_EQ(std::string(after.begin(), after.end()), std::string(before.begin(), before.end()));
}

// Where the system keeps no access list (Wine), the decision through a seam:
// the access list read from the file replaced is the one its replacement is
// created with, at CreateFileW, before its first byte.
const wchar_t kPrivateList[] = L"D:P(A;;FA;;;BA)(A;;FR;;;S-1-5-21-1-2-3-1001)";
std::wstring created_with; // the access list the temporary file was created with
void* real_create = nullptr;
DWORD WINAPI private_list(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                          PSECURITY_DESCRIPTOR* sd) {
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateList, SDDL_REVISION_1, sd, nullptr)
             ? ERROR_SUCCESS
             : GetLastError();
}
HANDLE WINAPI watched_create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how, DWORD flags,
                             HANDLE tmpl) {
  const std::wstring n = name;
  if (how == CREATE_NEW && n.size() > 13 && n.compare(n.size() - 13, 13, L".partial-test") == 0) {
    created_with = L"none";
    LPWSTR text = nullptr;
    if (sa != nullptr && sa->lpSecurityDescriptor != nullptr &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sa->lpSecurityDescriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
      created_with = text;
      LocalFree(text);
    }
  }
  return reinterpret_cast<decltype(&CreateFileW)>(real_create)(name, access, share, sa, how, flags, tmpl);
}

TEST(OutputPrivacy, AReplacementIsCreatedWithTheAccessListOfTheFileItReplaces) {
  using quillarn::test::ImportPatch;
  const HMODULE self = GetModuleHandleW(nullptr);
  ImportPatch list(self, "advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(&private_list));
  ImportPatch create(self, "kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&watched_create));
  ASSERT_TRUE(list.active() && create.active());
  real_create = create.previous();
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (const bool existed : {true, false}) {
    const std::string out = dir + "\\quillarn-list-" + std::to_string(GetCurrentProcessId()) + (existed ? "-old.txt" : "-new.txt");
    if (existed) write_all(out, "older\n");
    created_with.clear();
    std::string why;
    {
      qt::OutputFile file(out, kSuffix);
      ASSERT_TRUE(file.open(why) && file.write("client *\n  stop\n", why) && file.commit(why)) << why;
    }
    std::filesystem::remove(out);
    EXPECT_EQ(std::string(created_with.begin(), created_with.end()),
              existed ? std::string(kPrivateList, kPrivateList + wcslen(kPrivateList)) : std::string("none"))
        << (existed ? "a replacement" : "a new file: the folder's inherited list, as any new file");
  }
}
#endif

#ifndef _WIN32
// ---- A replacement as private as the file it replaces, from its first byte ---

constexpr uid_t kReader = 65534;  // another user of the machine (nobody)...
constexpr gid_t kOwnersGroup = 0; // ...in the owner's (root's) group
constexpr gid_t kSecret = 4242;   // a group the reader is not in

std::string acl_text(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return std::string("no ACL: ") + std::strerror(errno);
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = text != nullptr ? text : "";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

// The other user, in a child process: for each round (a target's name read
// from `orders`), it tries to open the target's temporary file the moment it
// appears, on inotify's IN_CREATE and by trying again and again meanwhile,
// and reads all it can through what it opened; once told the round is over,
// it also tries the file put in place. It answers "W R BYTES": whether it
// opened the temporary file, the file in place, and how many bytes it read.
[[noreturn]] void race_as_reader(const std::string& dir, int orders, int answers) {
  const gid_t groups[] = {kOwnersGroup};
  if (::setgroups(1, groups) != 0 || ::setresgid(kReader, kReader, kReader) != 0 ||
      ::setresuid(kReader, kReader, kReader) != 0)
    ::_exit(3);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) ::_exit(4);
  FILE* in = ::fdopen(orders, "r");
  for (char line[512]; std::fgets(line, sizeof line, in) != nullptr;) {
    const std::string target = dir + "/" + std::string(line, std::strlen(line) - 1);
    const std::string temp = qt::temporary_name(target, kSuffix);
    std::atomic<int> opened{-1};
    std::atomic<bool> over{false};
    const auto take = [&](int fd) {
      int none = -1;
      if (fd >= 0 && !opened.compare_exchange_strong(none, fd)) ::close(fd);
    };
    std::thread on_create([&] {
      alignas(inotify_event) char events[4096];
      for (pollfd p{watch, POLLIN, 0}; !over && opened < 0;) {
        if (::poll(&p, 1, 5) <= 0) continue;
        for (ssize_t n = ::read(watch, events, sizeof events); n > 0; n = 0) take(::open(temp.c_str(), O_RDONLY));
      }
    });
    std::thread trying([&] {
      while (!over && opened < 0) take(::open(temp.c_str(), O_RDONLY));
    });
    if (::write(answers, "r", 1) != 1) ::_exit(5); // ready
    if (std::fgets(line, sizeof line, in) == nullptr) ::_exit(7); // "over"
    over = true;
    on_create.join();
    trying.join();
    std::size_t bytes = 0;
    char buf[4096];
    for (ssize_t n; opened >= 0 && (n = ::read(opened, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
    const int in_place = ::open(target.c_str(), O_RDONLY);
    const std::string answer = std::to_string(opened >= 0) + " " + std::to_string(in_place >= 0) + " " + std::to_string(bytes) + "\n";
    if (::write(answers, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(8);
    if (opened >= 0) ::close(opened);
    if (in_place >= 0) ::close(in_place);
    while (::read(watch, buf, sizeof buf) > 0) {
    }
  }
  ::_exit(0);
}

// A FIFO's reader that opens it a moment after the recorder (`cat FIFO &`
// started just before), and one that reads slowly: both get the whole
// recording, written as a blocking pipe is, none refused.
TEST(OutputPipe, ALateOrSlowReaderGetsEverything) {
  Scratch place("out-pipe-readers");
  ASSERT_TRUE(place.made()) << place.error();
  const std::string text = "# recorded\n" + std::string(1 << 20, 'x') + "\n"; // sixteen pipes full
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "slow");
    const std::string fifo = (place.path() / (late ? "late.fifo" : "slow.fifo")).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    int early = late ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300)); // late to open, or to read
      const int fd = late ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : early;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 3000); // a writer's first bytes, if it came
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        if (!late && got.size() % (64 << 10) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
    std::string why;
    bool written = false;
    {
      qt::OutputFile file(fifo, kSuffix);
      written = file.open(why) && file.write(text, why) && file.commit(why);
    }
    reader.join();
    EXPECT_TRUE(written) << why;
    EXPECT_EQ(got.size(), text.size());
  }
}

struct PrivateTarget {
  const char* what;
  mode_t mode;
  gid_t group;
  const char* acl; // "" for none beyond the mode
};

TEST(OutputPrivacy, NoOtherUserOpensAReplacementTheOldFileKeptFromThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be the owner and, in a child, the other user";
  // The other user must reach the folder, so not a private scratch folder:
  // one of this test's own in the system's temporary directory.
  std::string dir = (std::filesystem::temp_directory_path() / "quillarn-private-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
  ::chmod(dir.c_str(), 0755);
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(d, ignored);
    }
  } cleanup{dir};
  int orders[2], answers[2];
  ASSERT_EQ(::pipe2(orders, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(orders[1]);
    ::close(answers[0]);
    race_as_reader(dir, orders[0], answers[1]);
  }
  ::close(orders[0]);
  ::close(answers[1]);
  FILE* from_reader = ::fdopen(answers[0], "r");
  const auto order = [&](const std::string& line) {
    return ::write(orders[1], (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1);
  };

  const PrivateTarget targets[] = {
      {"private", 0600, kOwnersGroup, ""},
      {"its group's", 0640, kSecret, ""},
      {"with an ACL", 0640, kOwnersGroup, "u::rw-,u:65533:r--,g::---,m::r--,o::---"}, // a third user may read
  };
  const std::string recording = "# parameters 1 2 3\nclient 1\n  group 1 1 2 3 4 5 6\n" + std::string(64 << 10, '#') + "\n";
  constexpr int kRounds = 40;
  for (const PrivateTarget& t : targets) {
    SCOPED_TRACE(t.what);
    int won = 0, in_place = 0;
    std::string acl_before, acl_after;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "rec-" + std::to_string(round) + "-" + std::to_string(t.mode) + ".txt";
      const std::string target = dir + "/" + name;
      write_all(target, "older\n");
      ASSERT_EQ(::chown(target.c_str(), 0, t.group), 0);
      ASSERT_EQ(::chmod(target.c_str(), t.mode), 0);
      if (*t.acl != '\0') {
        acl_t acl = ::acl_from_text(t.acl);
        ASSERT_NE(acl, nullptr);
        const int set = ::acl_set_file(target.c_str(), ACL_TYPE_ACCESS, acl);
        ::acl_free(acl);
        if (set != 0) GTEST_SKIP() << "this file system keeps no ACL: " << std::strerror(errno);
      }
      acl_before = acl_text(target);
      ASSERT_TRUE(order(name));
      char ready = 0;
      ASSERT_EQ(std::fscanf(from_reader, " %c", &ready), 1);
      std::string why;
      {
        const mode_t was = ::umask(022); // the usual one, which 0666 would let others read through
        qt::OutputFile file(target, kSuffix);
        const bool written = file.open(why) && file.write(recording, why) && file.commit(why);
        ::umask(was);
        ASSERT_TRUE(written) << why;
      }
      ASSERT_TRUE(order("over"));
      int opened = 0, readable = 0;
      unsigned long bytes = 0;
      ASSERT_EQ(std::fscanf(from_reader, "%d %d %lu", &opened, &readable, &bytes), 3);
      won += opened;
      in_place += readable;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, t.mode);
      EXPECT_EQ(st.st_gid, t.group) << "the group of the file replaced";
      acl_after = acl_text(target);
    }
    EXPECT_EQ(won, 0) << "rounds of " << kRounds << " in which the other user opened the file being written";
    EXPECT_EQ(in_place, 0) << "rounds in which the other user could read the file put in place";
    EXPECT_EQ(acl_after, acl_before) << "the ACL of the file replaced";
  }
  ::close(orders[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader's status " << status;
  std::fclose(from_reader);
}
#endif

// A recording is never put over a file that appeared, or was put, at its name
// while it was being made (another recorder's, or anyone's): it stays whole in
// its temporary file, and the refusal says where.
TEST(OutputCommit, NeverReplacesWhatAppearedMeanwhile) {
  Scratch place("out-commit");
  ASSERT_TRUE(place.made()) << place.error();
  std::error_code ec;
  // Both starts matter: a name that was free when the file was opened, and one that held an older
  // file which is then exchanged for another.
  for (const bool existed : {false, true}) {
    const std::string out = (place.path() / (existed ? "was-there.txt" : "was-missing.txt")).string();
    if (existed) write_all(out, "older\n");
    std::string why;
    qt::OutputFile file(out, kSuffix);
    ASSERT_TRUE(file.open(why)) << why;
    ASSERT_TRUE(file.write("client *\n  stop\n", why)) << why;
    write_all(out + ".other", kPrecious);
    // The rename comes after open and write, and puts a different file at the name instead of
    // changing the old one, so a check that something was there before would not be enough.
    std::filesystem::rename(out + ".other", out, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(file.commit(why)) << (existed ? "a file put over the one there" : "a file made at the missing name");
    EXPECT_NE(why.find("left alone; the recording is kept in '" + out + kSuffix + "'"), std::string::npos) << why;
    EXPECT_EQ(read_all(out), kPrecious);
    // Unlike after the refused rename above, the temporary file has to remain here, with the full
    // text, as it is the only copy of the recording.
    EXPECT_EQ(read_all(out + kSuffix), "client *\n  stop\n");
  }
}

} // namespace
