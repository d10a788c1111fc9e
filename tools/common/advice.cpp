#include "common/advice.h"

namespace quillarn::tools {

namespace cs = quillarn::companion_side;

std::string with_remedy(const std::string& note, cs::Shortfall shortfall) {
  switch (shortfall) {
    case cs::Shortfall::none: break;
    case cs::Shortfall::no_room: return note + ": free some space there, or start with fewer --clients";
    case cs::Shortfall::path_too_long: return note + ": set XDG_RUNTIME_DIR to a shorter directory";
    case cs::Shortfall::no_display: return note + ": run it where there is an X display, or under xvfb-run -a";
    case cs::Shortfall::left_over_smaller:
      return note + ": start with fewer --clients, or stop the hosts still attached to it";
  }
  return note;
}

std::string left_over_advice(const wchar_t* name) {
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

std::string elevation_words(const cs::Elevations& e) {
  if (!e.applies) return {};
  const cs::Elevation& own = e.own;
  const std::string we = !own.known ? "this process's elevation cannot be read (error " + std::to_string(own.error) + ")"
                         : own.elevated ? "this process runs elevated"
                                        : "this process does not run elevated";
  if (!e.window_found) return "no companion window to compare with; " + we;
  const std::string who = "the companion (process " + std::to_string(e.process) + ")";
  const cs::Elevation& theirs = e.theirs;
  if (!e.process_opened)
    return "the system does not let this process look at " + who + " (error " + std::to_string(theirs.error) +
           "), as when it runs elevated or as another user; " + we;
  if (!theirs.known)
    return "the system does not let this process read the elevation of " + who + " (error " +
           std::to_string(theirs.error) + "), as when it runs elevated or as another user; " + we;
  if (!own.known) return who + (theirs.elevated ? " runs elevated; " : " does not run elevated; ") + we;
  if (theirs.elevated == own.elevated)
    return who + " and this process run at the same elevation (" + (own.elevated ? "elevated" : "not elevated") + ")";
  return who + (theirs.elevated ? " runs elevated, this process does not" : " does not run elevated, this process does");
}

} // namespace quillarn::tools
