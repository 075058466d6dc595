// Win32 platform layer: the file is opened, mapped and released with exactly
// the calls and parameters the tool is known for, and the signature check and
// the listing run under a structured exception handler: on the thread's chain
// on i686, named by the guard routine's unwind information on x64.
#include <windows.h>

#include <cstring>
#include <string>

#include "header_guard.h"
#include "platform.h"
#include "view_fault.h"

bool OpenForReading(const char* path, PlatformHandle* file) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // The ANSI call stops at MAX_PATH unless the system allows long paths (and
  // Wine 8's never passes it). A longer path is opened again through the wide
  // call, made full and given the \\?\ prefix, which knows no such limit.
  const size_t length = strlen(path);
  const DWORD why = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE && length >= MAX_PATH &&
      (why == ERROR_PATH_NOT_FOUND || why == ERROR_FILENAME_EXCED_RANGE || why == ERROR_INVALID_NAME)) {
    // CP_ACP: the same conversion the ANSI call makes (UTF-8 under the manifest).
    const int wide = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring name(wide > 0 ? static_cast<size_t>(wide) : 0, L'\0');
    if (wide > 0 && MultiByteToWideChar(CP_ACP, 0, path, -1, &name[0], wide) == wide) {
      const DWORD fullLength = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
      std::wstring full(fullLength, L'\0');
      if (fullLength > 0 && GetFullPathNameW(name.c_str(), fullLength, &full[0], nullptr) < fullLength) {
        full.resize(wcslen(full.c_str()));
        std::wstring prefixed;
        if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
          prefixed = full;
        } else if (full.compare(0, 2, L"\\\\") == 0) {
          prefixed = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
        } else {
          prefixed = L"\\\\?\\" + full;
        }
        h = CreateFileW(prefixed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      }
    }
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  *file = h;
  return true;
}

bool CreateReadOnlyMapping(PlatformHandle file, PlatformHandle* mapping) {
  HANDLE h = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (h == nullptr) return false;
  *mapping = h;
  return true;
}

bool MapWholeView(PlatformHandle file, PlatformHandle mapping, View* view) {
  // The bounded reads need the exact length of the file, not the page-rounded
  // length of the view. No other Windows program can write the file while we
  // hold it (it is shared for reading only); pages it loses anyway (truncated
  // from outside Windows, a share gone away) fault, and the guards catch that.
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (base == nullptr) return false;
  view->base = static_cast<const uint8_t*>(base);
  view->size = static_cast<uint64_t>(size.QuadPart);
  return true;
}

void UnmapView(const View& view) { UnmapViewOfFile(view.base); }

void CloseHandleOf(PlatformHandle handle) { CloseHandle(handle); }

// The guard routine calls the check through a plain C pointer.
extern "C" void __cdecl RunSignatureCheck() { CheckSignatures(); }

namespace {

uint64_t gPageSize = 0;  // of the view's pages, for the listing's guard

// The listing's guard while it is linked, and whether a fault ended it. The
// tool inspects on one thread, and the two stretches never overlap.
HeaderGuard* gViewReadsGuard = nullptr;
bool gViewReadsFaulted = false;

// Whether a fault raised inside a guarded stretch ends that stretch, and what
// it leaves behind; the one decision both processors' handlers share. The
// signature check takes every fault, whatever was raised, and ends as if it
// had found no PE file. The listing takes only a read of the view that
// faulted: Wine 8 raises an access violation for a page the file lost,
// Windows may raise an in-page error, and both name the data address. Any
// other fault is a fault of the program's own and goes on to the handlers
// outside, to crash as visibly as it would without the guard.
bool EndsGuardedStretch(HeaderGuard& guard, const EXCEPTION_RECORD& record) {
  if (&guard != gViewReadsGuard) {
    gInspection.IsValidPe = 0;
    return true;
  }
  if (IS_UNWINDING(record.ExceptionFlags)) return false;
  const DWORD code = record.ExceptionCode;
  const bool access =
      (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && record.NumberParameters >= 2;
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  if (!IsViewFault(view, gPageSize, access, access ? record.ExceptionInformation[1] : 0)) return false;
  gViewReadsFaulted = true;
  return true;
}

// What the listing's guarded stretch runs; RunGuarded calls a function of no
// arguments.
struct PendingReads {
  void (*examine)(void*);
  void* context;
};
PendingReads gPending;

}  // namespace

extern "C" void __cdecl RunPendingReads() { gPending.examine(gPending.context); }

#if defined(__x86_64__)

// Named in RunGuarded's unwind information; the dispatcher calls it with
// RunGuarded's establisher frame for any fault beneath it (header_guard.h).
extern "C" EXCEPTION_DISPOSITION HeaderFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                    CONTEXT* context, void*) {
  if (IS_UNWINDING(record->ExceptionFlags)) return ExceptionContinueSearch;
  const uintptr_t frame = reinterpret_cast<uintptr_t>(establisherFrame);
  HeaderGuard* guard = *reinterpret_cast<HeaderGuard* const*>(frame + HEADER_GUARD_X64_FRAME_SLOT);
  // A frame that is not the one RunGuarded recorded is none of ours.
  if (guard->SavedStack != frame || !EndsGuardedStretch(*guard, *record)) return ExceptionContinueSearch;
  context->Rip = guard->ResumeAt;
  context->Rsp = frame;
  return ExceptionContinueExecution;
}

#else

extern "C" EXCEPTION_DISPOSITION __cdecl HeaderFaultHandler(EXCEPTION_RECORD* record, void* registration,
                                                            CONTEXT* context, void*) {
  // The dispatcher hands back the record we linked.
  HeaderGuard* guard = static_cast<HeaderGuard*>(registration);
  if (!EndsGuardedStretch(*guard, *record)) return ExceptionContinueSearch;
  context->Eip = guard->ResumeAt;
  context->Esp = guard->SavedStack;
  context->Ebp = guard->SavedFrame;
  return ExceptionContinueExecution;
}

#endif

void GuardedSignatureCheck() {
  HeaderGuard guard;
  RunGuarded(&guard, &RunSignatureCheck);
}

bool GuardedViewReads(void (*examine)(void* context), void* context) {
  if (gPageSize == 0) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    gPageSize = system.dwPageSize;
  }
  HeaderGuard guard;
  HeaderGuard* const outerGuard = gViewReadsGuard;
  const PendingReads outer = gPending;
  gViewReadsGuard = &guard;
  gViewReadsFaulted = false;
  gPending = PendingReads{examine, context};
  RunGuarded(&guard, &RunPendingReads);
  const bool faulted = gViewReadsFaulted;
  gPending = outer;
  gViewReadsGuard = outerGuard;
  gViewReadsFaulted = false;
  return !faulted;
}
