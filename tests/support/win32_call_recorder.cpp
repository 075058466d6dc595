/*
 * Places a Watched function in front of each of six kernel32 calls by swapping import table slots.
 * The constructor finds the real functions and redirects, the destructor swaps back, and Start and
 * Stop bracket a recording. While recording, a Watched function notes the call, fails it if
 * chosen, and remembers a new handle or view so that later lines can name it. All state is in
 * globals without a lock, so use one recorder at a time and make the watched calls from one
 * thread.
 */
#include "win32_call_recorder.h"

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace win32_testing {

namespace {

using CreateFileFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using CreateFileMappingFn = HANDLE(WINAPI*)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
using GetFileSizeFn = BOOL(WINAPI*)(HANDLE, PLARGE_INTEGER);
using MapViewFn = LPVOID(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
using UnmapViewFn = BOOL(WINAPI*)(LPCVOID);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);

// The real addresses, kept apart from the import table. A Watched function that called its
// original by name would go through the redirected slot and end up in itself.
struct Real {
  CreateFileFn createFile = nullptr;
  CreateFileMappingFn createFileMapping = nullptr;
  GetFileSizeFn getFileSize = nullptr;
  MapViewFn mapView = nullptr;
  UnmapViewFn unmapView = nullptr;
  CloseHandleFn closeHandle = nullptr;
};

struct State {
  Real real;
  bool recording = false;
  Call fail = Call::None;
  std::vector<std::string> calls;
  // The latest successful result of each creating call. A second open takes over the name "file"
  // and the earlier handle becomes "other". Closing clears nothing, so a double close shows the
  // same name twice.
  HANDLE file = nullptr, mapping = nullptr;
  const void* view = nullptr;
};

State g;

const char* NameOf(const void* value) {
  // Null is tested first, because handles not yet seen are null as well and would match it.
  if (value == nullptr) return "null";
  if (value == g.file) return "file";
  if (value == g.mapping) return "mapping";
  if (value == g.view) return "view";
  return "other";
}

void Record(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters, so a very long path loses the end of its line.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g.calls.emplace_back(text);
}

bool Failing(Call call, DWORD error) {
  // No Watched function passes Call::None, so with that choice nothing fails.
  if (g.fail != call) return false;
  SetLastError(error);
  return true;
}

HANDLE WINAPI WatchedCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (!g.recording) return g.real.createFile(path, access, share, security, disposition, flags, templateFile);
  // Opening a.dll with GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING and FILE_ATTRIBUTE_NORMAL
  // reads "CreateFileA(a.dll, 80000000, 1, null, 3, 80, null)". The line is written before the
  // real call, so that no recording work can disturb the last error it leaves.
  Record("CreateFileA(%s, %lX, %lX, %s, %lu, %lX, %s)", path, static_cast<unsigned long>(access),
         static_cast<unsigned long>(share), NameOf(security), static_cast<unsigned long>(disposition),
         static_cast<unsigned long>(flags), NameOf(templateFile));
  if (Failing(Call::Open, ERROR_SHARING_VIOLATION)) return INVALID_HANDLE_VALUE;
  HANDLE h = g.real.createFile(path, access, share, security, disposition, flags, templateFile);
  // CreateFileA reports failure with INVALID_HANDLE_VALUE, whereas the mapping calls below use
  // null.
  if (h != INVALID_HANDLE_VALUE) g.file = h;
  return h;
}

HANDLE WINAPI WatchedCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD sizeHigh,
                                       DWORD sizeLow, LPCSTR name) {
  if (!g.recording) return g.real.createFileMapping(file, security, protect, sizeHigh, sizeLow, name);
  Record("CreateFileMappingA(%s, %s, %lX, %lu, %lu, %s)", NameOf(file), NameOf(security),
         static_cast<unsigned long>(protect), static_cast<unsigned long>(sizeHigh),
         static_cast<unsigned long>(sizeLow), name ? name : "null");
  if (Failing(Call::CreateMapping, ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  HANDLE h = g.real.createFileMapping(file, security, protect, sizeHigh, sizeLow, name);
  if (h != nullptr) g.mapping = h;
  return h;
}

BOOL WINAPI WatchedGetFileSize(HANDLE file, PLARGE_INTEGER size) {
  if (!g.recording) return g.real.getFileSize(file, size);
  Record("GetFileSizeEx(%s)", NameOf(file));
  // On a chosen failure `size` is left untouched.
  if (Failing(Call::GetSize, ERROR_INVALID_HANDLE)) return FALSE;
  return g.real.getFileSize(file, size);
}

LPVOID WINAPI WatchedMapView(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  if (!g.recording) return g.real.mapView(mapping, access, offsetHigh, offsetLow, bytes);
  Record("MapViewOfFile(%s, %lX, %lu, %lu, %lu)", NameOf(mapping), static_cast<unsigned long>(access),
         static_cast<unsigned long>(offsetHigh), static_cast<unsigned long>(offsetLow),
         static_cast<unsigned long>(bytes));
  if (Failing(Call::MapView, ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  void* view = g.real.mapView(mapping, access, offsetHigh, offsetLow, bytes);
  if (view != nullptr) g.view = view;
  return view;
}

BOOL WINAPI WatchedUnmapView(LPCVOID view) {
  if (!g.recording) return g.real.unmapView(view);
  Record("UnmapViewOfFile(%s)", NameOf(view));
  // The release comes before the chosen failure, so nothing leaks and the real call cannot
  // overwrite the error code set for the caller.
  BOOL done = g.real.unmapView(view);
  if (Failing(Call::UnmapView, ERROR_INVALID_ADDRESS)) return FALSE;
  return done;
}

BOOL WINAPI WatchedCloseHandle(HANDLE handle) {
  if (!g.recording) return g.real.closeHandle(handle);
  // File and mapping handles both arrive here, so choosing Call::Close fails both. Handles from
  // elsewhere in the program appear as "other".
  Record("CloseHandle(%s)", NameOf(handle));
  BOOL done = g.real.closeHandle(handle);
  if (Failing(Call::Close, ERROR_INVALID_HANDLE)) return FALSE;
  return done;
}

// Points every slot of this program's import address table that holds
// `target` at `replacement`; returns how many there were.
int Redirect(void* target, void* replacement) {
  // This is the executable as loaded, so an RVA is simply added to the base. The import tables of
  // its DLLs are not touched.
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  int redirected = 0;
  // A descriptor with a zero Name ends the list.
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    // The loader has filled the FirstThunk array with function addresses and a zero ends it.
    // Comparing addresses instead of names lets the same function undo a redirection with its
    // arguments swapped.
    for (auto* slot = reinterpret_cast<uintptr_t*>(base + d->FirstThunk); *slot != 0; ++slot) {
      if (*slot != reinterpret_cast<uintptr_t>(target)) continue;
      DWORD old = 0;
      // The table may lie in read-only memory. A slot that cannot be made writable is skipped and
      // not counted.
      if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) continue;
      *slot = reinterpret_cast<uintptr_t>(replacement);
      VirtualProtect(slot, sizeof *slot, old, &old);
      ++redirected;
    }
  }
  return redirected;
}

template <typename Fn>
Fn Lookup(const char* name) {
  // Yields null for a name kernel32 does not export, which the constructor checks. Redirect finds
  // only slots that hold exactly this address.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

struct Slot {
  void* real;
  void* watched;
};

// Reads g.real at the time of the call, so the lookups must come first.
Slot Slots(int i) {
  switch (i) {
    case 0: return {reinterpret_cast<void*>(g.real.createFile), reinterpret_cast<void*>(&WatchedCreateFile)};
    case 1:
      return {reinterpret_cast<void*>(g.real.createFileMapping), reinterpret_cast<void*>(&WatchedCreateFileMapping)};
    case 2: return {reinterpret_cast<void*>(g.real.getFileSize), reinterpret_cast<void*>(&WatchedGetFileSize)};
    case 3: return {reinterpret_cast<void*>(g.real.mapView), reinterpret_cast<void*>(&WatchedMapView)};
    case 4: return {reinterpret_cast<void*>(g.real.unmapView), reinterpret_cast<void*>(&WatchedUnmapView)};
    default: return {reinterpret_cast<void*>(g.real.closeHandle), reinterpret_cast<void*>(&WatchedCloseHandle)};
  }
}
// Must match the switch above: with 7, the default case would offer CloseHandle again, Redirect
// would find no slot left, and installed() would be false.
constexpr int kSlots = 6;

bool gInstalled = false;

}  // namespace

CallRecorder::CallRecorder() {
  g = State();
  g.real.createFile = Lookup<CreateFileFn>("CreateFileA");
  g.real.createFileMapping = Lookup<CreateFileMappingFn>("CreateFileMappingA");
  g.real.getFileSize = Lookup<GetFileSizeFn>("GetFileSizeEx");
  g.real.mapView = Lookup<MapViewFn>("MapViewOfFile");
  g.real.unmapView = Lookup<UnmapViewFn>("UnmapViewOfFile");
  g.real.closeHandle = Lookup<CloseHandleFn>("CloseHandle");
  gInstalled = true;
  for (int i = 0; i < kSlots; ++i) {
    Slot s = Slots(i);
    // One miss does not end the loop; the other calls are still redirected, and the destructor
    // restores them. A function the program does not import counts as a miss.
    if (s.real == nullptr || Redirect(s.real, s.watched) == 0) gInstalled = false;
  }
}

CallRecorder::~CallRecorder() {
  for (int i = 0; i < kSlots; ++i) {
    Slot s = Slots(i);
    // g.real stays filled, so a Watched function that is still reached can forward.
    if (s.real != nullptr) Redirect(s.watched, s.real);
  }
  gInstalled = false;
}

bool CallRecorder::installed() const { return gInstalled; }

void CallRecorder::Start(Call fail) {
  g.calls.clear();
  g.fail = fail;
  // Handles opened before this point are therefore recorded as "other".
  g.file = g.mapping = nullptr;
  g.view = nullptr;
  g.recording = true;
}

// Ends the chosen failure too, since only a recording call can fail on purpose. The recorded lines
// stay readable until the next Start.
void CallRecorder::Stop() { g.recording = false; }

const std::vector<std::string>& CallRecorder::calls() const { return g.calls; }

}  // namespace win32_testing
