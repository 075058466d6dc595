// Linked into every Windows program: DLLs loaded at run time (the Open
// dialog's shell DLLs, anything the system loads on the program's behalf)
// come from the system folder, never from the current folder, which is often
// a folder full of the DLLs being inspected. A static object, so it runs
// before the program's own code. ld 2.40 cannot set the image's
// DependentLoadFlags, and that would only reach Windows 10.
#include <windows.h>

namespace {

struct SystemDllSearch {
  SystemDllSearch() {
    // Every system the manifest names (Vista and later): takes the current
    // folder out of the search.
    SetDllDirectoryW(L"");
    // Windows 8 and later, and Vista and 7 with KB2533623: only the system
    // folder. Looked up, since the import would stop the program loading
    // where it is missing.
    using SetDefault = BOOL(WINAPI*)(DWORD);
    FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    if (found != nullptr) {
      reinterpret_cast<SetDefault>(reinterpret_cast<void (*)()>(found))(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
  }
};

const SystemDllSearch gSystemDllSearch;

}  // namespace
