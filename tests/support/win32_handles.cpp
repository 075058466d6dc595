#include "win32_handles.h"

#include <windows.h>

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
    buffer.resize(buffer.size() * 4);
  }
  return -1;
}

bool IsInMappedView(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) == 0) return false;
  return info.State != MEM_FREE && info.Type == MEM_MAPPED;
}
