// Win32 platform layer: the file is opened, mapped and released with exactly
// the calls and parameters the tool is known for, and the signature check runs
// under a structured exception handler: on the thread's chain on i686, named
// by the guard routine's unwind information on x64.
#include <windows.h>

#include "header_guard.h"
#include "platform.h"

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
  // length of the view. Nobody can write the file while we hold it (it is
  // shared for reading only), so the size cannot change under us.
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

namespace {

// Whether a fault raised inside a guarded stretch ends that stretch, and what
// it leaves behind; the one decision both processors' handlers share. The
// signature check takes every fault, whatever was raised, and ends as if it
// had found no PE file.
bool EndsGuardedStretch(const HeaderGuard&, const EXCEPTION_RECORD&) {
  gInspection.IsValidPe = 0;
  return true;
}

}  // namespace

#if defined(__x86_64__)

// Named in RunGuarded's unwind information; the dispatcher calls it with
// RunGuarded's establisher frame for any fault beneath it (header_guard.h).
extern "C" EXCEPTION_DISPOSITION HeaderFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                    CONTEXT* context, void*) {
  if (IS_UNWINDING(record->ExceptionFlags)) return ExceptionContinueSearch;
  const uintptr_t frame = reinterpret_cast<uintptr_t>(establisherFrame);
  const HeaderGuard* guard = *reinterpret_cast<HeaderGuard* const*>(frame + HEADER_GUARD_X64_FRAME_SLOT);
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
