// Win32 platform layer: the file is opened, mapped and released with exactly
// the calls and parameters the tool is known for, and the signature check runs
// under a structured exception handler on the thread's chain.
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

// The guard routine calls the check through a plain C pointer.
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
  RunGuarded(&guard, &RunSignatureCheck);
}
