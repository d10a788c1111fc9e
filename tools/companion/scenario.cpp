#include "companion/scenario.h"

#include <sstream>

#include "common/text.h"

namespace quillarn::tools {

const std::vector<Step>& Scenario::steps_for(std::int64_t client) const {
  const auto it = clients.find(client);
  return it == clients.end() ? any : it->second;
}

const Params* Scenario::expected_params(std::int64_t client) const {
  if (clients.count(client) == 0) return any_expects ? &any_params : nullptr;
  const auto it = client_params.find(client);
  return it == client_params.end() ? nullptr : &it->second;
}

namespace {

constexpr std::int64_t kMaxGroup = 0x0FFFFFFF; // 8·G + 7 must fit a block word
constexpr std::int64_t kMaxWaitMs = 3600000;

struct Keyword {
  const char* name;
  Step::Kind kind;
  std::size_t count;       // values after the keyword
  const char* usage;
};

constexpr Keyword kKeywords[] = {
    {"group", Step::Kind::group, 7, "group G I1 I2 I3 I4 D1 D2"},
    {"info", Step::Kind::info, 2, "info A B"},
    {"low", Step::Kind::low, 1, "low L"},
    {"status", Step::Kind::status, 1, "status S"},
    {"wait", Step::Kind::wait, 1, "wait MS"},
    {"taken", Step::Kind::taken, 0, "taken"},
    {"stop", Step::Kind::stop, 0, "stop"},
    {"repeat", Step::Kind::repeat, 0, "repeat"},
};

constexpr char kExpectUsage[] = "expect params P1 P2 P3 P4 P5 P6 P7 P8 P9 P10";

struct Section {
  std::vector<Step>* steps;
  std::size_t line;
  std::int64_t client = 0;  // 0: "client *"
  bool expects = false;     // has its "expect params"
  bool ended = false;       // by stop or repeat
  bool paces = false;       // holds a group or a wait
};

} // namespace

ParseResult parse_scenario(std::istream& in, const std::string& file_name) {
  ParseResult r;
  Scenario& sc = r.scenario;
  std::map<std::int64_t, std::size_t> section_lines;
  bool any_named = false;
  Section current{&sc.any, 0};
  std::string line;
  std::size_t number = 0;
  auto fail = [&](const std::string& what) {
    r.ok = false;
    r.error = file_name + ":" + std::to_string(number) + ": " + what;
    return r;
  };

  while (std::getline(in, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;

    if (w[0] == "client") {
      if (w.size() != 2) return fail("expected \"client N\" or \"client *\"");
      std::int64_t n = 0;
      if (w[1] == "*") {
        if (any_named || !sc.any.empty() || sc.any_expects)
          return fail("\"client *\" comes once, before any steps of its own");
        any_named = true;
        current = Section{&sc.any, number};
        continue;
      }
      if (!parse_int(w[1], 1, INT32_MAX, n)) return fail("client number must be 1 to 2147483647, not \"" + w[1] + "\"");
      if (const auto seen = section_lines.find(n); seen != section_lines.end())
        return fail("client " + w[1] + " already has a section at line " + std::to_string(seen->second));
      section_lines[n] = number;
      current = Section{&sc.clients[n], number, n};
      continue;
    }

    if (w[0] == "expect") {
      Params params{};
      if (w.size() != 2 + params.size() || w[1] != "params")
        return fail(std::string("\"expect\" takes the word params and 10 values: ") + kExpectUsage);
      if (current.expects || !current.steps->empty())
        return fail("\"expect params\" comes once in a section, before its steps");
      for (std::size_t i = 0; i < params.size(); ++i) {
        std::int64_t v = 0;
        if (!parse_int(w[2 + i], INT32_MIN, INT32_MAX, v))
          return fail("\"" + w[2 + i] + "\" is not a 32-bit integer (" + kExpectUsage + ")");
        params[i] = static_cast<std::int32_t>(v);
      }
      current.expects = true;
      if (current.client == 0) {
        sc.any_expects = true;
        sc.any_params = params;
      } else {
        sc.client_params[current.client] = params;
      }
      continue;
    }

    const Keyword* kw = nullptr;
    for (const Keyword& k : kKeywords)
      if (w[0] == k.name) kw = &k;
    if (kw == nullptr) return fail("unknown step \"" + w[0] + "\"");
    if (w.size() - 1 != kw->count)
      return fail("\"" + w[0] + "\" takes " + std::to_string(kw->count) + " value(s): " + kw->usage);
    if (current.ended) return fail("nothing can follow stop or repeat in a section");

    Step step{kw->kind};
    std::int64_t v = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::int64_t lo = INT32_MIN, hi = INT32_MAX;
      const char* what = "a 32-bit integer";
      if (kw->kind == Step::Kind::group && i == 1) lo = 1, hi = kMaxGroup, what = "a group 1 to 268435455";
      if (kw->kind == Step::Kind::low) lo = 0, hi = 7, what = "0 to 7";
      if (kw->kind == Step::Kind::wait) lo = 0, hi = kMaxWaitMs, what = "0 to 3600000 milliseconds";
      if (!parse_int(w[i], lo, hi, v)) return fail("\"" + w[i] + "\" is not " + what + " (" + kw->usage + ")");
      if (kw->kind == Step::Kind::group && i == 1) {
        step.group = static_cast<std::int32_t>(v);
      } else {
        step.values[kw->kind == Step::Kind::group ? i - 2 : i - 1] = static_cast<std::int32_t>(v);
      }
    }
    if (kw->kind == Step::Kind::group || kw->kind == Step::Kind::wait) current.paces = true;
    if (kw->kind == Step::Kind::repeat && !current.paces) return fail("repeat needs a group or a wait before it");
    if (kw->kind == Step::Kind::stop || kw->kind == Step::Kind::repeat) current.ended = true;
    current.steps->push_back(step);
  }
  if (in.bad()) return fail("cannot be read");
  r.ok = true;
  return r;
}

} // namespace quillarn::tools
