// The shared command-line parser and the quoting of what a user typed, with the
// options of a made-up tool.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.h"
#include "common/text.h"

namespace {

namespace qt = quillarn::tools;

// The shared command-line parser, with the options of a made-up tool.
struct CliCase {
  // Holds only what follows the program name; parse() puts "tool" in front as argv[0].
  std::vector<std::string> args;
  int exit;               // -1: parsing goes on
  const char* message;    // standard error, whole
  const char* out;        // standard output, whole
};

// GoogleTest finds this through argument-dependent lookup, so a failing case is reported by its
// command line instead of the struct's raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << " ";
}

// The options of a made-up tool.
struct CliFixture {
  // These values stand when an option is absent, and 500 also when --watch comes without a number.
  std::int64_t count = 7, every = 500;
  bool quiet = false, watch = false, stop = false;
  std::string file;
  std::vector<std::string> rest;
  qt::cli::Parser p{"tool", "usage: tool [options]\n"};
  CliFixture() {
    // Both bounds are inclusive: --count accepts 100 and refuses 101.
    p.number("--count", 1, 100, count).optional_number("--watch", 10, 1000, every, watch).text("--file", file);
    // --stop is registered twice: as a flag that sets the bool, and as a mode that tolerates only
    // --quiet beside it. So "--stop --count 3" fails although 3 is in range. At most two
    // positional arguments fit in rest.
    p.flag("--quiet", quiet).flag("--stop", stop).mode("--stop", {"--quiet"}).arguments(rest, 2);
  }
  // Takes its own copy because argv needs writable characters. The program name must go in before
  // the pointers are gathered, since inserting moves the strings. The pointers die with this call.
  std::optional<int> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return p.parse(static_cast<int>(argv.size()), argv.data());
  }
};

class CliParser : public testing::TestWithParam<CliCase> {};

TEST_P(CliParser, OneLineNamesWhatIsWrong) {
  const CliCase& c = GetParam();
  CliFixture f;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::optional<int> exit = f.parse(c.args);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // An empty optional means parsing goes on and becomes -1, which keeps it apart from exit code 0
  // after --help.
  EXPECT_EQ(exit.value_or(-1), c.exit);
  EXPECT_EQ(err, c.message);
  EXPECT_EQ(out, c.out);
}

// The table checks exit codes and output; this checks what reaches the variables.
TEST(CliParserValues, LandWhereTheyBelong) {
  CliFixture f;
  // --watch is followed by another option, so it takes no number. "-3" counts as positional, and
  // "--" ends the options without being stored, so "-x" lands in rest too.
  ASSERT_FALSE(f.parse({"--count=5", "--watch", "--file", "a b", "-3", "--", "-x"}));
  EXPECT_EQ(f.count, 5);
  EXPECT_TRUE(f.watch);
  EXPECT_EQ(f.every, 500) << "--watch without a number keeps the default";
  EXPECT_EQ(f.file, "a b");
  EXPECT_EQ(f.rest, (std::vector<std::string>{"-3", "-x"}));
  EXPECT_TRUE(f.p.given("--file"));
  EXPECT_FALSE(f.p.given("--quiet"));
  CliFixture g;
  ASSERT_FALSE(g.parse({"--watch", "20", "--count", "100"}));
  EXPECT_EQ(g.every, 20);
  EXPECT_EQ(g.count, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliParser,
    testing::Values(
        CliCase{{"--help"}, 0, "", "usage: tool [options]\n"},
        CliCase{{"--count", "abc", "--help"}, 0, "", "usage: tool [options]\n"},
        CliCase{{"--version"}, 0, "", "tool " QUILLARN_EXPECT_VERSION "\n"},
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
  // The explicit length 6 carries the string past its embedded NUL; built from the literal alone
  // it would stop after "a".
  EXPECT_EQ(qt::quote(std::string("a\0b\tc\x7f", 6)), "'a?b?c?'");
  EXPECT_EQ(qt::quote("caf\xc3\xa9"), "'caf\xc3\xa9'");       // é stays
  // The literal is split because a hex escape would otherwise swallow the digits 31. The two-byte
  // character gives two marks, one per byte.
  EXPECT_EQ(qt::quote("\xc2\x9b" "31m"), "'??31m'");           // C1 CSI does not
  EXPECT_EQ(qt::quote("\xc0\x80\xff\xe2\x82"), "'?????" "'");     // overlong, invalid, cut short
  // The dots appear only when something was cut: six characters against a limit of 3 are, exactly
  // three are not.
  EXPECT_EQ(qt::quote("abcdef", 3), "'abc...'");
  EXPECT_EQ(qt::quote("abc", 3), "'abc'");
}

} // namespace
