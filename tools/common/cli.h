// The tools' command lines, all handled alike:
//   --help (usage on standard output) and --version ("PROG 1.0.0") exit 0 and
//   touch nothing; --flag=value works as well as --flag value; a usage error is
//   one line "PROG: what is wrong (see PROG --help)" on standard error and exit code 2, a code
//   no tool built on this parser uses for anything else. (quillarn-host, the example meant to
//   be copied whole, parses its own: there 2 means the companion is absent, 64 a usage error.)
//
//   std::int64_t clients = 64;
//   bool quiet = false, stop = false;
//   std::string file;
//   qt::cli::Parser p("quillarn-companion", kUsage);
//   p.number("--clients", 1, 1 << 20, clients).text("--scenario", file).flag("--quiet", quiet);
//   p.flag("--stop", stop).mode("--stop", {});   // --stop goes with no other option
//   if (const auto exit = p.parse(argc, argv)) return *exit;
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillarn::tools {
// The build's version: 1.1.0 for the release, 1.1.0-dev.N+gHASH for a snapshot.
extern const char kBuildVersion[];
} // namespace quillarn::tools

namespace quillarn::tools::cli {

inline constexpr int kUsageError = 2;

class Parser {
 public:
  Parser(std::string program, std::string usage);

  // --name, no value ("--name=x" is refused).
  Parser& flag(const char* name, bool& given);
  // --name N, a whole number from lo to hi.
  Parser& number(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t& out);
  // --name [N]: the value is optional; "--name=N", or the next argument when it
  // looks like a number. `given` tells whether --name came at all.
  Parser& optional_number(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t& out, bool& given);
  // --name TEXT, any text not starting with "--" (or "--name=TEXT").
  Parser& text(const char* name, std::string& out);
  // Arguments that are not options, at most `max` of them ("--" ends the
  // options; "-5" counts as one). Without this call any such argument is refused.
  Parser& arguments(std::vector<std::string>& out, std::size_t max);
  // When `mode` is given, only the options in `allowed` may come with it (""
  // in `allowed` lets arguments come too).
  Parser& mode(const char* mode, std::initializer_list<const char*> allowed);

  // Parses everything; nothing (carry on) or the code to exit with at once, after
  // printing help, the version or a usage error.
  std::optional<int> parse(int argc, char** argv);

  bool given(std::string_view name) const;
  const std::string& program() const { return program_; }
  // "PROG: message (see PROG --help)" on standard error; returns kUsageError.
  int usage_error(const std::string& message) const;

 private:
  enum class Kind { flag, number, optional_number, text };
  struct Option {
    std::string name;
    Kind kind;
    std::int64_t lo = 0, hi = 0;
    bool* given = nullptr;
    std::int64_t* number = nullptr;
    std::string* text = nullptr;
  };
  struct Mode {
    std::string name;
    std::vector<std::string> allowed;
  };
  Option& add(const char* name, Kind kind);
  const Option* find(std::string_view name) const;
  std::optional<int> take_value(const Option& o, std::string_view value);

  std::string program_, usage_;
  std::vector<Option> options_;
  std::vector<Mode> modes_;
  std::vector<std::string>* arguments_ = nullptr;
  std::size_t max_arguments_ = 0;
  std::vector<std::string> seen_;
};

} // namespace quillarn::tools::cli
