#include "common/advice.h"

#include <cstdio>

#include "common/process.h"

namespace quillarn::tools {

namespace cs = quillarn::companion_side;

std::string with_remedy(const std::string& note, cs::Shortfall shortfall) {
  switch (shortfall) {
    case cs::Shortfall::none: break;
    case cs::Shortfall::no_room: return note + ": free some space there, or start with fewer --clients";
    case cs::Shortfall::pipe_pages:
      return note + ": stop companions or other programs of yours that hold large pipes, or raise fs.pipe-user-pages-soft";
    case cs::Shortfall::no_display: return note + ": run it where there is an X display, or under xvfb-run -a";
    case cs::Shortfall::left_over_smaller:
      return note + ": start with fewer --clients, or stop the hosts still attached to it";
  }
  return note;
}

std::string left_over_advice(const wchar_t* name) {
  switch (cs::left_over_origin(name)) {
    case cs::LeftOverOrigin::another_program:
      return std::string("it belongs to another program (it carries no quillarn-companion mark), so quillarn-companion "
                         "leaves it alone and does not start: stop that program") +
             (cs::left_over_start() == cs::LeftOverStart::removed
                  ? ", or delete " + cs::block_location(name) + " if no program of yours uses it"
                  : std::string());
    case cs::LeftOverOrigin::older_emulator:
      return "it was left by an older quillarn-companion (no mark, but laid out as its block): start quillarn-companion "
             "again: it removes it and starts";
    case cs::LeftOverOrigin::emulator: break;
  }
  switch (cs::left_over_start()) {
    case cs::LeftOverStart::removed:
      return "start quillarn-companion again: it removes what was left over and starts (or delete " +
             cs::block_location(name) + " and " + cs::window_location(name) + ")";
    case cs::LeftOverStart::served: break;
  }
  return "hosts still attached keep it alive: start quillarn-companion again and it serves that block (the hosts "
         "attached before get no more answers; restart them)";
}

std::string storage_problem(const cs::BlockStorage& storage) {
  if (!storage.short_of_room()) return {};
  return "has storage for only " + std::to_string(storage.backed) + " of its " + std::to_string(storage.size) +
         " bytes, and " + std::to_string(storage.free_bytes) + " bytes are free in " + cs::named_objects_place() +
         ": a host that touches the rest dies (SIGBUS)";
}

namespace {

std::string user_words(std::uint32_t uid) {
  const std::string name = user_name(uid);
  return (name.empty() ? "user " : "user " + name + " ") + "(uid " + std::to_string(uid) + ")";
}

std::string mode_words(std::uint32_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return octal;
}

constexpr char kOwnPlace[] =
    "set XDG_RUNTIME_DIR to a directory of your own that only you can use (mkdir -m 700 DIR), "
    "for the companion and the hosts alike";

} // namespace

std::string place_verdict(const cs::PlaceTrouble& t) {
  using Kind = cs::PlaceTrouble::Kind;
  const std::string what = t.runtime_dir ? "the directory " + t.path + " for named objects"
                                         : t.path + ", the folder the directory for named objects is made in,";
  switch (t.kind) {
    case Kind::none: return "the directory " + cs::named_objects_place() + " for named objects cannot be used";
    case Kind::no_home: return "neither XDG_RUNTIME_DIR nor HOME is set, so there is no directory for named objects";
    case Kind::home_missing:
      return "the home " + t.path + " does not exist, so the directory for named objects cannot be made in it";
    case Kind::others: return what + " belongs to " + user_words(t.owner) + ", not to you";
    case Kind::open_to_others:
      return what + " is yours but open to other users (mode " + mode_words(t.mode) + ")";
    case Kind::not_a_directory: return what + " is yours but not a directory";
  }
  return {};
}

std::string place_fix(const cs::PlaceTrouble& t) {
  using Kind = cs::PlaceTrouble::Kind;
  switch (t.kind) {
    case Kind::none: return "check who owns it and its mode, then restart the companion";
    case Kind::no_home:
    case Kind::home_missing: return kOwnPlace;
    case Kind::others: return std::string("only its owner can change it: ") + kOwnPlace;
    case Kind::open_to_others:
      return (t.runtime_dir ? "chmod 700 " : "chmod go-w ") + t.path + " (it is yours), then restart the companion";
    case Kind::not_a_directory: return "remove " + t.path + " (it is yours), then start the companion";
  }
  return {};
}

namespace {

std::string level_words(const cs::Integrity& i) {
  if (i.level < 0x1000) return "untrusted";
  if (i.level < 0x2000) return "low";
  if (i.level < 0x2100) return "medium";
  if (i.level < 0x3000) return "medium-plus";
  if (i.level < 0x4000) return "high (elevated)";
  return "system";
}

} // namespace

bool integrity_above_ours(const cs::Integrities& e) {
  return e.applies && e.own.known && e.process_opened && e.theirs.known && e.theirs.level > e.own.level;
}

std::string integrity_words(const cs::Integrities& e) {
  if (!e.applies) return {};
  const cs::Integrity& own = e.own;
  const std::string we = own.known ? "this process runs at " + level_words(own) + " integrity"
                                   : "this process's integrity level cannot be read (error " + std::to_string(own.error) + ")";
  if (!e.window_found) return "no companion window to compare with; " + we;
  const std::string who = "the companion (process " + std::to_string(e.process) + ")";
  const cs::Integrity& theirs = e.theirs;
  if (!e.process_opened)
    return "the system does not let this process look at " + who + " (error " + std::to_string(theirs.error) +
           "), as when it runs elevated or as another user; " + we;
  if (!theirs.known)
    return "the system does not let this process read the integrity level of " + who + " (error " +
           std::to_string(theirs.error) + "), as when it runs elevated or as another user; " + we;
  if (!own.known) return who + " runs at " + level_words(theirs) + " integrity; " + we;
  if (theirs.level == own.level)
    return who + " and this process run at the same integrity level (" + level_words(own) + ")";
  if (theirs.level > own.level)
    return who + " runs at " + level_words(theirs) + " integrity, this process at " + level_words(own) +
           ": FZPO's post will be refused unless the companion admits WM_MSG1";
  return who + " runs at " + level_words(theirs) + " integrity, this process at " + level_words(own) +
         " (a higher level may post to a lower one)";
}

std::string stop_words(const cs::CloseRequest& request, const wchar_t* name) {
  using Outcome = cs::CloseRequest::Outcome;
  const std::string title = "\"" + cs::name_for_messages(name) + "\"";
  switch (request.outcome) {
    case Outcome::asked: return {};
    case Outcome::foreign:
      return "a window titled " + title + " of class " + (request.window_class.empty() ? "unknown" : request.window_class) +
             ", process " + std::to_string(request.process) + ", is not this emulator's: left alone";
    case Outcome::refused: {
      std::string why = request.error == 5 ? "access denied: " + integrity_words(cs::compare_integrity(name))
                                           : "error " + std::to_string(request.error);
      if (request.error == 5)
        why += "; run --stop as the companion's user at its level (an elevated prompt for an elevated companion)";
      return "the system refused the request to close the companion's window (process " +
             std::to_string(request.process) + "): " + why;
    }
    case Outcome::none: break;
  }
  if (cs::block_left_over(name))
    return "no companion window is open, but " + cs::block_location(name) +
           " is left over from one that did not stop cleanly: " + left_over_advice(name);
  return "no companion window is open in " + cs::named_objects_place();
}

} // namespace quillarn::tools
