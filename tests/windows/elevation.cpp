// An elevated companion and hosts below it. From an elevated process the
// companion's window and block are made here (the emulator's own code), and
// hosts are started unelevated (this token restricted: Administrators
// deny-only, medium integrity S-1-16-8192) and at low integrity (S-1-16-4096).
// The block's default security refuses the unelevated host ("Error QL001");
// once the block grants the hosts' user full access, with the window's message
// filter its attach verifies; without the filter (this program's import patch)
// Windows refuses the post with access denied and T stays as the host set it;
// the low host stays refused. A block that grants only reading and writing
// refuses a host too, and --check must name that. quillarn-inspect --check's
// text for each host is kept.
//   windows_elevation             the cases
//   windows_elevation --host      one host: attaches, posts once itself, reports
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cases.h"

#include <sddl.h> // after windows.h, which it needs
#include "import_patch_win32.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "quillarn.h"

namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using namespace quillarn::winproof;

namespace {

constexpr char kNoIntegrity[] = "Wine has no integrity levels and no user-interface privilege isolation";

int host() {
  quillarn::loader::Library lib;
  std::string why;
  if (!quillarn::loader::load_library(lib, why)) {
    std::printf("no library: %s\n", why.c_str());
    return 1;
  }
  // Where the box cannot be shown (an invisible station) the open's own error says which box it was.
  HANDLE probe = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, pr::kRendezvousName);
  const DWORD open_error = probe == nullptr ? GetLastError() : 0;
  if (probe != nullptr) CloseHandle(probe);
  const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  std::int32_t H = 0, T = -7;
  std::int64_t P = 0;
  const std::int64_t slot = lib.FZPO(&H, &P, F, &T);
  const HWND window = FindWindowW(nullptr, pr::kRendezvousName);
  const BOOL posted = PostMessageW(window, RegisterWindowMessageW(pr::kMessageName), 0, 0);
  const DWORD post_error = posted ? 0 : GetLastError();
  std::printf("slot=%s T=%d open=%lu post=%lu\n",
              slot == 0 ? "0" : slot == QUILLARN_NOT_FOUND ? "not-found" : "taken", T, open_error, post_error);
  if (slot != 0 && slot != QUILLARN_NOT_FOUND) lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
  return 0;
}

bool elevated() {
  HANDLE token = nullptr;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const bool ok = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                  GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
  if (token != nullptr) CloseHandle(token);
  return ok;
}

DWORD integrity_of(HANDLE token) {
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buf[256];
  DWORD n = 0;
  if (!GetTokenInformation(token, TokenIntegrityLevel, buf, sizeof buf, &n)) return 0;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf)->Label.Sid;
  return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

// This process's token, duplicated and lowered to rid (SECURITY_MANDATORY_*_RID);
// rid 0 keeps the level. Below high, Administrators is made deny-only too, as in
// the token an unelevated Excel has: a token only relabelled would keep the
// group that an elevated process's default security admits.
HANDLE token_at(DWORD rid, std::string& why) {
  HANDLE self = nullptr, dup = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ASSIGN_PRIMARY, &self)) {
    why = "cannot open the token: " + quillarn::loader::system_reason(GetLastError());
    return nullptr;
  }
  BOOL made = FALSE;
  if (rid != 0 && rid < SECURITY_MANDATORY_HIGH_RID) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
      SID_AND_ATTRIBUTES deny{admins, 0};
      HANDLE restricted = nullptr;
      made = CreateRestrictedToken(self, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted) &&
             DuplicateTokenEx(restricted, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup);
      if (restricted != nullptr) CloseHandle(restricted);
      FreeSid(admins);
    }
  } else {
    made = DuplicateTokenEx(self, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup);
  }
  if (!made) {
    why = "cannot make the token: " + quillarn::loader::system_reason(GetLastError());
    CloseHandle(self);
    return nullptr;
  }
  CloseHandle(self);
  if (rid == 0) return dup;
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID sid = nullptr;
  TOKEN_MANDATORY_LABEL tml{};
  if (!AllocateAndInitializeSid(&label, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) {
    why = "no integrity SID";
    CloseHandle(dup);
    return nullptr;
  }
  tml.Label.Attributes = SE_GROUP_INTEGRITY;
  tml.Label.Sid = sid;
  const BOOL set = SetTokenInformation(dup, TokenIntegrityLevel, &tml, sizeof tml + GetLengthSid(sid));
  const DWORD set_error = GetLastError();
  FreeSid(sid);
  if (!set) {
    why = "cannot set the integrity level: " + quillarn::loader::system_reason(set_error);
    CloseHandle(dup);
    return nullptr;
  }
  if (integrity_of(dup) != rid) {
    why = "the token's integrity level reads back as " + std::to_string(integrity_of(dup));
    CloseHandle(dup);
    return nullptr;
  }
  return dup;
}

BOOL WINAPI no_filter(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT) { return TRUE; }

// This process's user as an SDDL SID string, or empty.
std::wstring user_sid() {
  HANDLE token = nullptr;
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD n = 0;
  std::wstring out;
  LPWSTR text = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  if (token != nullptr) CloseHandle(token);
  return out;
}

// Replaces the block's access list, as a companion would that grants hosts access.
bool set_block_dacl(const std::wstring& sddl, std::string& why) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  HANDLE mapping = OpenFileMappingW(WRITE_DAC, FALSE, pr::kRendezvousName);
  const bool set = mapping != nullptr &&
                   ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr) &&
                   SetKernelObjectSecurity(mapping, DACL_SECURITY_INFORMATION, sd);
  if (!set) why = quillarn::loader::system_reason(GetLastError());
  if (sd != nullptr) LocalFree(sd);
  if (mapping != nullptr) CloseHandle(mapping);
  return set;
}

struct HostSeen {
  ChildRun run;
  std::wstring box; // the text of the box it showed, if one was seen
};

// Runs a host under token; a box it shows is read and closed as a user would.
HostSeen run_host(HANDLE token) {
  HostSeen seen;
  seen.run = run_child(self_path(), {L"--host"}, token, 30000, [&](DWORD pid) {
    if (HWND box = find_box(pid); box != nullptr) {
      seen.box = box_text(box);
      press_ok(box);
    }
  });
  return seen;
}

// The host was refused the block: no slot, T as it set it, at most the box "Error QL001".
bool refused_ql001(const HostSeen& h) {
  return h.run.out.find("slot=0 T=-7 open=5 ") == 0 && (h.box.empty() || h.box == L"Error QL001");
}

// The host's report line and the box it showed, for a case's "seen".
std::string seen_text(const HostSeen& h) {
  return h.run.out.substr(0, h.run.out.find('\n')) + (h.box.empty() ? "" : ", box " + narrow(h.box));
}

// The messages that reached the window: how many carried a client number (FZPO's).
int attaches_heard(cs::CompanionWindow& window) {
  int n = 0;
  cs::Message m;
  const UINT id = RegisterWindowMessageW(pr::kMessageName);
  while (window.receive(m, 50))
    if (m.id == id && m.lparam != 0) ++n;
  return n;
}

std::string check_text(HANDLE token) {
  const ChildRun run = run_child(self_dir() + L"quillarn-inspect.exe", {L"--check"}, token, 30000);
  if (!run.started) return "quillarn-inspect.exe did not start: " + quillarn::loader::system_reason(run.error) + "\n";
  return run.out + "(exit " + std::to_string(run.exit_code) + ")\n";
}

// What Windows answers a post across the integrity boundary.
BOOL WINAPI refuse_post(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// In this process, the refusal a host below an elevated companion meets, made
// by the library's own import of PostMessageW: the attach must leave T as the
// host set it, since the companion never heard of the slot.
void refused_post_seam(Report& report, cs::CompanionWindow& window) {
  quillarn::loader::Library lib;
  if (!load_library(lib, report)) return;
  quillarn::test::ImportPatch patch(GetModuleHandleA(quillarn::loader::kLibraryName), "user32.dll", "PostMessageW",
                                    reinterpret_cast<void*>(&refuse_post));
  if (!patch.active()) {
    report.fail("refused post: the library imports PostMessageW", "no such import");
    return;
  }
  (void)attaches_heard(window); // what earlier hosts posted
  const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  std::int32_t H = 0, T = -7;
  std::int64_t P = 0;
  const std::int64_t slot = lib.FZPO(&H, &P, F, &T);
  const bool taken = slot != 0 && slot != QUILLARN_NOT_FOUND;
  if (taken) lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
  const int heard = attaches_heard(window);
  report.expect("refused post (the library's PostMessageW answers access denied): slot taken, T untouched",
                taken && T == -7 && heard == 0,
                std::string("slot ") + (taken ? "taken" : "not taken") + ", T=" + std::to_string(T) +
                    ", attaches heard " + std::to_string(heard));
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return host();
  no_arguments(argc, argv, "windows_elevation",
               "An elevated companion here; hosts at medium and low integrity, with and without its message filter.");
  Report report("windows_elevation");
  HANDLE self = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &self);
  report.info("this process: elevated " + std::string(elevated() ? "yes" : "no") + ", integrity " +
              std::to_string(integrity_of(self)));
  CloseHandle(self);
  DWORD lua = 1, size = sizeof lua;
  // With UAC off every process of an administrator runs high and no integrity check applies.
  const bool lua_read = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                     L"EnableLUA", RRF_RT_REG_DWORD, nullptr, &lua, &size) == ERROR_SUCCESS;
  // With UAC off no integrity check applies: nothing below would prove anything.
  report.expect("UAC is on (EnableLUA 1), so integrity levels apply", lua_read && lua != 0,
                lua_read ? "EnableLUA " + std::to_string(lua) : std::string("EnableLUA unreadable"), "Wine has no UAC");
  report.expect("runner is elevated", elevated(), "TokenElevation", "Wine's token reports no elevation");

  std::string why_medium, why_low;
  HANDLE medium = token_at(SECURITY_MANDATORY_MEDIUM_RID, why_medium);
  HANDLE low = token_at(SECURITY_MANDATORY_LOW_RID, why_low);
  report.expect("medium-integrity token made", medium != nullptr, why_medium.empty() ? "S-1-16-8192" : why_medium,
                kNoIntegrity);
  report.expect("low-integrity token made", low != nullptr, why_low.empty() ? "S-1-16-4096" : why_low, kNoIntegrity);
  if (under_wine()) {
    // The same hosts at this process's own level, so what Wine can run still runs.
    report.info("hosts below run at this process's own level: Wine cannot lower it");
    std::string why;
    if (medium == nullptr) medium = token_at(0, why);
    if (low == nullptr) low = token_at(0, why);
  }

  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(16));
  if (!block.ok()) {
    report.fail("companion block made", block.note());
    return report.finish();
  }
  {
    cs::CompanionWindow window(pr::kRendezvousName);
    if (!window.ok()) {
      report.fail("companion window made", window.note());
      return report.finish();
    }
    // The block as an elevated process makes it by default: Administrators and
    // SYSTEM only, so an unelevated host is refused before any post.
    if (medium != nullptr) {
      const HostSeen h = run_host(medium);
      report.expect("unelevated host, the elevated block's default security: refused (Error QL001, T untouched)",
                    refused_ql001(h), seen_text(h),
                    kNoIntegrity);
      (void)attaches_heard(window);
    }
    // What the Windows notes tell an elevated companion to grant: full access
    // to the hosts' user.
    std::string why;
    const std::wstring user = user_sid();
    const bool granted = !user.empty() && set_block_dacl(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + L")", why);
    report.expect("block grants the hosts' user full access", granted, granted ? "set" : why);
    if (medium != nullptr && granted) {
      const HostSeen h = run_host(medium);
      report.expect("unelevated host, full access granted, filter admits WM_MSG1: attach verifies (T=24)",
                    h.run.started && h.run.out.find("slot=taken T=24 ") == 0 && attaches_heard(window) == 1,
                    h.run.started ? h.run.out.substr(0, h.run.out.find('\n')) : quillarn::loader::system_reason(h.run.error));
      keep_artifact("check-medium-filter.txt", check_text(medium));
    }
    if (low != nullptr) {
      // Full access granted, but a low-integrity host may not write up to the block's medium label.
      const HostSeen h = run_host(low);
      report.expect("low host: refused by integrity though granted (Error QL001, T untouched)", refused_ql001(h),
                    seen_text(h),
                    kNoIntegrity);
      keep_artifact("check-low.txt", check_text(low));
    }
    refused_post_seam(report, window);
  }
  {
    // The companion's window again, without its message filter.
    quillarn::test::ImportPatch patch(GetModuleHandleW(nullptr), "user32.dll", "ChangeWindowMessageFilterEx",
                                      reinterpret_cast<void*>(&no_filter));
    report.expect("companion window calls ChangeWindowMessageFilterEx (patched out here)", patch.active(), "import");
    cs::CompanionWindow window(pr::kRendezvousName);
    if (!window.ok()) report.fail("companion window made again, without its filter", window.note());
    if (window.ok() && medium != nullptr) {
      const HostSeen h = run_host(medium);
      const int heard = attaches_heard(window);
      report.expect("medium host, no filter: PostMessageW fails with ERROR_ACCESS_DENIED, T untouched",
                    h.run.out.find("slot=taken T=-7 open=0 post=5") == 0 && heard == 0,
                    h.run.out.substr(0, h.run.out.find('\n')) + ", attaches heard " + std::to_string(heard),
                    kNoIntegrity);
      keep_artifact("check-medium-no-filter.txt", check_text(medium));
    }
  }
  {
    // A companion that granted hosts only reading and writing: the library asks
    // for full access, so the host meets Error QL001, and --check must say which
    // right is missing rather than blame elevation or another user.
    cs::CompanionWindow window(pr::kRendezvousName);
    std::string why;
    const bool set = set_block_dacl(L"D:P(A;;0x7;;;WD)", why);
    report.expect("block's DACL set to read and write for everyone (D:P(A;;0x7;;;WD))", set, set ? "set" : why);
    if (set && window.ok()) {
      HANDLE same = token_at(0, why_low);
      const HostSeen h = same != nullptr ? run_host(same) : HostSeen{};
      report.expect("read-and-write DACL: the host is refused (Error QL001, T untouched)",
                    refused_ql001(h), seen_text(h));
      const std::string text = check_text(same);
      keep_artifact("check-read-write.txt", text);
      report.expect("read-and-write DACL: --check names the missing full access",
                    text.find("admits reading and writing but not the full access hosts ask for") != std::string::npos,
                    text.substr(0, 300));
      if (same != nullptr) CloseHandle(same);
    }
  }
  if (medium != nullptr) CloseHandle(medium);
  if (low != nullptr) CloseHandle(low);
  return report.finish();
}
