#include "common/cli.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "quillarn.h"

namespace quillarn::tools::cli {

namespace {
bool looks_like_number(std::string_view s) {
  const std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}
} // namespace

Parser::Parser(std::string program, std::string usage) : program_(std::move(program)), usage_(std::move(usage)) {}

Parser::Option& Parser::add(const char* name, Kind kind) {
  options_.push_back(Option{name, kind});
  return options_.back();
}

Parser& Parser::flag(const char* name, bool& given) {
  add(name, Kind::flag).given = &given;
  return *this;
}

Parser& Parser::number(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  Option& o = add(name, Kind::number);
  o.lo = lo, o.hi = hi, o.number = &out;
  return *this;
}

Parser& Parser::optional_number(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t& out, bool& given) {
  Option& o = add(name, Kind::optional_number);
  o.lo = lo, o.hi = hi, o.number = &out, o.given = &given;
  return *this;
}

Parser& Parser::text(const char* name, std::string& out) {
  add(name, Kind::text).text = &out;
  return *this;
}

Parser& Parser::arguments(std::vector<std::string>& out, std::size_t max) {
  arguments_ = &out;
  max_arguments_ = max;
  return *this;
}

Parser& Parser::mode(const char* mode, std::initializer_list<const char*> allowed) {
  modes_.push_back(Mode{mode, std::vector<std::string>(allowed.begin(), allowed.end())});
  return *this;
}

const Parser::Option* Parser::find(std::string_view name) const {
  for (const Option& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

bool Parser::given(std::string_view name) const { return std::find(seen_.begin(), seen_.end(), name) != seen_.end(); }

int Parser::usage_error(const std::string& message) const {
  // One line, and where to look next.
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program_.c_str(), message.c_str(), program_.c_str());
  return kUsageError;
}

std::optional<int> Parser::take_value(const Option& o, std::string_view value) {
  if (o.kind == Kind::text) {
    *o.text = std::string(value);
    return std::nullopt;
  }
  std::int64_t v = 0;
  if (!parse_int(value, o.lo, o.hi, v))
    return usage_error(o.name + ": " + quote(value) + " is not a whole number from " + std::to_string(o.lo) + " to " +
                       std::to_string(o.hi));
  *o.number = v;
  if (o.given != nullptr) *o.given = true;
  return std::nullopt;
}

std::optional<int> Parser::parse(int argc, char** argv) {
  // Asking for help or the version wins over everything else on the line.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(usage_.c_str(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("%s %s\n", program_.c_str(), kBuildVersion);
      return 0;
    }
  }

  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool option = !options_done && a.size() > 1 && a[0] == '-' && !looks_like_number(a);
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!option) {
      if (arguments_ == nullptr) return usage_error("unexpected argument " + quote(a));
      if (arguments_->size() == max_arguments_)
        return usage_error("more than " + std::to_string(max_arguments_) + " argument(s): " + quote(a));
      arguments_->emplace_back(a);
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const Option* o = find(name);
    if (o == nullptr) return usage_error("unknown option " + quote(name));
    seen_.emplace_back(name);
    if (o->kind == Kind::flag) {
      if (eq != std::string_view::npos) return usage_error(o->name + " takes no value");
      *o->given = true;
      continue;
    }
    if (eq != std::string_view::npos) {
      if (const auto exit = take_value(*o, a.substr(eq + 1))) return exit;
      continue;
    }
    const bool next = i + 1 < argc;
    if (o->kind == Kind::optional_number) {
      *o->given = true;
      if (next && looks_like_number(argv[i + 1]))
        if (const auto exit = take_value(*o, argv[++i])) return exit;
      continue;
    }
    // A following option is not taken for a value: "--scenario --quiet" lacks one.
    if (!next || std::string_view(argv[i + 1]).substr(0, 2) == "--") return usage_error(o->name + " needs a value");
    if (const auto exit = take_value(*o, argv[++i])) return exit;
  }

  for (const Mode& m : modes_) {
    if (!given(m.name)) continue;
    for (const std::string& s : seen_)
      if (s != m.name && std::find(m.allowed.begin(), m.allowed.end(), s) == m.allowed.end())
        return usage_error(s + " does not go with " + m.name);
    if (arguments_ != nullptr && !arguments_->empty() && std::find(m.allowed.begin(), m.allowed.end(), "") == m.allowed.end())
      return usage_error(quote((*arguments_)[0]) + " does not go with " + m.name);
  }
  return std::nullopt;
}

} // namespace quillarn::tools::cli
