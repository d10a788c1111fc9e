// FW and FZPO where services and background tasks run: a service of this
// program, an interactive service (its window station, WinSta0 of session 0,
// says it is visible, so only the session check keeps a box from waiting
// there), and a scheduled task run as SYSTEM ("whether the user is logged on
// or not"), each call FW and FZPO (no companion is reachable from there) and
// write what they got beside this program: their session id and their window
// station's flags first, then each call's result and time. Both calls must
// return within 1 s, FW with P = 55, FZPO not found with T = 0. Then, in this
// process, the same decision through a seam Wine can run: the library's
// ProcessIdToSessionId answers session 0 on a visible station, and FW must
// show no box.
//   windows_session0              installs, runs and removes them, then the cases
//   windows_session0 --service    the service's entry (the service manager starts it)
//   windows_session0 --task       the task's entry
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cases.h"
#include "import_patch_win32.h"
#include "quillarn.h"

using namespace quillarn::winproof;

namespace {

constexpr wchar_t kServiceName[] = L"QuillarnSession0Proof";
constexpr wchar_t kTaskName[] = L"QuillarnSession0Proof";
constexpr char kWineSession[] = "Wine has no session 0: services and tasks run in the user's session";
constexpr char kWineStation[] = "Wine gave it a visible window station, where a box would wait for a click";

std::wstring result_path(const wchar_t* who) { return self_dir() + L"session0-" + who + L".txt"; }

// What the calls did where this process runs; the file is written whole at the end.
void probe(const wchar_t* who) {
  std::ostringstream out;
  DWORD session = 0xFFFFFFFF;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  const bool read = GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &needed) != 0;
  const bool visible = !read || (flags.dwFlags & WSF_VISIBLE) != 0;
  out << "session " << session << "\nstation flags " << (read ? std::to_string(flags.dwFlags) : "unreadable") << "\n";
  quillarn::loader::Library lib;
  std::string why;
  if (!quillarn::loader::load_library(lib, why)) {
    out << "no library: " << why << "\n";
  } else if (visible && under_wine()) {
    // A box here would wait for a click that never comes.
    out << "FW not called: visible station\n";
  } else {
    std::int32_t P = -1;
    DWORD start = GetTickCount();
    const std::int32_t r = lib.FW(nullptr, &P);
    out << "FW " << r << " P " << P << " ms " << GetTickCount() - start << "\n";
    const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
    std::int32_t H = -1, T = -7;
    std::int64_t at = -2;
    start = GetTickCount();
    const std::int64_t slot = lib.FZPO(&H, &at, F, &T);
    out << "FZPO " << slot << " T " << T << " ms " << GetTickCount() - start << "\n";
  }
  std::ofstream(std::filesystem::path(result_path(who)), std::ios::binary) << out.str();
}

SERVICE_STATUS_HANDLE status_handle = nullptr;
const wchar_t* service_role = L"service";

void set_state(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(status_handle, &s);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerW(kServiceName, [](DWORD) {});
  set_state(SERVICE_RUNNING);
  probe(service_role);
  set_state(SERVICE_STOPPED);
}

std::string read_result(const wchar_t* who, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    std::ifstream in(std::filesystem::path(result_path(who)), std::ios::binary);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      if (!s.str().empty()) return s.str();
    }
    if (GetTickCount() - start > timeout_ms) return {};
    Sleep(100);
  }
}

// "key value" lines: the value after key, or empty.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

void judge(Report& report, const char* who, const std::string& text) {
  std::string shown = text;
  for (auto& c : shown)
    if (c == '\n') c = ';';
  report.info(std::string(who) + " wrote: " + (text.empty() ? "nothing" : shown));
  std::string file = std::string("session0-") + who + ".txt";
  for (auto& c : file)
    if (c == ' ') c = '-';
  keep_artifact(file, text);
  if (text.empty()) {
    report.fail(std::string(who) + " ran and wrote its result", "nothing within 60 s");
    return;
  }
  const std::string session = field(text, "session"), flags = field(text, "station flags");
  report.expect(std::string(who) + " runs in session 0", session == "0", "session " + session, kWineSession);
  const bool invisible = !flags.empty() && flags != "unreadable" && (std::stoul(flags) & WSF_VISIBLE) == 0;
  if (std::strcmp(who, "interactive service") == 0)
    report.expect(std::string(who) + "'s window station says it is visible", !invisible, "flags " + flags);
  else
    report.expect(std::string(who) + "'s window station is not visible", invisible, "flags " + flags, kWineStation);
  // Only where Wine left the station visible were the calls skipped.
  const char* skipped = text.find("FW not called") != std::string::npos ? kWineStation : nullptr;
  unsigned long fw_ms = 0, fzpo_ms = 0;
  int fw = -1, p = -1, t = -1;
  long long slot = -1;
  const bool fw_ran = std::sscanf(field(text, "FW").c_str(), "%d P %d ms %lu", &fw, &p, &fw_ms) == 3;
  const bool fzpo_ran = std::sscanf(field(text, "FZPO").c_str(), "%lld T %d ms %lu", &slot, &t, &fzpo_ms) == 3;
  report.expect(std::string(who) + ": FW returns within 1 s with P = 55", fw_ran && fw == 0 && p == 55 && fw_ms < 1000,
                fw_ran ? "FW " + field(text, "FW") : "FW did not return", skipped);
  report.expect(std::string(who) + ": FZPO returns within 1 s, not found, T = 0",
                fzpo_ran && slot == static_cast<long long>(QUILLARN_NOT_FOUND) && t == 0 && fzpo_ms < 1000,
                fzpo_ran ? "FZPO " + field(text, "FZPO") : "FZPO did not return", skipped);
}

// The service manager refuses to start an interactive service unless this is 0.
constexpr wchar_t kInteractiveKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Windows";
constexpr wchar_t kInteractiveValue[] = L"NoInteractiveServices";

std::string run_service(Report& report, bool interactive) {
  const wchar_t* who = interactive ? L"interactive" : L"service";
  const std::string label = interactive ? "interactive service" : "service";
  DeleteFileW(result_path(who).c_str());
  DWORD before = 1, size = sizeof before;
  const bool had_value = RegGetValueW(HKEY_LOCAL_MACHINE, kInteractiveKey, kInteractiveValue, RRF_RT_REG_DWORD, nullptr,
                                      &before, &size) == ERROR_SUCCESS;
  if (interactive) {
    const DWORD allow = 0;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kInteractiveKey, kInteractiveValue, REG_DWORD, &allow, sizeof allow);
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    report.fail(label + " installed", "OpenSCManagerW: " + quillarn::loader::system_reason(GetLastError()));
    return {};
  }
  const std::wstring command = L"\"" + self_path() + (interactive ? L"\" --interactive" : L"\" --service");
  // An interactive service runs as LocalSystem (no account named).
  const DWORD type = SERVICE_WIN32_OWN_PROCESS | (interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS, type,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) // left by a run that was killed
    service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
  std::string text;
  if (service == nullptr) {
    report.fail(label + " installed", "CreateServiceW: " + quillarn::loader::system_reason(GetLastError()));
  } else if (!StartServiceW(service, 0, nullptr)) {
    report.fail(label + " started", "StartServiceW: " + quillarn::loader::system_reason(GetLastError()));
  } else {
    // A box in session 0 waits for ever: the result then never comes.
    text = read_result(who, interactive ? 20000 : 60000);
  }
  if (service != nullptr) {
    SERVICE_STATUS s{};
    ControlService(service, SERVICE_CONTROL_STOP, &s);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  DeleteFileW(result_path(who).c_str());
  if (interactive) {
    if (had_value)
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kInteractiveKey, kInteractiveValue, REG_DWORD, &before, sizeof before);
    else
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kInteractiveKey, kInteractiveValue);
  }
  return text;
}

// schtasks.exe with args; its output in out (a process it starts may keep the
// pipe open, so the output is not read past its exit).
int schtasks(const std::vector<std::wstring>& args, std::string& out) {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const ChildRun run = run_child(std::wstring(system) + L"\\schtasks.exe", args, nullptr, 60000);
  out = run.started ? run.out : "schtasks.exe did not start: " + quillarn::loader::system_reason(run.error);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return run.started && !run.timed_out ? static_cast<int>(run.exit_code) : -1;
}

std::string run_task(Report& report) {
  DeleteFileW(result_path(L"task").c_str());
  std::string out;
  // /RU SYSTEM: runs whether the user is logged on or not, in session 0.
  const std::vector<std::wstring> create = {L"/Create", L"/F",  L"/TN",     kTaskName, L"/SC", L"ONCE",
                                            L"/ST",     L"23:59", L"/RU", L"SYSTEM",  L"/TR",
                                            L"\"" + self_path() + L"\" --task"};
  std::string text;
  if (schtasks(create, out) != 0) {
    report.expect("task created", false, "schtasks /Create: " + out, "Wine's schtasks cannot make such a task");
    return {};
  }
  out.clear();
  if (schtasks({L"/Run", L"/TN", kTaskName}, out) != 0)
    report.expect("task started", false, "schtasks /Run: " + out, "Wine's task scheduler runs no task");
  else
    text = read_result(L"task", 60000);
  out.clear();
  schtasks({L"/Delete", L"/F", L"/TN", kTaskName}, out);
  DeleteFileW(result_path(L"task").c_str());
  return text;
}

BOOL WINAPI session_zero(DWORD, DWORD* session) {
  *session = 0;
  return TRUE;
}

// In this process, where the station is visible: the library told it runs in
// session 0 must not show its box. A box that does come is pressed, and the
// case fails.
void session_seam(Report& report) {
  quillarn::loader::Library lib;
  if (!load_library(lib, report)) return;
  quillarn::test::ImportPatch patch(GetModuleHandleA(quillarn::loader::kLibraryName), "kernel32.dll",
                                    "ProcessIdToSessionId", reinterpret_cast<void*>(&session_zero));
  // A library that never asks which session it runs in goes on to show its box.
  const char* asked = patch.active() ? "" : ", the library does not import ProcessIdToSessionId";
  std::atomic<bool> returned{false}, box_seen{false};
  std::thread watcher([&] {
    for (int i = 0; i < 300 && !returned; ++i) {
      if (HWND box = find_box(GetCurrentProcessId())) {
        box_seen = true;
        press_ok(box);
      }
      Sleep(10);
    }
  });
  std::int32_t P = -1;
  const DWORD start = GetTickCount();
  lib.FW(nullptr, &P);
  const DWORD took = GetTickCount() - start;
  returned = true;
  watcher.join();
  report.expect("session seam: told it runs in session 0, FW shows no box, P = 55, within 1 s",
                !box_seen && P == 55 && took < 1000,
                std::string(box_seen ? "a box was shown" : "no box") + ", P " + std::to_string(P) + ", " +
                    std::to_string(took) + " ms" + asked);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--service") == 0 || std::strcmp(argv[1], "--interactive") == 0)) {
    if (std::strcmp(argv[1], "--interactive") == 0) service_role = L"interactive";
    wchar_t name[64];
    lstrcpyW(name, kServiceName);
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--task") == 0) {
    probe(L"task");
    return 0;
  }
  no_arguments(argc, argv, "windows_session0",
               "A service and a SYSTEM task call FW and FZPO: session 0, an invisible station, both within 1 s.");
  Report report("windows_session0");
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  report.info("this process runs in session " + std::to_string(session));
  judge(report, "service", run_service(report, false));
  judge(report, "interactive service", run_service(report, true));
  const std::string task = run_task(report);
  if (!task.empty() || !under_wine()) judge(report, "task", task);
  session_seam(report);
  return report.finish();
}
