/*
 * Walks the import descriptors of a module mapped in this process, finds a function by name in the
 * lookup table and overwrites the address slot at the same index. ReplacedImport calls it twice:
 * once to install the replacement, then with the returned address to put the old target back.
 */
#include "import_patch_win32.h"

#include <cstring>

namespace quillarn::test {

void* replace_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* const base = reinterpret_cast<unsigned char*>(module);
  if (base == nullptr) return nullptr;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE || dir.VirtualAddress == 0)
    return nullptr;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // The names stay in the lookup table; the loader wrote the addresses over the other.
    if (d->OriginalFirstThunk == 0) return nullptr;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // The two tables run in step, so the index that matches a name is also the index of its
    // address slot. A zero entry ends the list.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An ordinal entry holds a number where the others hold an offset to a name, so it must be
      // skipped before that offset is followed.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old = 0;
      // The slot's page may be read-only, so it is made writable for the store and then given its
      // former protection. A failure here leaves the import as it was.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return nullptr;
      void* const previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      FlushInstructionCache(GetCurrentProcess(), &slots->u1.Function, sizeof slots->u1.Function);
      return previous;
    }
  }
  return nullptr;
}

} // namespace quillarn::test
