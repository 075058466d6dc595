/*
 * Gives Windows tests files on disk and memory that stops being readable partway. The file helpers
 * open with a share mode of 0, so another open handle can make them fail.
 */
#include "win32_files.h"

#include <windows.h>

#include <cstring>

std::string WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  DWORD written = 0;
  // WriteFile is skipped for empty input, which leaves a file of length 0.
  if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

bool OpenableForExclusiveWriting(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

UnreadableTail::UnreadableTail(const std::vector<uint8_t>& bytes, size_t firstLost) : size_(bytes.size()) {
  // Rounds up to whole pages: 4097 bytes take 2.
  const size_t pages = (bytes.size() + 4095) / 4096;
  base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base_ == nullptr) return;
  std::memcpy(base_, bytes.data(), bytes.size());
  DWORD old = 0;
  // `firstLost` counts pages, not bytes: with 3 pages and 1, everything from byte 4096 on is lost.
  // The copy has to come first, as these pages then refuse writes too.
  if (firstLost < pages) VirtualProtect(base_ + firstLost * 4096, (pages - firstLost) * 4096, PAGE_NOACCESS, &old);
}

UnreadableTail::~UnreadableTail() {
  if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}
