// Win32 platform layer: the file is opened read-only, shared for reading, and
// mapped whole into one read-only view, which is released with the mapping and
// the file afterwards; the signature check and the listing each run under a
// structured exception handler of their own: on the thread's chain on i686,
// reached through the guard routine's unwind information on x64.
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

namespace {

// The signature check takes every fault, whatever was raised, and ends as if
// it had found no PE file.
bool HeaderTakes(HeaderGuard&, const EXCEPTION_RECORD&) {
  gInspection.IsValidPe = 0;
  return true;
}

// The listing takes only a read of the view that faulted: Wine 8 raises an
// access violation for a page the file lost, Windows may raise an in-page
// error, and both name the data address. Any other fault is a fault of the
// program's own and goes on to the handlers outside, to crash as visibly as
// it would without the guard.
bool ViewTakes(ViewGuard& guard, const EXCEPTION_RECORD& record) {
  const DWORD code = record.ExceptionCode;
  const bool access =
      (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && record.NumberParameters >= 2;
  if (!IsViewFault(guard.view, guard.pageSize, access, access ? record.ExceptionInformation[1] : 0)) return false;
  guard.faulted = true;
  return true;
}

// The record a handler was called for: on i686 the dispatcher hands back the
// record we linked; on x64 RunGuarded keeps it in its frame, and a frame that
// is not the one it recorded is none of ours.
GuardRecord* RecordAt(void* establisherFrame) {
#if defined(__x86_64__)
  const uintptr_t frame = reinterpret_cast<uintptr_t>(establisherFrame);
  GuardRecord* record = *reinterpret_cast<GuardRecord* const*>(frame + HEADER_GUARD_X64_FRAME_SLOT);
  return record->SavedStack == frame ? record : nullptr;
#else
  return static_cast<GuardRecord*>(establisherFrame);
#endif
}

// What every stretch's handler does: while the stack unwinds past the guard
// it only goes on searching; otherwise it asks the stretch whether the fault
// is its to end, and if so resumes at the guard's end.
template <typename Guard, bool (*Takes)(Guard&, const EXCEPTION_RECORD&)>
EXCEPTION_DISPOSITION HandleFault(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT* context) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  GuardRecord* guard = RecordAt(establisherFrame);
  if (guard == nullptr || !Takes(*reinterpret_cast<Guard*>(guard), *record)) return ExceptionContinueSearch;
#if defined(__x86_64__)
  context->Rip = guard->ResumeAt;
  context->Rsp = guard->SavedStack;
#else
  context->Eip = guard->ResumeAt;
  context->Esp = guard->SavedStack;
  context->Ebp = guard->SavedFrame;
#endif
  return ExceptionContinueExecution;
}

// The guard routine calls its body through a plain C pointer.
void __cdecl RunSignatureCheck(void*) { CheckSignatures(); }

struct ViewReads {
  void (*examine)(void*);
  void* context;
};
void __cdecl RunViewReads(void* reads) {
  const ViewReads& r = *static_cast<const ViewReads*>(reads);
  r.examine(r.context);
}

uint64_t gPageSize = 0;  // of the view's pages, asked once

}  // namespace

extern "C" EXCEPTION_DISPOSITION __cdecl HeaderFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                            CONTEXT* context, void*) {
  return HandleFault<HeaderGuard, &HeaderTakes>(record, establisherFrame, context);
}

extern "C" EXCEPTION_DISPOSITION __cdecl ViewFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                          CONTEXT* context, void*) {
  return HandleFault<ViewGuard, &ViewTakes>(record, establisherFrame, context);
}

#if defined(__x86_64__)
// Named in RunGuarded's unwind information; the dispatcher calls it with
// RunGuarded's establisher frame for any fault beneath it (header_guard.h),
// and it hands the fault to the handler of the record found there.
extern "C" EXCEPTION_DISPOSITION GuardFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                   CONTEXT* context, void* dispatcherContext) {
  GuardRecord* guard = RecordAt(establisherFrame);
  if (guard == nullptr) return ExceptionContinueSearch;
  return guard->Handler(record, establisherFrame, context, dispatcherContext);
}
#endif

void GuardedSignatureCheck() {
  HeaderGuard guard;
  RunGuarded(&guard.record, &RunSignatureCheck, nullptr);
}

bool CopyViewBytes(const View& view, uint64_t offset, uint64_t length, uint8_t* out) {
  if (offset > view.size || length > view.size - offset) return false;
  if (length != 0) std::memcpy(out, view.base + offset, static_cast<size_t>(length));
  return true;
}

bool GuardedViewReads(void (*examine)(void* context), void* context) {
  if (gPageSize == 0) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    gPageSize = system.dwPageSize;
  }
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  ViewGuard guard(view, gPageSize);
  ViewReads reads{examine, context};
  RunGuarded(&guard.record, &RunViewReads, &reads);
  return !guard.faulted;
}
