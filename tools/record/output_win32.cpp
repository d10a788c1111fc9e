#include "record/output.h"

#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include "common/text.h"
#include "loader/loader.h"

namespace quillarn::tools {

namespace {
constexpr std::size_t kPathLimit = 4096; // a path is shown whole, only made safe
std::string shown(const std::string& path) { return quote(path, kPathLimit); }

// Paths come from the command line in the ANSI code page, as the C runtime gives them.
std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Which file a name stands for, by volume and file index; false if none.
bool identify(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& id) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &id) != 0;
  CloseHandle(h);
  return ok;
}

// The DACL of the file a name stands for (its protection from inheritance
// too), as a self-relative security descriptor to create its replacement
// with; null (LocalFree it otherwise) when it cannot be read.
PSECURITY_DESCRIPTOR access_of(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  return e == ERROR_SUCCESS ? sd : nullptr;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace

struct OutputFile::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool existed = false;               // a file stood at the name when we began
  BY_HANDLE_FILE_INFORMATION target{}; // that file
};

OutputFile::OutputFile(std::string path, std::string temp_suffix)
    : path_(std::move(path)), temp_(temporary_name(path_, temp_suffix)), impl_(new Impl) {}

OutputFile::~OutputFile() {
  // The file made is deleted through its own handle, never by name: whatever
  // else might stand under the name is left alone.
  if (made_ && impl_->file != INVALID_HANDLE_VALUE) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(impl_->file, FileDispositionInfo, &dispose, sizeof dispose);
  }
  if (impl_->file != INVALID_HANDLE_VALUE) CloseHandle(impl_->file);
  delete impl_;
}

bool OutputFile::open(std::string& why) {
  const std::wstring path = wide(path_);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "--out " + shown(path_) + " is a directory";
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "--out " + shown(path_) + " is a link: left alone; give the name of the file itself";
    return false;
  }
  // NUL, CON, a pipe: the system names them \\.\...; opened as they are and
  // written in place. Anything else is a file's name, and never opened here:
  // another recorder may be renaming its file there this moment.
  wchar_t full[4096];
  const DWORD n = GetFullPathNameW(path.c_str(), 4096, full, nullptr);
  if (n > 4 && n < 4096 && std::wstring(full, 4) == L"\\\\.\\") {
    HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      why = "cannot write " + shown(path_) + ": " + loader::system_reason(GetLastError());
      return false;
    }
    impl_->file = device;
    in_place_ = true;
    return true;
  }
  impl_->existed = attributes != INVALID_FILE_ATTRIBUTES && identify(path, impl_->target);
  // A replacement is made with the access list of the file it replaces, from
  // its creation on: the replacing move keeps the moved file's own, so the
  // old file's explicit entries (a private recording) would be lost.
  PSECURITY_DESCRIPTOR access = impl_->existed ? access_of(path) : nullptr;
  if (impl_->existed && access == nullptr) {
    why = "cannot write " + shown(path_) + ": cannot read who may use the file it replaces: " +
          loader::system_reason(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES as_before{sizeof as_before, access, FALSE};
  // DELETE, so the file made can be removed through this handle.
  HANDLE file = CreateFileW(wide(temp_).c_str(), GENERIC_WRITE | DELETE, 0, access ? &as_before : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD created = GetLastError();
  if (access != nullptr) LocalFree(access);
  SetLastError(created);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    why = "cannot write " + shown(path_) + ": " +
          (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS
               ? "its temporary name " + shown(temp_) + " is taken by something not ours: left alone"
               : loader::system_reason(e));
    return false;
  }
  impl_->file = file;
  made_ = true;
  return true;
}

bool OutputFile::open_standard_output(std::string& why) {
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &impl_->file, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    impl_->file = INVALID_HANDLE_VALUE;
    why = "cannot write the scenario to standard output: " + loader::system_reason(GetLastError());
    return false;
  }
  in_place_ = true;
  return true;
}

bool OutputFile::write(const std::string& bytes, std::string& why) {
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 1u << 20 ? 1u << 20 : bytes.size() - done);
    if (!WriteFile(impl_->file, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
      why = "cannot write " + (path_.empty() ? std::string("standard output") : shown(path_)) + ": " +
            loader::system_reason(GetLastError());
      return false;
    }
    done += n;
  }
  return true;
}

bool OutputFile::commit(std::string& why) {
  if (in_place_) {
    CloseHandle(impl_->file);
    impl_->file = INVALID_HANDLE_VALUE;
    return true;
  }
  const std::wstring target = wide(path_);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    why = "cannot write " + shown(path_) + ": it is no longer a file: left alone";
    return false;
  }
  CloseHandle(impl_->file);
  impl_->file = INVALID_HANDLE_VALUE;
  // Never over something someone else put at the name meanwhile: the name
  // missing at the start must still be missing (the move refuses to replace),
  // a file there at the start must be the same file. The recording then stays
  // in its temporary file, and the message says where.
  const std::string kept = "; the recording is kept in " + shown(temp_);
  BY_HANDLE_FILE_INFORMATION now{};
  if (impl_->existed && identify(target, now) && !same_file(now, impl_->target)) {
    why = "cannot write " + shown(path_) + ": another file was put there while recording: left alone" + kept;
    made_ = false;
    return false;
  }
  // A file being replaced that very moment (a scanner holding it open)
  // refuses for a moment: try again, for up to a second by the clock (a
  // Sleep(10) lasts a whole 15.6 ms tick).
  DWORD error = 0;
  for (const ULONGLONG deadline = GetTickCount64() + 1000;;) {
    if (MoveFileExW(wide(temp_).c_str(), target.c_str(), impl_->existed ? MOVEFILE_REPLACE_EXISTING : 0)) {
      error = 0;
      break;
    }
    error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || GetTickCount64() >= deadline) break;
    Sleep(10);
  }
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    why = "cannot write " + shown(path_) + ": a file was made there while recording: left alone" + kept;
    made_ = false;
    return false;
  }
  if (error != 0) {
    why = "cannot write " + shown(path_) + ": " + loader::system_reason(error);
    DeleteFileW(wide(temp_).c_str()); // made by us a moment ago, exclusively
    made_ = false;
    return false;
  }
  made_ = false;
  return true;
}

} // namespace quillarn::tools
