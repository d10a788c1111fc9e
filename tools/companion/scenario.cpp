/*
 * Turns scenario text into step lists per client and looks up which list a client follows.
 * load_scenario opens the file and hands parse_scenario a stream; that cuts it into lines and
 * words, and ScenarioParser checks them one line at a time and stores the result through the
 * section currently open. The first wrong line ends the parse, and its number goes into the error.
 * scenario_warnings runs afterwards on a parsed scenario and reports sections that are valid but
 * have no effect.
 */
#include "companion/scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <sys/stat.h>

#include "common/text.h"

namespace quillarn::tools {

// A client with a section of its own gets that list even when it is empty; there is no falling
// back to "client *". The reference points into this Scenario and lives no longer than it.
const std::vector<Step>& Scenario::steps_for(std::int64_t client) const {
  const auto it = clients.find(client);
  return it == clients.end() ? any : it->second;
}

const Params* Scenario::expected_params(std::int64_t client) const {
  // Key 0 is "client *", which no numbered section can collide with, as those start at 1. A client
  // whose own section has no expect line gets null, not the parameters of "client *".
  const auto it = client_params.find(clients.count(client) != 0 ? client : 0);
  return it == client_params.end() ? nullptr : &it->second;
}

namespace {

// 268435455 times 8 plus 7 is 2147483647, the largest signed 32-bit value. The error text in
// step() spells this limit out, so the two change together.
constexpr std::int64_t kMaxGroup = 0x0FFFFFFF; // 8·G + 7 must fit a block word
constexpr std::int64_t kMaxWaitMs = 3600000;

struct Keyword {
  const char* name;
  Step::Kind kind;
  std::size_t count;       // values after the keyword
  const char* usage;
};

// Searched by name, so the order is free. The count is exact: group's 7 are the group number and
// six values that go into Step::values.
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
  // Points into the Scenario being filled. Inserting into a std::map does not move its other
  // entries, so later sections leave this pointer valid.
  std::vector<Step>* steps;
  std::size_t line;
  std::int64_t client = 0;  // 0: "client *"
  bool ended = false;       // by stop or repeat
  bool paces = false;       // holds a group or a wait of more than 0 ms
};

// "1.50" where hundredths were meant: what to write instead, if it says.
std::string hundredths_hint(const std::string& t) {
  // For "-1.5" the sign is set aside, whole is "1" and frac "5", and the result is -150. Taking
  // the sign from the text keeps it for "-0.50", where the whole part is zero and could not carry
  // it.
  const std::size_t dot = t.find('.');
  if (dot == std::string::npos) return {};
  const bool negative = !t.empty() && t[0] == '-';
  std::string whole = t.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)), frac = t.substr(dot + 1);
  if (whole.empty()) whole = "0";
  std::int64_t w = 0, f = 0;
  if (frac.empty() || frac.size() > 2 || !parse_int(whole, 0, 21474836, w) || !parse_int(frac, 0, 99, f))
    return "; decimals are given in whole hundredths (150 for 1.50)";
  // A single digit means tenths: the 5 of "1.5" is 50 hundredths.
  if (frac.size() == 1) f *= 10;
  const std::int64_t v = (negative ? -1 : 1) * (w * 100 + f);
  return "; decimals are given in hundredths: write " + std::to_string(v) + " for " + t;
}

// What one scenario file's lines build up; each line's handler returns what is
// wrong with the line, or nothing.
class ScenarioParser {
 public:
  explicit ScenarioParser(Scenario& sc) : sc_(sc) {}
  // Needs at least one word; parse_scenario skips blank and comment-only lines before calling.
  std::string line(std::size_t number, const std::vector<std::string>& w) {
    if (w[0] == "client") return client(number, w);
    if (w[0] == "expect") return expect(w);
    return step(w);
  }

 private:
  std::string client(std::size_t number, const std::vector<std::string>& w) {
    if (w.size() != 2) return "expected \"client N\" or \"client *\"";
    std::int64_t n = 0;
    if (w[1] == "*") {
      // Steps or an expect line before any header already went into this section, so a later
      // "client *" would be a second start. The flag also catches a repeated header whose first
      // section stayed empty.
      if (any_named_ || !sc_.any.empty() || sc_.client_params.count(0) != 0)
        return "\"client *\" comes once, before any steps of its own";
      any_named_ = true;
      current_ = Section{&sc_.any, number};
      return {};
    }
    if (!parse_int(w[1], 1, INT32_MAX, n)) return "client number must be 1 to 2147483647, not " + quote(w[1]);
    if (const auto seen = sc_.section_lines.find(n); seen != sc_.section_lines.end())
      return "client " + w[1] + " already has a section at line " + std::to_string(seen->second);
    sc_.section_lines[n] = number;
    // Indexing creates the empty list at once, so a section without steps still counts as the
    // client's own and keeps it from following "client *".
    current_ = Section{&sc_.clients[n], number, n};
    return {};
  }

  std::string expect(const std::vector<std::string>& w) {
    Params params{};
    if (w.size() != 2 + params.size() || w[1] != "params")
      return std::string("\"expect\" takes the word params and 10 values: ") + kExpectUsage;
    if (sc_.client_params.count(current_.client) != 0 || !current_.steps->empty())
      return "\"expect params\" comes once in a section, before its steps";
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::int64_t v = 0;
      if (!parse_int(w[2 + i], INT32_MIN, INT32_MAX, v))
        return quote(w[2 + i]) + " is not a 32-bit integer (" + kExpectUsage + ")";
      params[i] = static_cast<std::int32_t>(v);
    }
    // Stored only after all ten values have parsed, under key 0 for "client *" and for lines
    // before any header.
    sc_.client_params[current_.client] = params;
    return {};
  }

  std::string step(const std::vector<std::string>& w) {
    const Keyword* kw = nullptr;
    for (const Keyword& k : kKeywords)
      if (w[0] == k.name) kw = &k;
    if (kw == nullptr) return "unknown step " + quote(w[0]);
    if (w.size() - 1 != kw->count) return quote(w[0]) + " takes " + std::to_string(kw->count) + " value(s): " + kw->usage;
    if (current_.ended) return "nothing can follow stop or repeat in a section";

    Step step{kw->kind};
    std::int64_t v = 0;
    // Word 0 is the keyword. For a group, word 1 is the group number, words 2 to 5 land in
    // values[0..3] and words 6 and 7, the decimals, in values[4..5]; for other steps word 1 lands
    // in values[0].
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::int64_t lo = INT32_MIN, hi = INT32_MAX;
      const char* what = "a 32-bit integer";
      if (kw->kind == Step::Kind::group && i == 1) lo = 1, hi = kMaxGroup, what = "a group 1 to 268435455";
      if (kw->kind == Step::Kind::low) lo = 0, hi = 7, what = "0 to 7";
      if (kw->kind == Step::Kind::wait) lo = 0, hi = kMaxWaitMs, what = "0 to 3600000 milliseconds";
      if (!parse_int(w[i], lo, hi, v)) {
        const bool decimal = kw->kind == Step::Kind::group && i >= 6;
        return quote(w[i]) + " is not " + what + " (" + kw->usage + ")" + (decimal ? hundredths_hint(w[i]) : "");
      }
      if (kw->kind == Step::Kind::group && i == 1) {
        step.group = static_cast<std::int32_t>(v);
      } else {
        step.values[kw->kind == Step::Kind::group ? i - 2 : i - 1] = static_cast<std::int32_t>(v);
      }
    }
    // Must come before the repeat check. "wait 0" does not count as a pause, and neither do info,
    // low, status or taken.
    if (kw->kind == Step::Kind::group || (kw->kind == Step::Kind::wait && step.values[0] > 0)) current_.paces = true;
    if (kw->kind == Step::Kind::repeat && !current_.paces)
      return "repeat would loop without pause: the section needs a wait of more than 0 ms or a group before it";
    // The stop or repeat itself is still appended below; only later lines are refused.
    if (kw->kind == Step::Kind::stop || kw->kind == Step::Kind::repeat) current_.ended = true;
    current_.steps->push_back(step);
    return {};
  }

  Scenario& sc_;
  bool any_named_ = false;
  // Before any header, steps belong to "client *", so the section starts out open on that list.
  Section current_{&sc_.any, 0};
};

// The words of a line, its comment aside.
std::vector<std::string> words_of(std::string line) {
  // A '#' inside a word cuts it too: "wait 5#x" reads as "wait 5".
  if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string t; words >> t;) w.push_back(t);
  return w;
}

} // namespace

ParseResult parse_scenario(std::istream& in, const std::string& file_name) {
  ParseResult r;
  ScenarioParser parser(r.scenario);
  std::string line;
  std::vector<char> buffer(kLongestLine + 5); // room for a byte-order mark, and a CR before the newline
  std::size_t number = 0;
  // Returns a copy of the result that may still hold the steps read so far, so callers must look
  // at ok before using the scenario.
  auto fail = [&](const std::string& what) {
    r.ok = false;
    r.error = file_name + ":" + std::to_string(number) + ": " + what;
    return r;
  };

  // Line by line through a fixed buffer: memory holds the steps kept, never the
  // file, and one endless line is refused once it passes the limit.
  for (;;) {
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // An empty line still counts its newline in gcount, so zero bytes with both fail and eof set
    // means that nothing is left. A last line without a newline is handled first, and the next
    // turn ends here.
    if (in.bad() || (in.fail() && got == 0 && in.eof())) break;
    ++number;
    const bool whole = !in.fail();
    // gcount includes the newline: "stop" and its newline give 5, of which 4 are kept. At the end
    // of the file there was no newline to drop.
    line.assign(buffer.data(), whole && !in.eof() ? got - 1 : got); // less the newline taken
    // Notepad starts a UTF-8 file with a byte-order mark and ends lines with CR LF.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!whole || line.size() > kLongestLine) // a line cut off by the buffer is longer than that
      return fail("the line is longer than " + std::to_string(kLongestLine) + " bytes: refused");
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    if (const std::string wrong = parser.line(number, w); !wrong.empty()) return fail(wrong);
  }
  if (in.bad()) {
    r.error = file_name + ": cannot be read";
    return r;
  }
  r.ok = true;
  return r;
}

namespace {

// An open file read through a buffer of its own, so parsing streams it.
class FileReader : public std::streambuf {
 public:
  explicit FileReader(std::FILE* f) : f_(f) {}

 private:
  int_type underflow() override {
    const std::size_t n = std::fread(buffer_, 1, sizeof buffer_, f_);
    // A failed read looks like a normal end to the parser; load_scenario tells them apart with
    // ferror.
    if (n == 0) return traits_type::eof(); // the end, or an error the caller reads from f
    setg(buffer_, buffer_, buffer_ + n);
    // Converted through the traits so that a 0xFF byte is not taken for end of file.
    return traits_type::to_int_type(buffer_[0]);
  }
  std::FILE* f_;
  char buffer_[65536];
};

} // namespace

ParseResult load_scenario(const std::string& path) {
  ParseResult r;
  const std::string shown = printable(path, 200);
  struct stat st {};
  // Asked first because on some systems fopen opens a directory and only reading it fails.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    r.error = shown + ": is a directory, not a scenario file";
    return r;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Saved before the strings are built, since allocation may change errno.
    const int e = errno;
    r.error = shown + ": cannot be opened: " +
              (e == ENOENT ? std::string("no such file") : e == EACCES ? std::string("permission denied") : std::strerror(e));
    return r;
  }
  FileReader reader(f);
  std::istream in(&reader);
  r = parse_scenario(in, shown);
  // The steps before a read error may have parsed well, so the stream's own error flag overrides
  // that result. Both it and errno are taken before fclose.
  const bool failed = std::ferror(f) != 0;
  const int e = errno;
  std::fclose(f);
  if (failed) {
    r.ok = false;
    r.error = shown + ": cannot be read: " + std::strerror(e);
  }
  return r;
}

std::vector<std::string> scenario_warnings(const Scenario& sc, const std::string& file_name, std::int64_t first_client,
                                           std::int64_t last_client) {
  std::vector<std::string> out;
  std::size_t steps = sc.any.size();
  for (const auto& [client, list] : sc.clients) steps += list.size();
  // One warning for the whole file replaces those for its empty sections.
  if (steps == 0) {
    out.push_back(file_name + ": warning: no steps: no host gets an answer");
    return out;
  }
  // Only numbered sections are listed here. With 64 slots and a first slot of 5, clients 6 to 64
  // are served, so a section for client 3 is reported; a first slot of 64 gives the range 65 to
  // 64, which is empty.
  for (const auto& [client, line] : sc.section_lines) {
    const std::string where = file_name + ":" + std::to_string(line) + ": warning: client " + std::to_string(client);
    if (client < first_client || client > last_client) {
      out.push_back(where + " never attaches: " +
                    (first_client > last_client ? std::string("no host can attach at all")
                                                : "the companion serves clients " + std::to_string(first_client) + " to " +
                                                      std::to_string(last_client)) +
                    ", so this section never runs");
    } else if (sc.clients.at(client).empty()) {
      out.push_back(where + " has no steps: that client gets no answer");
    }
  }
  return out;
}

} // namespace quillarn::tools
