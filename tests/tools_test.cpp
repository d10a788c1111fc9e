// The emulator's scenario format and answers, and the inspector's views of a
// block, against memory laid out as the block.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.h"
#include "common/text.h"
#include "companion/engine.h"
#include "companion/scenario.h"
#include "harness.h"
#include "inspect/inspect.h"
#include "companion_side/companion.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;
using namespace std::chrono_literals;

// Feeds text to the stream parser under the fixed name s.txt, which is why the expected messages
// start with that name and a line number.
qt::ParseResult parse(const std::string& text) {
  std::istringstream in(text);
  return qt::parse_scenario(in, "s.txt");
}

// The text is a std::string and not a char pointer because one row holds a NUL byte and others are
// built with a computed length.
struct BadScenario {
  std::string text;
  const char* error;
};

// Prints the expected error in place of the text, since some texts hold control bytes or run past
// sixteen thousand characters.
void PrintTo(const BadScenario& c, std::ostream* os) { *os << c.error; }

class ScenarioErrors : public testing::TestWithParam<BadScenario> {};

// The whole message is compared, so a change of wording in the parser has to be made in the table
// too.
TEST_P(ScenarioErrors, NameTheFileLineAndFault) {
  const qt::ParseResult r = parse(GetParam().text);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioErrors,
    testing::Values(
        BadScenario{"client 1\nfrobnicate 3\n", "s.txt:2: unknown step 'frobnicate'"},
        BadScenario{"group 1 1 2 3 4 5\n", "s.txt:1: 'group' takes 7 value(s): group G I1 I2 I3 I4 D1 D2"},
        BadScenario{"group 0 1 2 3 4 5 6\n", "s.txt:1: '0' is not a group 1 to 268435455 (group G I1 I2 I3 I4 D1 D2)"},
        BadScenario{"group 268435456 1 2 3 4 5 6\n",
                    "s.txt:1: '268435456' is not a group 1 to 268435455 (group G I1 I2 I3 I4 D1 D2)"},
        BadScenario{"\n\ngroup 1 1 2 3 2147483648 5 6\n",
                    "s.txt:3: '2147483648' is not a 32-bit integer (group G I1 I2 I3 I4 D1 D2)"},
        BadScenario{"info 1 x\n", "s.txt:1: 'x' is not a 32-bit integer (info A B)"},
        BadScenario{"low 8\n", "s.txt:1: '8' is not 0 to 7 (low L)"},
        BadScenario{"wait -1\n", "s.txt:1: '-1' is not 0 to 3600000 milliseconds (wait MS)"},
        BadScenario{"status 1.5\n", "s.txt:1: '1.5' is not a 32-bit integer (status S)"},
        BadScenario{"status +5\n", "s.txt:1: '+5' is not a 32-bit integer (status S)"},
        BadScenario{"client 0\n", "s.txt:1: client number must be 1 to 2147483647, not '0'"},
        BadScenario{"client\n", "s.txt:1: expected \"client N\" or \"client *\""},
        BadScenario{"client 2\nwait 1\n# again\nclient 2\n", "s.txt:4: client 2 already has a section at line 1"},
        BadScenario{"wait 5\nclient *\n", "s.txt:2: \"client *\" comes once, before any steps of its own"},
        BadScenario{"client 1\nstop\nwait 5\n", "s.txt:3: nothing can follow stop or repeat in a section"},
        BadScenario{"client 1\ntaken\nstatus 3\nrepeat\n",
                    "s.txt:4: repeat would loop without pause: the section needs a wait of more than 0 ms or a group before it"},
        BadScenario{"taken 1\n", "s.txt:1: 'taken' takes 0 value(s): taken"},
        BadScenario{"expect params 1 2 3 4 5 6 7 8 9\n",
                    "s.txt:1: \"expect\" takes the word params and 10 values: expect params P1 P2 P3 P4 P5 P6 P7 P8 P9 P10"},
        BadScenario{"expect parameters 1 2 3 4 5 6 7 8 9 10\n",
                    "s.txt:1: \"expect\" takes the word params and 10 values: expect params P1 P2 P3 P4 P5 P6 P7 P8 P9 P10"},
        BadScenario{"expect params 1 2 3 4 5 6 7 8 9 2147483648\n",
                    "s.txt:1: '2147483648' is not a 32-bit integer (expect params P1 P2 P3 P4 P5 P6 P7 P8 P9 P10)"},
        BadScenario{"client 4\nwait 1\nexpect params 1 2 3 4 5 6 7 8 9 10\n",
                    "s.txt:3: \"expect params\" comes once in a section, before its steps"},
        BadScenario{"client 4\nexpect params 1 2 3 4 5 6 7 8 9 10\nexpect params 1 2 3 4 5 6 7 8 9 10\n",
                    "s.txt:3: \"expect params\" comes once in a section, before its steps"},
        BadScenario{"expect params 1 2 3 4 5 6 7 8 9 10\nclient *\n",
                    "s.txt:2: \"client *\" comes once, before any steps of its own"},
        // Decimals are hundredths: say so, and what to write.
        BadScenario{"group 1 1 2 3 4 1.50 0\n",
                    "s.txt:1: '1.50' is not a 32-bit integer (group G I1 I2 I3 I4 D1 D2); decimals are given in "
                    "hundredths: write 150 for 1.50"},
        BadScenario{"group 1 1 2 3 4 0 -2.7\n",
                    "s.txt:1: '-2.7' is not a 32-bit integer (group G I1 I2 I3 I4 D1 D2); decimals are given in "
                    "hundredths: write -270 for -2.7"},
        BadScenario{"group 1 1 2 3 4 0 1.505\n",
                    "s.txt:1: '1.505' is not a 32-bit integer (group G I1 I2 I3 I4 D1 D2); decimals are given in whole "
                    "hundredths (150 for 1.50)"},
        // A repeated section must pause for real or wait for the host.
        BadScenario{"client 1\nstatus 3\nrepeat\n",
                    "s.txt:3: repeat would loop without pause: the section needs a wait of more than 0 ms or a group before it"},
        BadScenario{"client *\nstatus 1\nwait 0\nrepeat\n",
                    "s.txt:4: repeat would loop without pause: the section needs a wait of more than 0 ms or a group before it"},
        BadScenario{"info 1 2\r\nlow 1\r\nrepeat\r\n",
                    "s.txt:3: repeat would loop without pause: the section needs a wait of more than 0 ms or a group before it"},
        // What is echoed is safe for a terminal, and short.
        BadScenario{"\xEF\xBB\xBFwait 1\r\nstatus \x1b[2J\n", "s.txt:2: '?[2J' is not a 32-bit integer (status S)"},
        BadScenario{std::string("wait 1\nst\0p\n", 12), "s.txt:2: unknown step 'st?p'"},
        BadScenario{"info 1 2\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
                    "s.txt:2: unknown step 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
        // One endless line is refused at the limit, ended or not, whatever it holds.
        BadScenario{"wait 1\n\nwait " + std::string(qt::kLongestLine, '1') + "\nwait 2\n",
                    "s.txt:3: the line is longer than 16384 bytes: refused"},
        BadScenario{"# " + std::string(qt::kLongestLine, 'x'), "s.txt:1: the line is longer than 16384 bytes: refused"}));

// A line just at the limit is an ordinary line, with or without its newline.
TEST(Scenario, LinesUpToTheLimitParse) {
  // "wait 3 #" is 8 bytes, so the padding brings the line to exactly kLongestLine bytes.
  const std::string comment = "wait 3 #" + std::string(qt::kLongestLine - 8, ' ');
  // Puts the long line first, last without a newline, and before CR LF. In the third text the
  // carriage return must not count towards the limit.
  for (const std::string& text : {comment + "\nwait 4\n", "wait 4\n" + comment, comment + "\r\nwait 4"}) {
    const qt::ParseResult r = parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    // Two steps mean the wait in front of the long comment was kept and not dropped with it.
    EXPECT_EQ(r.scenario.any.size(), 2u);
  }
}

// Steps before the first client line go to the shared list, which serves a client without a
// section. Client 3 has a section and gets its own three steps, not the shared group.
TEST(Scenario, SectionsAndCommentsParse) {
  const qt::ParseResult r = parse(
      "# answers for everyone\n"
      "group 2 1 -2 3 -4 150 -275   # trailing comment\n"
      "\n"
      "client 3\n"
      "  info 7 8\n"
      "  wait 5\n"
      "  repeat\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.scenario.any.size(), 1u);
  const qt::Step& g = r.scenario.any[0];
  EXPECT_EQ(g.kind, qt::Step::Kind::group);
  EXPECT_EQ(g.group, 2);
  // The first four values are integers and the last two are hundredths, so 150 stands for 1.50 and
  // -275 for -2.75.
  EXPECT_EQ(std::vector<int>(g.values, g.values + 6), (std::vector<int>{1, -2, 3, -4, 150, -275}));
  // Compares addresses: for client 1 the lookup hands out the shared list itself.
  EXPECT_EQ(&r.scenario.steps_for(1), &r.scenario.any);
  ASSERT_EQ(r.scenario.steps_for(3).size(), 3u);
  EXPECT_EQ(r.scenario.steps_for(3)[0].values[1], 8);
}

// The shared command-line parser, with the options of a made-up tool.
struct CliCase {
  std::vector<std::string> args;
  int exit;               // -1: parsing goes on
  const char* message;    // standard error, whole
  const char* out;        // standard output, whole
};

void PrintTo(const CliCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << " ";
}

// The options of a made-up tool.
struct CliFixture {
  // The initial values double as the defaults. An option that is not given leaves its variable
  // alone, which is how the tests tell 500 kept from 500 replaced.
  std::int64_t count = 7, every = 500;
  bool quiet = false, watch = false, stop = false;
  std::string file;
  std::vector<std::string> rest;
  qt::cli::Parser p{"tool", "usage: tool [options]\n"};
  CliFixture() {
    // --count accepts 1 to 100. --watch may stand alone and then sets just its flag; a number
    // after it, from 10 to 1000, goes to every.
    p.number("--count", 1, 100, count).optional_number("--watch", 10, 1000, every, watch).text("--file", file);
    // With --stop, --quiet may be given too, while --count or a plain argument is refused. Two
    // plain arguments at most are collected in rest.
    p.flag("--quiet", quiet).flag("--stop", stop).mode("--stop", {"--quiet"}).arguments(rest, 2);
  }
  // Takes the arguments by value because the parser wants writable char pointers. The program name
  // is inserted before the pointers are collected, since an insertion can move the strings and
  // leave earlier pointers dangling.
  std::optional<int> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return p.parse(static_cast<int>(argv.size()), argv.data());
  }
};

class CliParser : public testing::TestWithParam<CliCase> {};

// An empty result means parsing goes on and is compared as -1; otherwise the result is the exit
// code. Both output streams are compared whole, so text on the wrong stream fails as well.
TEST_P(CliParser, OneLineNamesWhatIsWrong) {
  const CliCase& c = GetParam();
  CliFixture f;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::optional<int> exit = f.parse(c.args);
  // Both captures end before the first check, so the report of a failing check is not swallowed
  // with the tool's output.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exit.value_or(-1), c.exit);
  EXPECT_EQ(err, c.message);
  EXPECT_EQ(out, c.out);
}

TEST(CliParserValues, LandWhereTheyBelong) {
  CliFixture f;
  // --watch is followed by another option and so takes no number. "-3" counts as a plain argument
  // although it starts with a dash, and "--" makes "-x" one too.
  ASSERT_FALSE(f.parse({"--count=5", "--watch", "--file", "a b", "-3", "--", "-x"}));
  EXPECT_EQ(f.count, 5);
  EXPECT_TRUE(f.watch);
  EXPECT_EQ(f.every, 500) << "--watch without a number keeps the default";
  EXPECT_EQ(f.file, "a b");
  EXPECT_EQ(f.rest, (std::vector<std::string>{"-3", "-x"}));
  EXPECT_TRUE(f.p.given("--file"));
  EXPECT_FALSE(f.p.given("--quiet"));
  CliFixture g;
  // Here the word after --watch is a number and is taken as its value. 100 is the upper end of
  // --count and still accepted.
  ASSERT_FALSE(g.parse({"--watch", "20", "--count", "100"}));
  EXPECT_EQ(g.every, 20);
  EXPECT_EQ(g.count, 100);
}

// Help and version exit with 0 and write to standard output; faults exit with 2 and write to
// standard error. Help wins even after a bad value. A number too big for 64 bits gets the same
// range message as 101, so it must not wrap into the range. Values are echoed with control bytes
// masked and long ones cut off.
INSTANTIATE_TEST_SUITE_P(
    Table, CliParser,
    testing::Values(
        CliCase{{"--help"}, 0, "", "usage: tool [options]\n"},
        CliCase{{"--count", "abc", "--help"}, 0, "", "usage: tool [options]\n"},
        CliCase{{"--version"}, 0, "", "tool 1.0.0\n"},
        CliCase{{"--foo"}, 2, "tool: unknown option '--foo' (see tool --help)\n", ""},
        CliCase{{"--foo=1"}, 2, "tool: unknown option '--foo' (see tool --help)\n", ""},
        CliCase{{"--count"}, 2, "tool: --count needs a value (see tool --help)\n", ""},
        CliCase{{"--file", "--quiet"}, 2, "tool: --file needs a value (see tool --help)\n", ""},
        CliCase{{"--count", "abc"}, 2, "tool: --count: 'abc' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--count="}, 2, "tool: --count: '' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--count", "+5"}, 2, "tool: --count: '+5' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--count", "99999999999999999999999"}, 2,
                "tool: --count: '99999999999999999999999' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--count", "101"}, 2, "tool: --count: '101' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--watch=5"}, 2, "tool: --watch: '5' is not a whole number from 10 to 1000 (see tool --help)\n", ""},
        CliCase{{"--quiet=yes"}, 2, "tool: --quiet takes no value (see tool --help)\n", ""},
        CliCase{{"--stop", "--count", "3"}, 2, "tool: --count does not go with --stop (see tool --help)\n", ""},
        CliCase{{"--stop", "--quiet"}, -1, "", ""},
        CliCase{{"--stop", "x"}, 2, "tool: 'x' does not go with --stop (see tool --help)\n", ""},
        CliCase{{"a", "b", "c"}, 2, "tool: more than 2 argument(s): 'c' (see tool --help)\n", ""},
        CliCase{{"--count", "1\x1b[2J"}, 2, "tool: --count: '1?[2J' is not a whole number from 1 to 100 (see tool --help)\n", ""},
        CliCase{{"--count", std::string(60, '9')}, 2,
                "tool: --count: '9999999999999999999999999999999999999999...' is not a whole number from 1 to 100 (see tool --help)\n", ""}));

TEST(Quote, ControlBytesNulAndBrokenUtf8BecomeQuestionMarks) {
  // The length 6 is given because the literal holds a NUL, at which a plain char pointer would
  // end.
  EXPECT_EQ(qt::quote(std::string("a\0b\tc\x7f", 6)), "'a?b?c?'");
  EXPECT_EQ(qt::quote("caf\xc3\xa9"), "'caf\xc3\xa9'");       // é stays
  // The literal is split because "31" would otherwise continue the hex escape. The character is
  // two bytes long, so two question marks replace it.
  EXPECT_EQ(qt::quote("\xc2\x9b" "31m"), "'??31m'");           // C1 CSI does not
  // Five bad bytes give five question marks. The expected literal is split before the closing
  // quote because two question marks followed by a quote form a trigraph where trigraphs are
  // enabled.
  EXPECT_EQ(qt::quote("\xc0\x80\xff\xe2\x82"), "'?????" "'");     // overlong, invalid, cut short
  EXPECT_EQ(qt::quote("abcdef", 3), "'abc...'");
  // A text of exactly the limit is not cut; the dots appear from one byte more.
  EXPECT_EQ(qt::quote("abc", 3), "'abc'");
}

// A client with a section uses that section alone, and the others fall back to "client *". The
// first and last values of the first section are the two ends of the 32-bit range, which must
// parse without overflow.
TEST(Scenario, ExpectedParamsBelongToTheirSection) {
  const qt::ParseResult r = parse(
      "client *\n"
      "  expect params -2147483648 2 3 4 5 6 7 8 9 2147483647\n"
      "  taken\n"
      "client 2\n"
      "  expect params 0 0 0 0 0 0 0 0 0 -1\n"
      "client 3\n"
      "  wait 5\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.scenario.any.size(), 1u);
  EXPECT_EQ(r.scenario.any[0].kind, qt::Step::Kind::taken);
  ASSERT_NE(r.scenario.expected_params(1), nullptr) << "no section of its own: client *'s";
  EXPECT_EQ(*r.scenario.expected_params(1), (qt::Params{INT32_MIN, 2, 3, 4, 5, 6, 7, 8, 9, INT32_MAX}));
  ASSERT_NE(r.scenario.expected_params(2), nullptr);
  EXPECT_EQ(*r.scenario.expected_params(2), (qt::Params{0, 0, 0, 0, 0, 0, 0, 0, 0, -1}));
  // Client 2's section holds nothing but its expected parameters. It still counts as a section, so
  // the client does not inherit the "taken" step of "client *".
  EXPECT_TRUE(r.scenario.steps_for(2).empty());
  EXPECT_EQ(r.scenario.expected_params(3), nullptr) << "a section without expect params expects nothing";
  EXPECT_EQ(parse("wait 1\n").scenario.expected_params(1), nullptr);
}


TEST(Scenario, NotepadFileParses) {
  // The byte order mark must be skipped before the first word is matched, and the carriage returns
  // must not stick to the last value of a line. The literal is split because the c of "client"
  // would be read as another hex digit.
  const qt::ParseResult r = parse("\xEF\xBB\xBF" "client 2\r\n  group 1 1 2 3 4 150 -275\r\n  wait 10\r\n  repeat\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.scenario.steps_for(2).size(), 3u);
  EXPECT_EQ(r.scenario.steps_for(2)[0].values[5], -275);
  // section_lines maps a client number to the line of its section, with the byte order mark not
  // counted as a line.
  EXPECT_EQ(r.scenario.section_lines.at(2), 1u);
}

struct WarnCase {
  const char* text;
  std::int64_t first, last; // clients the companion serves
  std::vector<std::string> warnings;
};

void PrintTo(const WarnCase& c, std::ostream* os) { *os << c.text; }

class ScenarioWarnings : public testing::TestWithParam<WarnCase> {};

// These scenarios parse without error; the warnings depend on the range of clients served, which
// the parser is not given.
TEST_P(ScenarioWarnings, SayWhatCanNeverHappen) {
  const qt::ParseResult r = parse(GetParam().text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(qt::scenario_warnings(r.scenario, "s.txt", GetParam().first, GetParam().last), GetParam().warnings);
}

// The range includes both ends, so first 3 with last 2 is empty and no host can attach. A scenario
// without a single step gets one warning for the whole file, even when it has an empty section for
// a client out of range. With steps elsewhere, an empty section is reported by its own line.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioWarnings,
    testing::Values(
        WarnCase{"client 1\ngroup 1 0 0 0 0 0 0\n", 1, 2, {}},
        WarnCase{"# only comments\n\n", 1, 2, {"s.txt: warning: no steps: no host gets an answer"}},
        WarnCase{"client 3\n", 1, 2, {"s.txt: warning: no steps: no host gets an answer"}},
        WarnCase{"client 500\nwait 5\nclient 2\nwait 5\n", 1, 2,
                 {"s.txt:1: warning: client 500 never attaches: the companion serves clients 1 to 2, so this section never runs"}},
        WarnCase{"client 1\nwait 5\nclient 2\n", 2, 2,
                 {"s.txt:1: warning: client 1 never attaches: the companion serves clients 2 to 2, so this section never runs",
                  "s.txt:3: warning: client 2 has no steps: that client gets no answer"}},
        WarnCase{"client 1\nwait 5\n", 3, 2,
                 {"s.txt:1: warning: client 1 never attaches: no host can attach at all, so this section never runs"}}));

// Memory laid out as a block, with the companion's log captured.
class EngineFixture : public testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 4;
  // Holds one slot more than the engine is told about. A write for client 5 would land inside the
  // vector, where a comparison sees it, and not in foreign memory.
  EngineFixture() : words(pr::block_bytes(kCapacity + 1) / 4, 0) {}

  // A null scenario selects the built-in answers, which come at the 10 ms interval given here. The
  // engine's log lines are appended to log in order, and tests rely on their positions.
  void make(const qt::Scenario* scenario, bool strict = false) {
    engine = std::make_unique<qt::Engine>(
        base(), kCapacity, scenario, 10ms, [this](const std::string& l) { log.push_back(l); }, strict);
  }
  void* base() { return words.data(); }
  // Clients are numbered from 1 and slots from 0, so client 2 owns slot 1.
  pr::Word* slot(std::int64_t client) { return pr::slot_words(base(), client - 1); }
  // Writes the ten parameters as a rising run from first_param, then announces the client at t0.
  // The parameters have to be in place first, since answers and mismatch reports are built from
  // them.
  void host_attaches(std::int64_t client, std::int32_t first_param) {
    for (std::size_t n = 0; n < pr::kParamCount; ++n)
      slot(client)[pr::kFirstParamWord + n] = first_param + static_cast<std::int32_t>(n);
    engine->attach(client, t0);
  }
  // What a host's poll would do to the slot: take the group, clear the ready word.
  std::int32_t take(std::int64_t client) { return std::exchange(slot(client)[pr::kReadyWord], 0); }

  std::vector<std::int32_t> words;
  std::vector<std::string> log;
  std::unique_ptr<qt::Engine> engine;
  // Tests hand the engine t0 plus an offset as the current time, so none of them sleeps and the
  // speed of the machine does not matter.
  qt::Clock::time_point t0 = qt::Clock::now();
};

// Follows one client through three answers. The ready word is eight times the group, so 8, 16 and
// 24 announce groups 1, 2 and 3.
TEST_F(EngineFixture, DefaultAnswersCycleGroupsAndWaitForTheHost) {
  make(nullptr);
  host_attaches(2, 10); // parameters 10..19
  engine->step(t0);
  EXPECT_EQ(slot(2)[0], 0) << "the first answer comes one interval after the attach";

  engine->step(t0 + 10ms);
  EXPECT_EQ(slot(2)[0], 8);
  const std::size_t g1 = pr::group_word(1);
  // With parameters 10 to 19 the integers are the first four, and the decimals are the last two in
  // hundredths: 18 becomes 1800 and 19 becomes 1900.
  EXPECT_EQ(std::vector<int>(&slot(2)[g1], &slot(2)[g1 + 6]), (std::vector<int>{10, 11, 12, 13, 1800, 1900}));
  EXPECT_EQ(slot(2)[1], 2);
  EXPECT_EQ(slot(2)[2], 0);
  EXPECT_EQ(*pr::status_word(base()), 24);

  // Four more intervals have passed, but the ready word is still 8. Writing over it would lose a
  // group the host has not read.
  engine->step(t0 + 50ms);
  EXPECT_EQ(engine->groups_written(), 1u) << "no new group while the host has not taken the last one";
  EXPECT_EQ(take(2), 8);
  // One millisecond after the host took the group the next one comes, because its interval ran out
  // long before.
  engine->step(t0 + 51ms);
  EXPECT_EQ(slot(2)[0], 16);
  const std::size_t g2 = pr::group_word(2);
  // The decimals move one hundredth apart from the first answer: 1800 becomes 1801 and 1900
  // becomes 1899.
  EXPECT_EQ(std::vector<int>(&slot(2)[g2], &slot(2)[g2 + 6]), (std::vector<int>{24, 26, 28, 30, 1801, 1899}));
  EXPECT_EQ(slot(2)[2], 1);
  take(2);
  engine->step(t0 + 70ms);
  EXPECT_EQ(take(2), 24);
  EXPECT_EQ(slot(1)[0], 0) << "other slots are left alone";
}

// The companion logs a group once its ready word is set: whatever the status
// word holds then is what a host polling at that moment sees with the group.
TEST_F(EngineFixture, TheFirstGroupComesWithStatus24WhateverThePollsTiming) {
  std::vector<std::pair<std::int32_t, std::int32_t>> seen; // (ready, status) as each group was logged
  // Builds the engine directly and not through make, because this log callback has to read the
  // block at the moment of logging. Reading it after step returns would not show the order of the
  // two writes.
  engine = std::make_unique<qt::Engine>(base(), kCapacity, nullptr, 10ms, [this, &seen](const std::string& l) {
    if (l.find(": group ") != std::string::npos) seen.emplace_back(slot(1)[pr::kReadyWord], *pr::status_word(base()));
  });
  *pr::status_word(base()) = 0x7FFFFFFE; // FZPO's marker
  host_attaches(1, 1);
  engine->step(t0 + 10ms);
  take(1);
  engine->step(t0 + 20ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(8, 24)) << "the status is written before the first group's ready word";
  EXPECT_EQ(seen[1], std::make_pair(16, 24));
}

TEST_F(EngineFixture, AttachNumbersOutsideTheBlockAreIgnored) {
  make(nullptr);
  const std::vector<std::int32_t> before = words;
  // Tries zero, a negative number, the first number past the capacity (5) and one that does not
  // fit in 32 bits.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{kCapacity + 1}, std::int64_t{1} << 40})
    engine->attach(bad, t0);
  engine->step(t0 + 1s);
  // Compares the whole memory, so it also shows that the status word is not written while there is
  // no client.
  EXPECT_EQ(words, before);
  EXPECT_EQ(engine->clients(), 0u);
  // One log line for each refused number and none from the step.
  EXPECT_EQ(log.size(), 4u);
}

// One step call runs everything up to the wait: info, low, the group and the status. The status
// does not wait for the host here because no "taken" stands before it.
TEST_F(EngineFixture, ScenarioStepsRunInOrder) {
  const qt::ParseResult r = parse(
      "client 1\n"
      "info 7 8\nlow 5\ngroup 3 1 2 3 4 150 -275\nstatus 99\nwait 20\n"
      "group 9 0 0 0 0 0 0\n"
      "stop\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  host_attaches(2, 0); // no section and no "client *": never answered
  engine->step(t0);
  // Group 3 with low 5 gives 8 * 3 + 5 = 29. The low value stays in force for later groups, so
  // group 9 gives 8 * 9 + 5 = 77.
  EXPECT_EQ(slot(1)[0], 8 * 3 + 5);
  const std::size_t g3 = pr::group_word(3);
  EXPECT_EQ(std::vector<int>(&slot(1)[g3], &slot(1)[g3 + 6]), (std::vector<int>{1, 2, 3, 4, 150, -275}));
  EXPECT_EQ(slot(1)[1], 7);
  EXPECT_EQ(slot(1)[2], 8);
  EXPECT_EQ(*pr::status_word(base()), 99);

  take(1);
  engine->step(t0 + 19ms);
  EXPECT_EQ(slot(1)[0], 0) << "still waiting";
  // Copied after the first group was taken, when the ready word is 0. Once the second ready value
  // is taken too, the memory must equal this copy, which proves that group 9 wrote no values
  // anywhere.
  const std::vector<std::int32_t> before = words;
  engine->step(t0 + 20ms);
  EXPECT_EQ(slot(1)[0], 8 * 9 + 5) << "a group past the third sends its ready value only";
  take(1);
  EXPECT_EQ(words, before);
  // Long after the last step nothing more is written, for client 1 because of its stop and for
  // client 2 because it has no steps.
  engine->step(t0 + 1s);
  EXPECT_EQ(slot(1)[0], 0) << "stopped";
  EXPECT_EQ(slot(2)[0], 0);
}

// A "taken" step holds the section until the host has cleared the ready word, however much time
// passes. Without it a status written right after a group could be seen by the host before it
// reads that group.
TEST_F(EngineFixture, TakenHoldsBackTheStatusUntilTheHostHasTheGroup) {
  const qt::ParseResult r = parse(
      "status 24\ngroup 1 1 2 3 4 5 6\ntaken\nstatus 99\ngroup 2 7 8 9 10 11 12\ntaken\nstatus -7\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], 8);
  engine->step(t0 + 100ms);
  EXPECT_EQ(*pr::status_word(base()), 24) << "group 1 not taken yet: the status must wait";
  EXPECT_EQ(take(1), 8);
  // Once the first group is taken, a single step call runs the new status and the next group, then
  // stops at the second "taken".
  engine->step(t0 + 101ms);
  EXPECT_EQ(*pr::status_word(base()), 99);
  EXPECT_EQ(slot(1)[0], 16);
  EXPECT_EQ(take(1), 16);
  engine->step(t0 + 102ms);
  EXPECT_EQ(*pr::status_word(base()), -7);
  EXPECT_EQ(engine->groups_written(), 2u);
}

// The first wait is due at 10 ms but is noticed at 15. The second starts from 10 and ends at 20;
// counted from the late look it would end at 25, and lateness would add up over a long scenario.
TEST_F(EngineFixture, WaitsCountFromWhenTheyCameDue) {
  const qt::ParseResult r = parse("wait 10\ngroup 1 1 2 3 4 5 6\nwait 10\ngroup 2 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], 0);
  engine->step(t0 + 15ms); // a late loop
  EXPECT_EQ(take(1), 8);
  engine->step(t0 + 20ms);
  EXPECT_EQ(slot(1)[0], 16) << "the second wait ends 20 ms after the attach, not 10 ms after the late loop";
}

// A repeated section that falls behind must not run all its missed rounds at once. The first step
// logs status 1 and waits until 10 ms.
TEST_F(EngineFixture, AStallDoesNotMakeARepeatedSectionBurst) {
  const qt::ParseResult r = parse("status 1\nwait 10\nstatus 2\nwait 10\nrepeat\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  // Counts the status lines in the log, since the status word itself holds just the latest value.
  const auto logged = [&] {
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(": status ") != std::string::npos; });
  };
  EXPECT_EQ(logged(), 1);
  // 100 ms late, however often the loop looks: the step that came due and one
  // round after it run, not the nine rounds missed.
  for (int i = 0; i < 20; ++i) engine->step(t0 + 100ms);
  EXPECT_EQ(logged(), 3) << "status 2, then status 1 of the next round, then a wait from now";
  // The wait renewed at 100 ms ends now, so status 2 brings the count from 3 to 4.
  engine->step(t0 + 110ms);
  EXPECT_EQ(logged(), 4);
}

struct ParamsCase {
  const char* name;
  bool strict;
  std::int32_t first_param; // the host attaches with first_param .. first_param + 9
  bool answered;
  const char* log_line;     // expected log line after the attach line; "" for none
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

// EngineFixture already derives from testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ExpectedParams : public EngineFixture, public testing::WithParamInterface<ParamsCase> {};

// The strict flag decides what a mismatch does: strict withholds the answers, lenient logs a
// warning and answers anyway. The mismatch is counted either way.
TEST_P(ExpectedParams, MismatchWarnsOrWithholdsTheAnswers) {
  const ParamsCase& c = GetParam();
  const qt::ParseResult r = parse("client *\nexpect params 1 2 3 4 5 6 7 8 9 10\ngroup 1 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario, c.strict);
  host_attaches(1, c.first_param);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], c.answered ? 8 : 0);
  EXPECT_EQ(engine->mismatches(), c.first_param == 1 ? 0u : 1u);
  // The first line reports the attach. The second is either the mismatch or the group, so index 1
  // exists in all four cases.
  ASSERT_GE(log.size(), 2u);
  if (*c.log_line != '\0') {
    EXPECT_EQ(log[1], c.log_line);
  }
  // rfind with position 0 matches only at the start of the line.
  const bool logged_group = std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("client 1: group 1", 0) == 0; });
  EXPECT_EQ(logged_group, c.answered);
}

// Starting at 2 shifts the whole run by one, so all ten parameters differ and all are listed.
// Starting at -2147483647 prints values near the lower end of the range, and the run climbs from
// there without overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpectedParams,
    testing::Values(
        ParamsCase{"SameStrict", true, 1, true, ""},
        ParamsCase{"SameLenient", false, 1, true, ""},
        ParamsCase{"DifferentStrict", true, 2, false,
                   "client 1: error: parameters differ from the expected ones: P1 expected 1, received 2; P2 expected "
                   "2, received 3; P3 expected 3, received 4; P4 expected 4, received 5; P5 expected 5, received 6; "
                   "P6 expected 6, received 7; P7 expected 7, received 8; P8 expected 8, received 9; P9 expected 9, "
                   "received 10; P10 expected 10, received 11; not answered"},
        ParamsCase{"DifferentLenient", false, -2147483647, true,
                   "client 1: warning: parameters differ from the expected ones: P1 expected 1, received -2147483647; "
                   "P2 expected 2, received -2147483646; P3 expected 3, received -2147483645; P4 expected 4, received "
                   "-2147483644; P5 expected 5, received -2147483643; P6 expected 6, received -2147483642; P7 expected "
                   "7, received -2147483641; P8 expected 8, received -2147483640; P9 expected 9, received -2147483639; "
                   "P10 expected 10, received -2147483638; answered anyway"}),
    [](const testing::TestParamInfo<ParamsCase>& i) { return std::string(i.param.name); });

TEST_F(EngineFixture, OnlyTheDifferingParameterIsNamed) {
  const qt::ParseResult r = parse("client 2\nexpect params 0 1 2 3 4 5 6 7 8 9\ngroup 1 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario, true);
  host_attaches(3, 0); // no section, no "client *": nothing expected, nothing answered
  // Fills the slot by hand because one parameter has to be changed before the attach. Parameters
  // are named from P1, so offset 6 is P7.
  for (std::size_t n = 0; n < pr::kParamCount; ++n) slot(2)[pr::kFirstParamWord + n] = static_cast<int>(n);
  slot(2)[pr::kFirstParamWord + 6] = -6;
  engine->attach(2, t0);
  engine->step(t0);
  EXPECT_EQ(slot(2)[0], 0);
  EXPECT_EQ(engine->mismatches(), 1u);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "client 2: error: parameters differ from the expected ones: P7 expected 6, received -6; not answered"),
            log.end());
}

// Hand-laid block: two slots taken of three.
class InspectorFixture : public testing::Test {
 protected:
  // The values are formulas of their position, so a field read from the wrong place shows in the
  // output. Parameters run from 1 in the first slot and from 11 in the second, and value j of
  // group g is 10 * g + j, which makes group 2 hold 20 to 25.
  InspectorFixture() : words(pr::block_bytes(3) / 4, 0) {
    *pr::client_count(words.data()) = 2;
    *pr::status_word(words.data()) = 24;
    for (std::int64_t k = 0; k < 2; ++k) {
      pr::Word* s = pr::slot_words(words.data(), k);
      s[1] = 100 + static_cast<int>(k);
      s[2] = -5;
      for (int n = 0; n < 10; ++n) s[3 + n] = n + 1 + 10 * static_cast<int>(k);
      for (std::size_t g = 1; g <= 3; ++g)
        for (std::size_t j = 0; j < 6; ++j) s[pr::group_word(g) + j] = static_cast<int>(10 * g + j);
    }
    // 17 is 8 * 2 + 1, so group 2 with low 1.
    pr::slot_words(words.data(), 0)[0] = 17;
    // 40 is 8 * 5, so group 5, for which a slot has no room as it stores three groups.
    pr::slot_words(words.data(), 1)[0] = 40;
    pr::slot_words(words.data(), 1)[pr::group_decimal_word(2, 1)] = -7;
  }
  qt::Snapshot snap() { return qt::take_snapshot(words.data(), words.size() * 4); }
  std::vector<std::int32_t> words;
};

// Two rows for three slots, because the client count is 2. The decimals are printed from
// hundredths, so 24 appears as 0.24 and the planted -7 as -0.07. Status 24 is shown together with
// the values a host would derive from it.
TEST_F(InspectorFixture, TableShowsEveryTakenSlot) {
  EXPECT_EQ(qt::render_table(snap()),
            "block \"BD01FFBSAPFTB\": client count 2, 3 slots, status 24 (Ql(37)=5432, Tsig=1), verified\n"
            "slot  client  ready        group  info1  info2  parameters                     group 1                  group 2                   group 3\n"
            "   0       1     17            2    100     -5  1 2 3 4 5 6 7 8 9 10           10 11 12 13 / 0.14 0.15  20 21 22 23 / 0.24 0.25   30 31 32 33 / 0.34 0.35\n"
            "   1       2     40  5 (no room)    101     -5  11 12 13 14 15 16 17 18 19 20  10 11 12 13 / 0.14 0.15  20 21 22 23 / 0.24 -0.07  30 31 32 33 / 0.34 0.35\n");
}

TEST_F(InspectorFixture, JsonCarriesTheSameValues) {
  const std::string j = qt::render_json(snap());
  // 64 is the length of this prefix, which ends right after the key "slots".
  EXPECT_EQ(j.substr(0, 64), "{\"count\":2,\"status\":24,\"flag\":5432,\"tsig\":1,\"capacity\":3,\"slots\"");
  // Slots are numbered from 0 and clients from 1. Group 5 is given as a plain number here, where
  // the table adds a remark that it has no room.
  EXPECT_NE(j.find("{\"slot\":1,\"client\":2,\"ready\":40,\"group\":5,\"info\":[101,-5],"
                   "\"parameters\":[11,12,13,14,15,16,17,18,19,20],\"groups\":[{\"integers\":[10,11,12,13],"
                   "\"decimals\":[0.14,0.15]},{\"integers\":[20,21,22,23],\"decimals\":[0.24,-0.07]}"),
            std::string::npos)
      << j;
}

// The count is a word in shared memory and may hold anything. A count above the capacity is cut to
// the three slots that fit, and a negative one gives none.
TEST_F(InspectorFixture, HostileCountsStayInsideTheView) {
  for (std::int32_t count : {-1, INT32_MIN, 3, 4, INT32_MAX}) {
    *pr::client_count(words.data()) = count;
    const qt::Snapshot s = snap();
    EXPECT_EQ(s.slots.size(), count < 0 ? 0u : 3u) << count;
  }
  // The first slot begins 20 bytes into the block, so 19 bytes cannot hold one.
  EXPECT_EQ(qt::take_snapshot(words.data(), 19).slots.size(), 0u);
}

TEST(Inspector, ReadsWithoutChangingAWord) {
  // Filled with a nonzero pattern, so a word that was cleared or rewritten would differ from the
  // copy.
  std::vector<std::int32_t> words(pr::block_bytes(2) / 4, 0x5A5A5A5A);
  *pr::client_count(words.data()) = 2;
  const std::vector<std::int32_t> before = words;
  qt::take_snapshot(words.data(), words.size() * 4);
  EXPECT_EQ(words, before);
}

} // namespace

namespace {

// --check against real windows and blocks of this platform.
struct CheckCase {
  // Describes what exists before the check runs: perhaps a window, perhaps a block of a given size
  // with a given client count. The step named in last_line must be the one the check ends on.
  const char* name;
  bool window;
  long long block_bytes;  // -1: no block; 0: a block nobody can map (a page: the same view size everywhere)
  std::int32_t count;
  const char* last_line;  // the verdict of the last step
  bool passes;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// "{place}" and "{block}" stand for where this platform keeps named objects.
std::string expand(std::string text) {
  // These places depend on the platform and the namespace in force, so they are looked up while
  // the test runs and not when the table is built.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{place}", cs::named_objects_place()},
                                   {"{block}", cs::block_location(pr::kRendezvousName)}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

class CheckSteps : public testing::TestWithParam<CheckCase> {
 protected:
  // As a member it exists before the test body and outlives the block and window made there, so
  // both are created and removed inside the same namespace.
  quillarn::test::IsolatedNamespace ns;
};

// Sets up the objects of one case, runs the check and looks at where it ended.
TEST_P(CheckSteps, StopAtTheFirstFailingStep) {
  const CheckCase& c = GetParam();
  std::unique_ptr<cs::CompanionBlock> block;
  if (c.block_bytes >= 0) {
    block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, static_cast<std::size_t>(c.block_bytes));
    ASSERT_TRUE(block->ok());
    // A block of zero bytes has no view, so there is nowhere to put a count.
    if (block->base() != nullptr) *pr::client_count(block->base()) = c.count;
  }
  std::unique_ptr<cs::CompanionWindow> window;
  if (c.window) window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  // The unmappable case needs a mapping that fails. Where the block can still be mapped for
  // writing, the expected verdict could not appear, so the case is skipped.
  if (c.block_bytes == 0 && quillarn::test::writable_view_bytes(pr::kRendezvousName) != 0)
    GTEST_SKIP() << "this platform maps a read-only block for writing";

  const std::vector<qt::CheckLine> lines = qt::run_check();
  ASSERT_FALSE(lines.empty());
  // Every line before the last must have passed, since the check ends with the first step that
  // fails.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].ok) << lines[i].step;
  EXPECT_EQ(lines.back().ok, c.passes);
  EXPECT_EQ(lines.back().verdict, expand(c.last_line));
  // A failed step comes with advice on how to put it right, and a passed one leaves that text
  // empty.
  EXPECT_EQ(lines.back().fix.empty(), c.passes);
  if (c.passes) {
    ASSERT_EQ(lines.size(), 5u);
    // A 4096-byte view holds (4096 - 20) / 160 = 25 whole slots. With 24 taken, one is left and
    // its client number is 25.
    EXPECT_EQ(lines[3].verdict, "1 of 25 slots left; the next host becomes client 25");
  }
  if (block && block->base()) {
    // A real host would claim a slot, and with one slot left a check that did so would lock the
    // next host out.
    EXPECT_EQ(*pr::client_count(block->base()), c.count) << "--check takes no slot";
  }
}

// The client count is also the index of the next free slot. With 25 slots numbered 0 to 24, a
// count of 25 points past the end, and -3 is reported the same way. The two rows without a window
// differ in whether a block is still there, which tells a companion that never ran from one that
// was killed.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckSteps,
    testing::Values(
        CheckCase{"NoCompanion", false, -1, 0,
                  "no window titled \"BD01FFBSAPFTB\" in {place}: the companion is not running here (FZPO returns 4294901775)",
                  false},
        // What a companion killed outright leaves behind.
        CheckCase{"LeftOver", false, 4096, 3,
                  "no window titled \"BD01FFBSAPFTB\" answers, but the block {block} is still there: a companion stopped "
                  "without cleaning up (FZPO returns 4294901775)",
                  false},
        CheckCase{"NoBlock", true, -1, 0, "the window is there but no block {block} exists (Error QL001)", false},
        CheckCase{"Unmappable", true, 0, 0, "the block cannot be mapped for writing (Error QL002)", false},
        CheckCase{"Full", true, 4096, 25,
                  "the block is full: the client count 25 names a slot past its 25 slots (Error QL003)", false},
        CheckCase{"NegativeCount", true, 4096, -3,
                  "the block is full: the client count -3 names a slot past its 25 slots (Error QL003)", false},
        CheckCase{"Ready", true, 4096, 24, "status 0 (Ql(37)=0, Tsig=0)", true}),
    [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// A companion's objects in a process of their own, until it is killed.
int idle_companion(int, char**) {
  // The block is made before the window, so a test that sees the window can already open the
  // block.
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4));
  cs::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) return 1;
  *pr::client_count(block.base()) = 3;
  // Never returns, so the destructors do not run and a kill leaves both objects behind.
  for (;;) pf::sleep_ms(1000);
}
// Registers the role during static initialization, before main looks up its first argument. The
// same executable started with this flag then acts as the companion and runs no tests.
const bool idle_registered = quillarn::test::add_role("--child-idle-companion", idle_companion);

// Waits for the window to appear or to vanish, up to 1500 looks 20 ms apart, so at least 30
// seconds before it gives up. Each window found is released again, so polling does not pile up
// references.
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
    // While the first companion lives, a second one must be turned away even though it asks with
    // the same flag that allows the takeover below.
    cs::CompanionBlock second(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.start(), cs::BlockStart::running) << second.note();
  }
  dead.kill();
  // The end of the process and the loss of its window need not be seen at once, so the takeover is
  // not tried before the window is gone.
  ASSERT_TRUE(window_is(false));
  EXPECT_TRUE(cs::block_left_over(pr::kRendezvousName));

  const bool windows = cs::named_objects_place() == "this session's named objects";
  if (windows) {
    // An existing mapping cannot grow, and one made for 4 clients is too small for 200, so taking
    // it over must fail with a reason.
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
    // The host's view was mapped before the kill. Seeing 77 through it shows that the new
    // companion writes to the memory the host still reads.
    EXPECT_EQ(pr::read_word(*pr::status_word(host_view)), 77);
  } else {
    EXPECT_EQ(next.start(), cs::BlockStart::replaced);
    // The dead companion had set the count to 3, so 0 shows that its memory was not reused.
    EXPECT_EQ(*pr::client_count(next.base()), 0) << "a new block";
    EXPECT_EQ(quillarn::test::writable_view_bytes(pr::kRendezvousName), pr::block_bytes(4));
  }
  cs::CompanionWindow window(pr::kRendezvousName);
  EXPECT_TRUE(window.ok()) << "the dead companion's window is replaced too";
  EXPECT_FALSE(cs::block_left_over(pr::kRendezvousName));
  // The host's view is kept until here because on Windows it is what keeps the old mapping alive
  // through the takeover.
  pf::unmap_view_of_file(host_view);
  pf::close_handle(host);
}

// A companion makes its block a moment before its window: a block found in
// that moment belongs to one starting, not to one that died, and is not taken
// over; the one that finds it names the process it belongs to.
TEST(LeftOver, ABlockWhoseWindowIsComingIsNotTakenOver) {
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionBlock starting(pr::kRendezvousName, pr::block_bytes(4));
  ASSERT_TRUE(starting.ok()) << starting.note();
  std::unique_ptr<cs::CompanionWindow> window;
  // The window comes 300 ms late from another thread, while this thread is already trying to start
  // the second companion on the same name.
  std::thread later([&] {
    pf::sleep_ms(300);
    window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  });
  {
    cs::CompanionBlock second(pr::kRendezvousName, pr::block_bytes(4), true);
    // Joined before any check, so the thread no longer writes to window when it is read, and a
    // failed assertion cannot leave the test with a running thread.
    later.join();
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.start(), cs::BlockStart::running) << second.note();
    EXPECT_NE(second.note().find("another companion (process "), std::string::npos) << second.note();
  }
  ASSERT_TRUE(window && window->ok()) << (window ? window->note() : "");
  // Writes through the starting companion's own view and reads through a fresh mapping opened by
  // name. The value would not arrive if the second companion had replaced the block.
  pr::write_word(*pr::client_count(starting.base()), 5);
  const pf::Handle h = pf::open_file_mapping(pr::kRendezvousName);
  std::size_t bytes = 0;
  void* view = h != 0 ? pf::map_view_of_file(h, &bytes) : nullptr;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(pr::read_word(*pr::client_count(view)), 5) << "the starting companion's block is still the one named";
  pf::unmap_view_of_file(view);
  pf::close_handle(h);
}

// The companion serves every slot of the view a host maps, so no host is told
// "verified" and then left without answers.
TEST(ServedSlots, AreTheSlotsAHostsViewHolds) {
  quillarn::test::IsolatedNamespace ns;
  // 25 and 26 lie on either side of a 4096-byte page: 20 + 25 * 160 = 4020 fits, while 26 slots
  // need 4180.
  for (std::size_t clients : {1u, 2u, 25u, 26u, 100u}) {
    cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(clients));
    ASSERT_TRUE(block.ok());
    // The view may be rounded up to whole pages and hold more slots than asked for, so the
    // capacity is at least the number of clients.
    EXPECT_GE(pr::slot_capacity(block.view_bytes()), clients);
    // Compares the companion's view with the one a host gets. If the host's held more slots, a
    // host could take one that the companion never looks at.
    EXPECT_EQ(pr::slot_capacity(block.view_bytes()),
              pr::slot_capacity(quillarn::test::writable_view_bytes(pr::kRendezvousName)))
        << clients;
  }
}

// A scenario file that cannot be read says why, never "line 0".
TEST(ScenarioFile, SaysWhyItCannotBeOpened) {
  quillarn::test::IsolatedNamespace ns;
  // The namespace may have no directory of its own, in which case the current one is used.
  const std::string dir = ns.dir().empty() ? std::string(".") : ns.dir();
  const qt::ParseResult missing = qt::load_scenario(dir + "/missing.txt");
  EXPECT_EQ(missing.error, dir + "/missing.txt: cannot be opened: no such file");
  // The path exists here, so "no such file" would mislead; a directory has its own message.
  const qt::ParseResult directory = qt::load_scenario(dir);
  EXPECT_EQ(directory.error, dir + ": is a directory, not a scenario file");
}

// A file is read through the same limit as a stream, past the reader's own buffer.
TEST(ScenarioFile, RefusesAnEndlessLineWithItsNumber) {
  quillarn::test::IsolatedNamespace ns;
  const std::string path = (ns.dir().empty() ? std::string(".") : ns.dir()) + "/endless.txt";
  {
    // Binary mode keeps each newline a single byte on every platform.
    std::ofstream f(path, std::ios::binary);
    // 20000 lines of 7 bytes are 140000 bytes, so the long line begins well into the file and its
    // number, 20001, has to be counted across many reads.
    for (int i = 0; i < 20000; ++i) f << "wait 1\n";
    // About a megabyte of digits on one line, far past the limit, so the reader must refuse it by
    // length before it looks at the values.
    f << "group 1 " << std::string(1 << 20, '7') << "\n";
  }
  const qt::ParseResult r = qt::load_scenario(path);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, path + ":20001: the line is longer than 16384 bytes: refused");
  // Removed by hand, since the file may lie in the current directory and not in one that belongs
  // to the namespace.
  std::remove(path.c_str());
}

} // namespace
