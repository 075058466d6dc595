// Win32 platform layer: the file is opened, mapped and released with exactly
// the calls and parameters the tool is known for, and the signature check and
// the listing run under structured exception handlers on the thread's chain.
#include <windows.h>

#include "header_guard.h"
#include "platform.h"
#include "view_fault.h"

bool OpenForReading(const char* path, PlatformHandle* file) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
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

extern "C" void __cdecl RunSignatureCheck() { CheckSignatures(); }

extern "C" EXCEPTION_DISPOSITION __cdecl HeaderFaultHandler(EXCEPTION_RECORD*, void* registration,
                                                            CONTEXT* context, void*) {
  // The dispatcher hands back the record we linked; whatever was raised, the
  // check ends as if it had found no PE file.
  HeaderGuard* guard = static_cast<HeaderGuard*>(registration);
  context->Eip = guard->ResumeAt;
  context->Esp = guard->SavedStack;
  context->Ebp = guard->SavedFrame;
  gInspection.IsValidPe = 0;
  return ExceptionContinueExecution;
}

void GuardedSignatureCheck() {
  HeaderGuard guard;
  guard.Handler = reinterpret_cast<void*>(&HeaderFaultHandler);
  RunGuarded(&guard, &RunSignatureCheck);
}

namespace {

// The guard of the listing: the chain's record first, so that the
// registration the dispatcher hands back is the whole guard.
struct ViewReadGuard {
  HeaderGuard record;
  uint64_t pageSize;
  volatile LONG faulted;
};

// What the guarded stretch runs; RunGuarded calls a function of no arguments.
struct PendingReads {
  void (*examine)(void*);
  void* context;
};
PendingReads gPending;

}  // namespace

extern "C" void __cdecl RunPendingReads() { gPending.examine(gPending.context); }

extern "C" EXCEPTION_DISPOSITION __cdecl ViewReadFaultHandler(EXCEPTION_RECORD* record, void* registration,
                                                              CONTEXT* context, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  // Wine 8 raises an access violation for a page the file lost; Windows may
  // raise an in-page error. Both name the data address they could not read.
  const DWORD code = record->ExceptionCode;
  const bool access =
      (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && record->NumberParameters >= 2;
  ViewReadGuard* guard = reinterpret_cast<ViewReadGuard*>(registration);
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  if (!IsViewFault(view, guard->pageSize, access, access ? record->ExceptionInformation[1] : 0)) {
    return ExceptionContinueSearch;
  }
  context->Eip = guard->record.ResumeAt;
  context->Esp = guard->record.SavedStack;
  context->Ebp = guard->record.SavedFrame;
  guard->faulted = 1;
  return ExceptionContinueExecution;
}

bool GuardedViewReads(void (*examine)(void* context), void* context) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  ViewReadGuard guard;
  guard.record.Handler = reinterpret_cast<void*>(&ViewReadFaultHandler);
  guard.pageSize = system.dwPageSize;
  guard.faulted = 0;
  const PendingReads outer = gPending;
  gPending = PendingReads{examine, context};
  RunGuarded(&guard.record, &RunPendingReads);
  gPending = outer;
  return guard.faulted == 0;
}
