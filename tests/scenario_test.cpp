// The emulator's scenario format: what parses, what is refused with its file, line
// and fault, and what is said at start without refusing it.
#include <fstream>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/scenario.h"
#include "harness.h"

namespace {

namespace qt = quillarn::tools;

// The text goes in as a std::string, so its length travels with it and a NUL in the middle
// survives; the row with "st\0p" needs that. The fixed name "s.txt" is the prefix that the
// expected messages in both tables start with.
qt::ParseResult parse(const std::string& text) {
  std::istringstream in(text);
  return qt::parse_scenario(in, "s.txt");
}

// The text is a std::string because some rows are built from kLongestLine and one holds a NUL
// byte; a plain char pointer would cut that one short. The error is the whole message, matched
// exactly, so rewording a message in the parser means changing its row here.
struct BadScenario {
  std::string text;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. It prints the expected error, not the text, because the text can hold escape bytes, a
// NUL or more than 16 KB of filler.
void PrintTo(const BadScenario& c, std::ostream* os) { *os << c.error; }

class ScenarioErrors : public testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, NameTheFileLineAndFault) {
  const qt::ParseResult r = parse(GetParam().text);
  // A non-fatal check, so a row that is wrongly accepted still goes on to show what error, if any,
  // came back.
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
        // Overlong forms (of '/' and NUL), a UTF-16 surrogate, past U+10FFFF:
        // each byte shown as '?'; well-formed UTF-8 as it is.
        BadScenario{"\xE0\x80\xAF\xF0\x80\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80 1\n",
                    "s.txt:1: unknown step '?????????????\?'"},
        BadScenario{"\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80 1\n", "s.txt:1: unknown step '\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80'"},
        BadScenario{"info 1 2\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
                    "s.txt:2: unknown step 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
        // One endless line is refused at the limit, ended or not, whatever it holds.
        BadScenario{"wait 1\n\nwait " + std::string(qt::kLongestLine, '1') + "\nwait 2\n",
                    "s.txt:3: the line is longer than 16384 bytes: refused"},
        BadScenario{"# " + std::string(qt::kLongestLine, 'x'), "s.txt:1: the line is longer than 16384 bytes: refused"},
        // One byte past the limit, which the reader's buffer still holds whole.
        BadScenario{"wait 1\n# " + std::string(qt::kLongestLine - 1, 'x') + "\nwait 2\n",
                    "s.txt:2: the line is longer than 16384 bytes: refused"}));

// A line just at the limit is an ordinary line, with or without its newline.
TEST(Scenario, LinesUpToTheLimitParse) {
  // "wait 3 #" is 8 bytes, so the padding of kLongestLine - 8 brings the line to exactly the
  // limit: 8 + 16376 = 16384. The padding comes after the #, so the line still yields just one
  // wait step.
  const std::string comment = "wait 3 #" + std::string(qt::kLongestLine - 8, ' ');
  // The long line comes first, last without a newline, before a CRLF, and after a byte-order mark.
  // In the CRLF texts the carriage return would be byte 16385, so they parse only if it is not
  // counted towards the limit either.
  for (const std::string& text : {comment + "\nwait 4\n", "wait 4\n" + comment, comment + "\r\nwait 4",
                                  "\xEF\xBB\xBF" + comment + "\r\nwait 4"}) { // the byte-order mark is not the line's
    const qt::ParseResult r = parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    // One step from the long line and one from "wait 4": a long line that was dropped or split
    // would change the count.
    EXPECT_EQ(r.scenario.any.size(), 2u);
  }
}

TEST(Scenario, SectionsAndCommentsParse) {
  // The group stands before any "client" line, so it belongs to the steps for every client without
  // a section, just as if it were under "client *".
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
  // The values hold I1 to I4, then D1 and D2, without the group number, which has its own field.
  // The last two stay as whole hundredths: 150 means 1.50 and -275 means -2.75.
  EXPECT_EQ(std::vector<int>(g.values, g.values + 6), (std::vector<int>{1, -2, 3, -4, 150, -275}));
  // Compares addresses, not contents: a client without a section gets the shared list itself, by
  // reference, so the result lives only as long as the scenario.
  EXPECT_EQ(&r.scenario.steps_for(1), &r.scenario.any);
  // The repeat is stored as a step like the others, so info, wait and repeat make three.
  ASSERT_EQ(r.scenario.steps_for(3).size(), 3u);
  EXPECT_EQ(r.scenario.steps_for(3)[0].values[1], 8);
}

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
  // Only "taken" counts here, since expected params are kept apart from the steps.
  ASSERT_EQ(r.scenario.any.size(), 1u);
  EXPECT_EQ(r.scenario.any[0].kind, qt::Step::Kind::taken);
  ASSERT_NE(r.scenario.expected_params(1), nullptr) << "no section of its own: client *'s";
  // Both ends of the 32-bit range are accepted; the error table refuses 2147483648, one past the
  // top.
  EXPECT_EQ(*r.scenario.expected_params(1), (qt::Params{INT32_MIN, 2, 3, 4, 5, 6, 7, 8, 9, INT32_MAX}));
  ASSERT_NE(r.scenario.expected_params(2), nullptr);
  EXPECT_EQ(*r.scenario.expected_params(2), (qt::Params{0, 0, 0, 0, 0, 0, 0, 0, 0, -1}));
  // A section replaces the shared steps even when it has none of its own: client 2 does not fall
  // back to the "taken" under "client *".
  EXPECT_TRUE(r.scenario.steps_for(2).empty());
  EXPECT_EQ(r.scenario.expected_params(3), nullptr) << "a section without expect params expects nothing";
  EXPECT_EQ(parse("wait 1\n").scenario.expected_params(1), nullptr);
}


TEST(Scenario, NotepadFileParses) {
  // The byte-order mark is a literal of its own because a hex escape takes in every hex digit that
  // follows, and the c of "client" would be read as part of \xBF.
  const qt::ParseResult r = parse("\xEF\xBB\xBF" "client 2\r\n  group 1 1 2 3 4 150 -275\r\n  wait 10\r\n  repeat\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.scenario.steps_for(2).size(), 3u);
  // D2 is the last value on a CRLF line, so this also shows that the carriage return does not
  // stick to the number.
  EXPECT_EQ(r.scenario.steps_for(2)[0].values[5], -275);
  // Maps a client number to the line of its header, the line that warnings and the
  // duplicate-section error name.
  EXPECT_EQ(r.scenario.section_lines.at(2), 1u);
}

struct WarnCase {
  const char* text;
  // Both ends are inclusive, so 2 and 2 is a single client. A first above last, such as 3 and 2,
  // means that no client can attach.
  std::int64_t first, last; // clients the companion serves
  std::vector<std::string> warnings;
};

// Prints the text because the list of warnings may be empty and would not tell the rows apart.
void PrintTo(const WarnCase& c, std::ostream* os) { *os << c.text; }

class ScenarioWarnings : public testing::TestWithParam<WarnCase> {};

TEST_P(ScenarioWarnings, SayWhatCanNeverHappen) {
  const qt::ParseResult r = parse(GetParam().text);
  ASSERT_TRUE(r.ok) << r.error;
  // The whole list is compared, so a missing, extra or reordered warning fails the row.
  EXPECT_EQ(qt::scenario_warnings(r.scenario, "s.txt", GetParam().first, GetParam().last), GetParam().warnings);
}

// With clients 1 to 2 served, a lone "client 3" without steps gives only the "no steps" warning,
// not also one that it never attaches. The first row expects silence although client 2 has no
// section and there are no shared steps to answer it.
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

TEST(ScenarioFile, SaysWhyItCannotBeOpened) {
  quillarn::test::IsolatedNamespace ns;
  const std::string dir = ns.dir().empty() ? std::string(".") : ns.dir();
  // Neither message in this test has a line number, as the failure comes before any line is read.
  const qt::ParseResult missing = qt::load_scenario(dir + "/missing.txt");
  EXPECT_EQ(missing.error, dir + "/missing.txt: cannot be opened: no such file");
  const qt::ParseResult directory = qt::load_scenario(dir);
  EXPECT_EQ(directory.error, dir + ": is a directory, not a scenario file");
}

// A file is read through the same limit as a stream, past the reader's own buffer.
TEST(ScenarioFile, RefusesAnEndlessLineWithItsNumber) {
  quillarn::test::IsolatedNamespace ns;
  const std::string path = (ns.dir().empty() ? std::string(".") : ns.dir()) + "/endless.txt";
  {
    // The inner block closes the stream, so everything is flushed before load_scenario opens the
    // file. Binary mode keeps each newline a single byte on every platform.
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) f << "wait 1\n";
    // 1 << 20 digits is 64 times the limit of 16384 bytes.
    f << "group 1 " << std::string(1 << 20, '7') << "\n";
  }
  const qt::ParseResult r = qt::load_scenario(path);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, path + ":20001: the line is longer than 16384 bytes: refused");
  std::remove(path.c_str());
}

} // namespace
