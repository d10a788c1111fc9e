// A slot and a status word in a view mapped read-only: every block-word read
// is a locked read-modify-write, so Processing's first read faults, and the
// host sees the fault (the library catches none). A vectored handler in a child
// process catches it and says whether it was a write to the view. A private
// page made read-only is the control: it faults under Wine too, so the handler
// is seen to work wherever the section case cannot be enforced.
//   windows_readonly                  the cases
//   windows_readonly --child KIND     KIND: section or page; polls and reports
#include <cstdio>
#include <cstring>
#include <string>

#include "cases.h"
#include "protocol/layout.h"
#include "quillarn.h"

namespace pr = quillarn::protocol;
using namespace quillarn::winproof;

namespace {

char* view_begin = nullptr;
char* view_end = nullptr;

LONG CALLBACK on_fault(EXCEPTION_POINTERS* e) {
  if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  const auto kind = e->ExceptionRecord->ExceptionInformation[0]; // 0 read, 1 write, 8 execute
  auto* at = reinterpret_cast<char*>(e->ExceptionRecord->ExceptionInformation[1]);
  std::printf("fault %s inside the view %s\n", kind == 1 ? "write" : kind == 0 ? "read" : "other",
              at >= view_begin && at < view_end ? "yes" : "no");
  std::fflush(stdout);
  ExitProcess(3);
}

int child(const char* kind) {
  quillarn::loader::Library lib;
  std::string why;
  if (!quillarn::loader::load_library(lib, why)) {
    std::printf("no library: %s\n", why.c_str());
    return 1;
  }
  const bool section = std::strcmp(kind, "section") == 0;
  char* writable = nullptr;
  char* readable = nullptr;
  if (section) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    writable = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    readable = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  } else {
    writable = readable = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  if (writable == nullptr || readable == nullptr) {
    std::printf("no view: error %lu\n", GetLastError());
    return 1;
  }
  // A group ready in slot 0, status 24: a poll would copy it and clear the ready word.
  reinterpret_cast<std::int32_t*>(writable + pr::kStatusWordOffset)[0] = pr::kStatusVerified;
  reinterpret_cast<std::int32_t*>(writable + pr::slot_offset(0))[pr::kReadyWord] = 8;
  DWORD old = 0;
  if (!section && !VirtualProtect(writable, 4096, PAGE_READONLY, &old)) {
    std::printf("cannot make the page read-only: error %lu\n", GetLastError());
    return 1;
  }
  view_begin = readable;
  view_end = readable + 4096;
  AddVectoredExceptionHandler(1, on_fault);
  std::int32_t Ql[37] = {}, Tsig = 0;
  double Ql2[10] = {};
  const std::int32_t status =
      lib.Processing(reinterpret_cast<std::int32_t*>(readable + pr::kStatusWordOffset),
                     reinterpret_cast<std::int32_t*>(readable + pr::slot_offset(0)), Ql, Ql2, &Tsig);
  std::printf("no fault: status %d, Ql(32) %d\n", status, Ql[31]);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  no_arguments(argc, argv, "windows_readonly",
               "Processing on a read-only view faults (a vectored handler in a child sees it); a read-only page as the control.");
  Report report("windows_readonly");
  for (const auto& [kind, name, wine_cannot] :
       {std::tuple<const wchar_t*, const char*, const char*>{
            L"page", "private page made read-only: Processing faults, a write inside it (the control)", nullptr},
        {L"section", "view mapped FILE_MAP_READ: Processing faults, a write inside it",
         "Wine maps read-only section views writable"}}) {
    const ChildRun run = run_child(self_path(), {L"--child", kind}, nullptr, 30000);
    const std::string line = run.out.substr(0, run.out.find('\n'));
    report.expect(name, run.started && run.exit_code == 3 && line == "fault write inside the view yes",
                  run.started ? line + " (exit " + std::to_string(run.exit_code) + ")" : "did not start",
                  line.rfind("no fault", 0) == 0 ? wine_cannot : nullptr); // only where the view was writable
  }
  return report.finish();
}
