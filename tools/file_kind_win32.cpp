#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "file_kind.h"
#include "inspection.h"
#include "utf8_repair.h"

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Devices are never opened to find out: opening COM1 or a pipe's name can
// change the device or wait for it. A name in the device namespace (\\.\NUL,
// \\.\COM1, but not \\.\C:\... or \\?\UNC\...), a name the system takes as
// a device (NUL, COM1, CON.txt: GetFullPathNameA makes it \\.\NUL and so on)
// and a folder are something else than a file. What is left is a file
// system's path. Wine has no attributes for a Unix device or FIFO there
// (GetFileAttributesA fails on Z:\dev\zero) but opens it, so such a path is
// opened for no access at all, which reads nothing, and asked its type.
PathKind KindOfPath(const char* path) {
  if (IsSlash(path[0]) && IsSlash(path[1]) && (path[2] == '.' || path[2] == '?') && IsSlash(path[3])) {
    const char* rest = path + 4;
    bool drive = std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' && IsSlash(rest[2]);
    bool unc = _strnicmp(rest, "UNC", 3) == 0 && IsSlash(rest[3]);
    if (!drive && !unc) return PathKind::kOtherThanFile;
  } else {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full && IsSlash(full[0]) && IsSlash(full[1]) && full[2] == '.' && IsSlash(full[3])) {
      return PathKind::kOtherThanFile;
    }
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? PathKind::kOtherThanFile : PathKind::kFileOrMissing;
  }
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathKind::kFileOrMissing;  // the lister's own open says why
  DWORD type = GetFileType(h);
  CloseHandle(h);
  return type != FILE_TYPE_DISK ? PathKind::kOtherThanFile : PathKind::kFileOrMissing;
}

// The programs' code page is UTF-8 (their manifest says so), so a name that
// is not UTF-8 names no file: the system would turn each such byte into U+FFFD.
bool PathCannotBeName(const char* path) {
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  size_t left = std::strlen(path);
  while (left > 0) {
    size_t n = WellFormedUtf8Length(p, left);
    if (n == 0) return true;
    p += n;
    left -= n;
  }
  return false;
}

bool PathTooLong(size_t length) { return length >= kFilePathSize; }

// Opened for no access at all, as KindOfPath does: nothing is read, written
// or created, and a device answers only that it is no disk file.
bool IdentityOfFile(const char* path, FileIdentity* identity) {
  if (KindOfPath(path) != PathKind::kFileOrMissing) return false;
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

std::string LastSystemError() {
  DWORD error = GetLastError();
  if (error == 0) return std::string();
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = n > 0 && text != nullptr ? Trimmed(std::string(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  if (words.empty()) words = "error " + std::to_string(error);
  return words;
}

std::string RuntimeErrorText(int error) { return error != 0 ? std::strerror(error) : std::string(); }

bool OpenFileSize(uint64_t* size) {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(static_cast<HANDLE>(gInspection.FileHandle), &bytes) || bytes.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}
