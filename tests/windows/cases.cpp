/*
 * Shared plumbing for the Windows proof programs: it tells Wine from Windows, counts and prints
 * case results, starts child processes with their output captured, and finds, reads and closes
 * message boxes. Every failed expectation is sorted by whether Wine is running, so version
 * detection feeds both the report's heading and its verdicts. A report is opened first, takes
 * cases as they come, and its closing call gives the process exit code. The child runner calls
 * back while the child lives, which lets a caller read and dismiss a box that would otherwise keep
 * the child waiting.
 */
#include "cases.h"
#include "../support/box_text_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

namespace quillarn::winproof {

std::string wine_version() {
  using Get = const char*(__cdecl*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll != nullptr ? reinterpret_cast<Get>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                                    : nullptr;
  return get != nullptr ? std::string(get()) : std::string();
}

std::string os_description() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  // RtlGetVersion reads the structure's size to learn which layout it was given, so this must be
  // set before the call.
  v.dwOSVersionInfoSize = sizeof v;
  const auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  std::string s = "Windows ";
  if (get != nullptr && get(&v) == 0)
    s += std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." + std::to_string(v.dwBuildNumber);
  else
    s += "(version unknown)";
  if (under_wine()) s += " as Wine " + wine_version() + " reports it";
  return s;
}

// Converts in two passes, one to measure and one to fill. The length is passed explicitly, so no
// terminator is counted in n; the API rejects a length of zero, hence the early return for empty
// text.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring self_path() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

// The + 1 keeps the separator. With no separator at all, npos + 1 wraps to 0 and the result is
// empty.
std::wstring self_dir() {
  const std::wstring path = self_path();
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

void no_arguments(int argc, char** argv, const char* program, const char* summary) {
  // Only a lone --help is accepted; followed by another argument it falls through to the usage
  // error.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s\n%s\nOne line per case: pass, fail (what it saw), or not enforced under Wine: why.\n"
                "Files kept go to $QUILLARN_ARTIFACTS, else the working folder. Exit codes: 0 no case failed, 1 a case "
                "failed, 2 usage error.\n",
                program, summary);
    std::exit(0);
  }
  if (argc > 1) {
    std::fprintf(stderr, "%s: unexpected argument '%s' (see %s --help)\n", program, argv[1], program);
    std::exit(2);
  }
}

Report::Report(const char* program) : program_(program) {
  std::setvbuf(stdout, nullptr, _IONBF, 0); // lines reach a log even if a case hangs and is killed
  info(program_ + " on " + os_description());
}

void Report::info(const std::string& line) { std::printf("# %s\n", line.c_str()); }

void Report::pass(const std::string& name, const std::string& seen) {
  ++passed_;
  std::printf("%s: pass%s%s\n", name.c_str(), seen.empty() ? "" : " (", seen.empty() ? "" : (seen + ")").c_str());
}

void Report::fail(const std::string& name, const std::string& seen) {
  ++failed_;
  std::printf("%s: fail (%s)\n", name.c_str(), seen.c_str());
}

// Wine is consulted only after a case fails, so one that holds there counts as a pass even when
// wine_cannot is given.
void Report::expect(const std::string& name, bool holds, const std::string& seen, const char* wine_cannot) {
  if (holds) {
    pass(name, seen);
  } else if (wine_cannot != nullptr && under_wine()) {
    ++not_enforced_;
    std::printf("%s: not enforced under Wine: %s (%s)\n", name.c_str(), wine_cannot, seen.c_str());
  } else {
    fail(name, seen);
  }
}

// Cases not enforced under Wine are printed but leave the exit code at 0.
int Report::finish() {
  std::printf("%s: %d passed, %d failed, %d not enforced under Wine\n", program_.c_str(), passed_, failed_, not_enforced_);
  return failed_ == 0 ? 0 : 1;
}

bool load_library(quillarn::loader::Library& lib, Report& report) {
  std::string why;
  if (quillarn::loader::load_library(lib, why)) return true;
  report.fail("library loads", why);
  return false;
}

std::string keep_artifact(const std::string& file, const std::string& text) {
  const char* dir = std::getenv("QUILLARN_ARTIFACTS");
  const std::string path = (dir != nullptr && *dir != '\0' ? std::string(dir) + "\\" : std::string()) + file;
  // Binary mode keeps line ends as given. The temporary stream closes at the end of this
  // statement, so the file is written out before its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

namespace {

// As CommandLineToArgvW and the C run-time split it back.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote. One backslash then a quote becomes 2 * 1 + 1 =
    // 3 backslashes and the quote; one backslash before a letter stays one.
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  // Trailing backslashes are doubled so that the last one does not escape the closing quote: two
  // at the end become four.
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

} // namespace

ChildRun run_child(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE token, DWORD timeout_ms,
                   const std::function<void(DWORD)>& while_running) {
  ChildRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    run.error = GetLastError();
    return run;
  }
  // The pipe was created with both ends inheritable; only the write end is meant for the child.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quoted(exe);
  for (const auto& a : args) line += L" " + quoted(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL ok = token != nullptr
                      ? CreateProcessAsUserW(token, exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                             &si, &pi)
                      : CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Saved before the handles are closed, since later calls may overwrite the last error.
  if (!ok) run.error = GetLastError();
  // The parent's copy must go, or the reader would never see the pipe end after the child exits.
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    return run;
  }
  run.started = true;
  // Read on a thread of its own so a chatty child never blocks on a full pipe.
  // A process the child started may hold the pipe open after the child exits:
  // then the reader is left to finish on its own, with state it shares.
  struct Reader {
    HANDLE pipe = nullptr;
    std::mutex lock;
    std::string out;
    bool done = false;
    std::condition_variable finished;
  };
  auto reader = std::make_shared<Reader>();
  reader->pipe = read_end;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        // Takes over the heap-allocated shared_ptr, so the Reader outlives run_child if this
        // thread does.
        const std::unique_ptr<std::shared_ptr<Reader>> own(static_cast<std::shared_ptr<Reader>*>(p));
        Reader& r = **own;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(r.pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
          std::lock_guard<std::mutex> hold(r.lock);
          r.out.append(buf, n);
        }
        CloseHandle(r.pipe);
        std::lock_guard<std::mutex> hold(r.lock);
        r.done = true;
        r.finished.notify_all();
        return 0;
      },
      new std::shared_ptr<Reader>(reader), 0, nullptr);
  const DWORD start = GetTickCount();
  // The 20 ms wait also paces the callback, which runs on this thread: a slow callback delays the
  // timeout check.
  while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) {
    if (while_running) while_running(pi.dwProcessId);
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    if (GetTickCount() - start > timeout_ms) {
      run.timed_out = true;
      TerminateProcess(pi.hProcess, 124);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
  }
  GetExitCodeProcess(pi.hProcess, &run.exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  {
    std::unique_lock<std::mutex> hold(reader->lock);
    // The predicate covers a reader that finished before this wait began. After five seconds,
    // whatever has arrived so far is taken.
    reader->finished.wait_for(hold, std::chrono::seconds(5), [&] { return reader->done; });
    run.out = reader->out;
  }
  if (!reader->done) CancelSynchronousIo(thread);
  CloseHandle(thread);
  std::string clean;
  for (const char c : run.out)
    if (c != '\r') clean.push_back(c);
  run.out = clean;
  return run;
}

HWND find_box(DWORD pid) {
  // #32770 is the system's dialog class. Other processes may show a box with the same caption, so
  // the search continues until the process id matches.
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", L"Quillarn"); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32770", L"Quillarn")) {
    DWORD owner_pid = 0;
    GetWindowThreadProcessId(w, &owner_pid);
    if (owner_pid == pid) return w;
  }
  return nullptr;
}

std::wstring box_text(HWND box) { return test::message_box_text(box); }

void press_ok(HWND box) {
  HWND ok = GetDlgItem(box, IDOK);
  // Posted rather than sent, so the caller does not wait for the box's thread to handle it.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
}

} // namespace quillarn::winproof
