/*
 * Takes a reading, at the moment of each call, of what the process holds: its handles, mapped
 * views, private memory and heap blocks, and the head of the thread's exception chain. Handles,
 * regions and heap blocks are tallied in one pass over what the system or the C runtime reports.
 * The functions share no state and need no order, so a test can take a figure before and after
 * some work and compare the two.
 */
#include "win32_handles.h"

#include <windows.h>
#include <malloc.h>

#include <vector>

namespace {

// SYSTEM_HANDLE_INFORMATION (class 16) as the platform lays it out.
struct HandleEntry {
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct HandleTable {
  ULONG count;
  // Declared with one element, though `count` entries lie one after another in the buffer.
  HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;

}  // namespace

int OwnHandleCount() {
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<char> buffer(1 << 16);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
      DWORD self = GetCurrentProcessId();
      int count = 0;
      for (ULONG i = 0; i < table->count; ++i) {
        if (table->entries[i].ownerPid == self) ++count;
      }
      return count;
    }
    // Any failing status leads to a retry with four times the room: 64 KB, then 256 KB, up to 1 GB
    // at the eighth query.
    buffer.resize(buffer.size() * 4);
  }
  return -1;
}

bool IsInMappedView(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) == 0) return false;
  return info.State != MEM_FREE && info.Type == MEM_MAPPED;
}

AddressSpaceFigures WalkAddressSpace() {
  AddressSpaceFigures f;
  MEMORY_BASIC_INFORMATION info;
  const char* at = nullptr;
  while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
    // A view whose pages differ in protection spans several regions. Only the first starts at the
    // allocation base, so the view counts once.
    if (info.State != MEM_FREE && info.Type == MEM_MAPPED && info.AllocationBase == info.BaseAddress) ++f.mappedViews;
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) f.committedPrivate += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    // Ends the walk when the address wraps round instead of advancing.
    if (next <= at) break;
    at = next;
  }
  return f;
}

size_t CrtHeapInUse() {
  _HEAPINFO entry;
  entry._pentry = nullptr;
  size_t used = 0;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
}

void* ExceptionChainHead() {
  void* head = nullptr;
#if defined(__i386__)
  asm volatile("movl %%fs:0, %0" : "=r"(head));
#endif
  return head;
}
