// Scripted answers for the companion emulator. The format is described for
// users in docs/scenario.md.
//
// One step per line; '#' starts a comment. Steps belong to the client section
// above them; steps before any section belong to "client *".
//
//   client N             steps for client N (slot N-1)
//   client *             steps for every client without a section of its own
//   group G I1 I2 I3 I4 D1 D2
//                        answer group G (1..3; larger values name groups the
//                        host has no room for) with four integers and two
//                        decimals given in hundredths (150 is 1.50); waits
//                        until the host has taken the previous group
//   info A B             info words 1 and 2 sent with the following groups
//   low L                low bits 0..7 added to the following ready values
//   status S             store S into the block's status word
//   wait MS              pause for MS milliseconds (0..3600000)
//   taken                wait until the host has taken the last group sent
//                        (a status step after it then comes after that group)
//   expect params P1 ... P10
//                        the parameters this section's hosts attach with;
//                        once per section, before its steps. A host that
//                        attaches with others is warned about (with --strict:
//                        not answered)
//   stop                 stop answering this client
//   repeat               start this client's steps again
//
// A section that runs out of steps stops answering. Nothing may follow stop or
// repeat in a section, and a repeated section needs a group or a wait of more
// than 0 ms, so no script can spin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "protocol/params.h"

namespace quillarn::tools {

struct Step {
  enum class Kind { group, info, low, status, wait, taken, stop, repeat };
  Kind kind;
  std::int32_t group = 0;          // group
  // group: I1..I4 D1 D2; info: A B; low/status/wait: values[0]
  std::int32_t values[protocol::kGroupIntegers + protocol::kGroupDecimals] = {};
};

using Params = protocol::Params;

struct Scenario {
  std::vector<Step> any;
  std::map<std::int64_t, std::vector<Step>> clients;
  // "expect params" of the sections that have one, by client number (0: "client *").
  std::map<std::int64_t, Params> client_params;
  std::map<std::int64_t, std::size_t> section_lines; // where each client's section starts
  // The steps client n follows.
  const std::vector<Step>& steps_for(std::int64_t client) const;
  // The parameters client n's section expects; null when it expects none.
  const Params* expected_params(std::int64_t client) const;
};

struct ParseResult {
  bool ok = false;
  Scenario scenario;
  std::string error; // "FILE:LINE: what is wrong"
};

// The longest line a scenario may hold, in bytes: far above any step with a
// comment, far below what would strain memory.
inline constexpr std::size_t kLongestLine = 16384;

// Reads the stream line by line; a line longer than kLongestLine is refused
// with its number.
ParseResult parse_scenario(std::istream& in, const std::string& file_name);

// Reads and parses the file; says why it cannot be opened (missing, a
// directory, permission denied) in error.
ParseResult load_scenario(const std::string& path);

// What is allowed but cannot do what the writer meant: sections for clients
// the companion never serves (it serves first_client..last_client), sections
// without steps, a file without steps. "FILE:LINE: warning: ...".
std::vector<std::string> scenario_warnings(const Scenario& sc, const std::string& file_name, std::int64_t first_client,
                                           std::int64_t last_client);

} // namespace quillarn::tools
