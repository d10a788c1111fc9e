// --check names the stand-in's ownership and permission refusals.
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "inspect/inspect.h"
#include "platform/companion.h"
#include "protocol/layout.h"

namespace {

namespace pf = quillarn::platform;
namespace pr = quillarn::protocol;

struct Loosened {
  const char* path;  // under the runtime directory; empty: the directory itself
  mode_t mode;
  const char* step;
  const char* verdict;
};

void PrintTo(const Loosened& c, std::ostream* os) { *os << c.step << " " << c.path << " mode " << std::oct << c.mode; }

class CheckRefusals : public testing::TestWithParam<Loosened> {};

TEST_P(CheckRefusals, SayWhatIsWrong) {
  quillarn::test::IsolatedNamespace ns;
  pf::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
  pf::CompanionWindow window(pr::kRendezvousName);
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
}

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
