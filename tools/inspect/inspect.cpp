#include "inspect/inspect.h"

#include <algorithm>
#include <cstdio>

#include "common/advice.h"
#include "common/text.h"
#include "companion_side/companion.h"
#include "companion_side/mark.h"
#include "platform/platform.h"
#include "protocol/decode.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace quillarn::tools {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;

Snapshot take_snapshot(void* base, std::size_t view_bytes) {
  Snapshot s;
  s.count = pr::read_word(*pr::client_count(base));
  s.status = pr::read_word(*pr::status_word(base));
  s.capacity = pr::slot_capacity(view_bytes);
  // The count is the companion's and the hosts': never trust it past the view.
  const std::size_t taken = s.count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(s.count), s.capacity);
  for (std::size_t k = 0; k < taken; ++k) {
    pr::Word* w = pr::slot_words(base, static_cast<std::int64_t>(k));
    SlotView v;
    v.index = k;
    v.ready = pr::read_word(w[pr::kReadyWord]);
    v.group = pr::ready_group(v.ready);
    v.info[0] = pr::read_word(w[pr::kInfoWord1]);
    v.info[1] = pr::read_word(w[pr::kInfoWord2]);
    for (std::size_t n = 0; n < pr::kParamCount; ++n) v.params[n] = pr::read_word(w[pr::kFirstParamWord + n]);
    for (std::size_t g = 1; g <= pr::kGroupCount; ++g) {
      for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) v.integers[g - 1][j] = pr::read_word(w[pr::group_word(g) + j]);
      for (std::size_t d = 0; d < pr::kGroupDecimals; ++d)
        v.hundredths[g - 1][d] = pr::read_word(w[pr::group_decimal_word(g, d)]);
    }
    v.retired = pr::read_word(w[cs::kRetiredWord]) == cs::kRetiredMark;
    s.retired += v.retired ? 1 : 0;
    s.slots.push_back(v);
  }
  return s;
}

namespace {

// Gives the raw number beside its decoded parts, and adds words for the two values with a meaning
// of their own. The table and the check share it, so both describe a status alike.
std::string status_words(std::int32_t s) {
  const pr::Status d = pr::decode_status(s);
  std::string text = "status " + std::to_string(s) + " (Ql(37)=" + std::to_string(d.flag) + ", Tsig=" + std::to_string(d.signal) + ")";
  if (s == pr::kStatusVerified) text += ", verified";
  if (s == pr::kAttachMarker) text += ", attach marker: not written by the companion since the last attach";
  return text;
}

// Here g counts from 0, unlike the group number in the ready word. The slash parts the integers
// from the decimals.
std::string group_cell(const SlotView& v, std::size_t g) {
  std::string cell;
  for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) cell += (j ? " " : "") + std::to_string(v.integers[g][j]);
  cell += " /";
  for (std::size_t d = 0; d < pr::kGroupDecimals; ++d) cell += " " + format_hundredths(v.hundredths[g][d]);
  return cell;
}

std::string ready_cell(const SlotView& v) {
  const std::string retired = v.retired ? " (retired)" : "";
  if (v.group == 0) return "-" + retired;
  return (pr::copyable_group(v.group) ? std::to_string(v.group) : std::to_string(v.group) + " (no room)") + retired;
}

// Said where the emulator retired clients: their hosts get no more answers.
std::string retired_words(std::size_t retired) {
  return count_of(static_cast<std::int64_t>(retired), "client") +
         " retired by the emulator (their hosts took nothing for its --forget-after)";
}

} // namespace

std::string render_table(const Snapshot& s) {
  std::string out = "block \"" + cs::name_for_messages(pr::kRendezvousName) + "\": client count " + std::to_string(s.count) + ", " +
                    count_of(static_cast<std::int64_t>(s.capacity), "slot") + ", " + status_words(s.status) + "\n";
  if (s.slots.empty()) return out + "no slot taken\n";
  if (s.retired > 0) out += retired_words(s.retired) + "\n";
  std::vector<std::vector<std::string>> rows = {
      {"slot", "client", "ready", "group", "info1", "info2", "parameters", "group 1", "group 2", "group 3"}};
  for (const SlotView& v : s.slots) {
    std::string params;
    for (std::size_t n = 0; n < pr::kParamCount; ++n) params += (n ? " " : "") + std::to_string(v.params[n]);
    rows.push_back({std::to_string(v.index), std::to_string(v.index + 1), std::to_string(v.ready), ready_cell(v),
                    std::to_string(v.info[0]), std::to_string(v.info[1]), params, group_cell(v, 0), group_cell(v, 1),
                    group_cell(v, 2)});
  }
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      // Numbers line up on the right, text on the left.
      const bool numeric = c <= 5;
      const std::string pad(width[c] - r[c].size(), ' ');
      line += (c ? "  " : "") + (numeric ? pad + r[c] : r[c] + (c + 1 < r.size() ? pad : ""));
    }
    out += line + "\n";
  }
  return out;
}

std::string render_json(const Snapshot& s) {
  const pr::Status d = pr::decode_status(s.status);
  std::string out = "{\"count\":" + std::to_string(s.count) + ",\"status\":" + std::to_string(s.status) +
                    ",\"flag\":" + std::to_string(d.flag) + ",\"tsig\":" + std::to_string(d.signal) +
                    ",\"capacity\":" + std::to_string(s.capacity) + ",\"slots\":[";
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    const SlotView& v = s.slots[i];
    out += std::string(i ? "," : "") + "{\"slot\":" + std::to_string(v.index) + ",\"client\":" + std::to_string(v.index + 1) +
           ",\"ready\":" + std::to_string(v.ready) + ",\"group\":" + std::to_string(v.group) + ",\"info\":[" +
           std::to_string(v.info[0]) + "," + std::to_string(v.info[1]) + "],\"parameters\":[";
    for (std::size_t n = 0; n < pr::kParamCount; ++n) out += (n ? "," : "") + std::to_string(v.params[n]);
    out += "],\"groups\":[";
    for (std::size_t g = 0; g < pr::kGroupCount; ++g) {
      out += std::string(g ? "," : "") + "{\"integers\":[";
      for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) out += (j ? "," : "") + std::to_string(v.integers[g][j]);
      out += "],\"decimals\":[";
      for (std::size_t k = 0; k < pr::kGroupDecimals; ++k) out += (k ? "," : "") + format_hundredths(v.hundredths[g][k]);
      out += "]}";
    }
    out += std::string("],\"retired\":") + (v.retired ? "true" : "false") + "}";
  }
  return out + "],\"retired\":" + std::to_string(s.retired) + "}\n";
}

std::string render_absent() {
  return "no block \"" + cs::name_for_messages(pr::kRendezvousName) + "\" in " + cs::named_objects_place() +
         ": no companion is running, or the block cannot be mapped (quillarn-inspect --check says why)\n";
}

std::string render_json_absent() {
  std::string reason = render_absent();
  // Drops the newline that ends the text form, which would otherwise show up in the JSON string as
  // an escape.
  reason.pop_back();
  std::string escaped;
  for (const char c : reason) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      escaped += code;
      continue;
    }
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"present\":false,\"name\":\"" + cs::name_for_messages(pr::kRendezvousName) + "\",\"reason\":\"" + escaped + "\"}\n";
}


// Windows keeps sessions, users and integrity levels apart: a host reaches only
// a companion in its own session, of its own user, at its own elevation.
std::string same_context_fix() {
  return "run the host and the companion in the same session, as the same user and at the same elevation (both "
         "elevated or neither; an elevated companion must admit the hosts' message with ChangeWindowMessageFilterEx)";
}

std::vector<CheckLine> run_check() {
  std::vector<CheckLine> lines;
  const std::string name = "\"" + cs::name_for_messages(pr::kRendezvousName) + "\"";
  auto fail = [&](const char* step, std::string verdict, std::string fix) {
    lines.push_back({false, step, std::move(verdict), std::move(fix)});
    return lines;
  };

  const std::string place = cs::named_objects_place();
  const cs::LeftOverTemporaries left = cs::left_over_temporaries(pr::kRendezvousName);
  if (!left.paths.empty()) {
    std::string paths;
    for (const std::string& p : left.paths) paths += (paths.empty() ? "" : ", ") + p;
    lines.push_back({true, "leftover", count_of(static_cast<std::int64_t>(left.paths.size()), "temporary block") +
                                           " left by a companion killed while it started, " + std::to_string(left.bytes) +
                                           " bytes (the next companion to start removes them): " + paths,
                     {}});
  }
  if (!left.unknown.empty())
    lines.push_back({true, "leftover", "temporary blocks not looked for: " + left.unknown, {}});
  const pf::Window window = pf::find_window(pr::kRendezvousName);
  if (window == 0 && cs::diagnose_block(pr::kRendezvousName) == cs::BlockAccess::namespace_unusable)
    return fail("window", place_verdict(cs::place_trouble()) + ", so no window is found (FZPO returns 4294901775)",
                place_fix(cs::place_trouble()));
  if (window == 0 && cs::block_left_over(pr::kRendezvousName))
    return fail("window", "no window titled " + name + " answers, but the block " + cs::block_location(pr::kRendezvousName) +
                              (cs::left_over_origin(pr::kRendezvousName) == cs::LeftOverOrigin::another_program
                                   ? " is there, another program's"
                                   : " is still there: a companion stopped without cleaning up") +
                              " (FZPO returns 4294901775)",
                left_over_advice(pr::kRendezvousName));
  if (window == 0)
    return fail("window", "no window titled " + name + " in " + place + ": the companion is not running here (FZPO returns 4294901775)",
                std::string(kStartCompanion) + ", in this user's session; then attach again");
  pf::release_window(window);
  std::string found = "found the window " + name;
  const std::vector<cs::TitledWindow> titled = cs::windows_titled(pr::kRendezvousName);
  if (titled.size() > 1) {
    auto describe = [](const cs::TitledWindow& w) {
      return "process " + std::to_string(w.process) + " (class " + (w.window_class.empty() ? "unknown" : w.window_class) + ")";
    };
    found = "found " + std::to_string(titled.size()) + " windows titled " + name + ":";
    const char* sep = " ";
    for (const cs::TitledWindow& w : titled) {
      found += sep + describe(w);
      sep = ", ";
    }
    for (const cs::TitledWindow& w : titled)
      if (w.posted_to) found += "; FZPO posts to the first the system finds, " + describe(w) + ": stop the others if it is not the companion";
  }
  unsigned long error = 0;
  switch (cs::probe_post(pr::kRendezvousName, error)) {
    case cs::PostProbe::refused_access:
      return fail("window", found + ", but the system refuses messages to it (access denied): its process runs at a higher "
                  "integrity level, so FZPO's message never arrives and T is not set to 24; " +
                      integrity_words(cs::compare_integrity(pr::kRendezvousName)),
                  same_context_fix());
    case cs::PostProbe::refused:
      return fail("window", found + ", but the system refused a harmless message to it (error " + std::to_string(error) +
                                  "), so FZPO's message would not arrive either and T is not set to 24",
                  "restart the companion; if that does not help, " + same_context_fix());
    case cs::PostProbe::accepted:
    case cs::PostProbe::not_tried: break;
  }
  // The probe is a message every window admits; UIPI judges FZPO's registered
  // message apart, by the two processes' integrity levels.
  const cs::Integrities levels = cs::compare_integrity(pr::kRendezvousName);
  if (integrity_above_ours(levels)) found += "; " + integrity_words(levels);
  lines.push_back({true, "window", found, {}});

  switch (cs::diagnose_block(pr::kRendezvousName)) {
    case cs::BlockAccess::ok: break;
    case cs::BlockAccess::missing:
      return fail("open", "the window is there but no block " + cs::block_location(pr::kRendezvousName) + " exists (Error QL001)",
                  "restart the companion: it creates the block before its window");
    case cs::BlockAccess::namespace_unusable:
      return fail("open", place_verdict(cs::place_trouble()) + " (Error QL001)", place_fix(cs::place_trouble()));
    case cs::BlockAccess::wrong_owner:
      return fail("open", "the block " + cs::block_location(pr::kRendezvousName) + " belongs to another user (Error QL001)",
                  "run the host as the same user as the companion");
    case cs::BlockAccess::wrong_permissions:
      return fail("open", "the block " + cs::block_location(pr::kRendezvousName) +
                              " is open to other users or is not a plain block, so it is refused (Error QL001)",
                  "restart the companion so that it creates the block for its owner only");
    case cs::BlockAccess::denied_by_security:
      return fail("open", "the block " + cs::block_location(pr::kRendezvousName) +
                              " refuses this process (access denied): the companion runs elevated or as another user (Error QL001); " +
                              integrity_words(cs::compare_integrity(pr::kRendezvousName)),
                  same_context_fix());
    case cs::BlockAccess::read_write_only:
      return fail("open", "the block " + cs::block_location(pr::kRendezvousName) +
                              " admits reading and writing but not the full access hosts ask for (Error QL001)",
                  "the companion must grant the hosts' user full access to the mapping (FILE_MAP_ALL_ACCESS), "
                  "not only FILE_MAP_READ and FILE_MAP_WRITE");
    case cs::BlockAccess::denied:
      return fail("open", "the block " + cs::block_location(pr::kRendezvousName) + " cannot be opened for reading and writing (Error QL001)",
                  "check that the host runs as the companion's user, then restart the companion");
  }
  lines.push_back({true, "open", "the block " + name + " opens for reading and writing", {}});

  const pf::Handle mapping = pf::open_file_mapping(pr::kRendezvousName);
  std::size_t bytes = 0;
  void* base = mapping ? pf::map_view_of_file(mapping, &bytes) : nullptr;
  if (base == nullptr) {
    pf::close_handle(mapping);
    return fail("map", "the block cannot be mapped for writing (Error QL002)",
                "the companion made it read-only or empty: restart it");
  }
  if (const std::string problem = storage_problem(cs::block_storage(pr::kRendezvousName)); !problem.empty()) {
    pf::unmap_view_of_file(base);
    pf::close_handle(mapping);
    return fail("map", "the block " + cs::block_location(pr::kRendezvousName) + " " + problem,
                "restart the companion: it reserves the block's storage when it starts, and refuses to start without room");
  }
  lines.push_back({true, "map", "mapped " + std::to_string(bytes) + " bytes", {}});

  const std::int32_t count = pr::read_word(*pr::client_count(base));
  const std::int32_t status = pr::read_word(*pr::status_word(base));
  std::size_t retired = 0;
  for (std::int64_t k = 0; k < count && pr::slot_fits(k, bytes); ++k)
    retired += pr::read_word(pr::slot_words(base, k)[cs::kRetiredWord]) == cs::kRetiredMark ? 1 : 0;
  pf::unmap_view_of_file(base);
  pf::close_handle(mapping);
  const std::size_t capacity = pr::slot_capacity(bytes);
  if (!pr::slot_fits(count, bytes))
    return fail("room", "the block is full: the client count " + std::to_string(count) + " names a slot past its " +
                            count_of(static_cast<std::int64_t>(capacity), "slot") + " (Error QL003)",
                "restart the companion with room for more clients (quillarn-companion --clients N)");
  lines.push_back({true, "room",
                   std::to_string(capacity - static_cast<std::size_t>(count)) + " of " +
                       count_of(static_cast<std::int64_t>(capacity), "slot") + " left; the next host becomes client " + std::to_string(count + 1) +
                       (retired > 0 ? "; " + retired_words(retired) : ""),
                   {}});
  lines.push_back({true, "status", status_words(status), {}});
  return lines;
}

std::string render_check(const std::vector<CheckLine>& lines) {
  std::string out;
  for (const CheckLine& l : lines) {
    std::string step = l.step;
    step.resize(7, ' ');
    out += (l.ok ? "ok    " : "FAIL  ") + step + l.verdict + "\n";
    // Indented by 13 columns, 6 for the ok or FAIL mark and 7 for the step, so the fix starts
    // right under the verdict.
    if (!l.ok) out += "      " + std::string(7, ' ') + "fix: " + l.fix + "\n";
  }
  // Looking at the last line is enough because run_check stops at a failure. An empty list makes
  // no promise.
  if (!lines.empty() && lines.back().ok) out += "a host can attach now\n";
  return out;
}

} // namespace quillarn::tools
