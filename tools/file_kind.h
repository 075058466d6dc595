// What list-exports finds out about a path and a failure from the system,
// beside the core's five messages. One file per platform implements it.
#pragma once

#include <cstdint>
#include <string>

enum class PathKind { kFileOrMissing, kFolder, kOtherThanFile };

// What `path` names, found out without opening a device: a folder, or
// something else that exists and is not a regular file (a FIFO, socket or
// device), or a regular file or nothing at all.
PathKind KindOfPath(const char* path);

// True when the platform cannot take `path` as a file name at all: on
// Windows, bytes that are not UTF-8 (the programs' code page).
bool PathCannotBeName(const char* path);

// True when a path of `length` bytes is longer than the platform's calls
// take here: on Windows the programs' record of 511 bytes (ANSI calls); on
// Linux none, the system says whether it takes it.
bool PathTooLong(size_t length);

// Which file a path names, whatever the spelling (hard links, symbolic
// links, another path to the same folder): device and inode on POSIX,
// volume serial and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
};

// The identity of the regular file the system opens for `path`, found
// without opening it for writing or reading its bytes; false when there is
// none there (missing, a folder, a device).
bool IdentityOfFile(const char* path, FileIdentity* identity);

// The system's words for the error of the call that just failed (errno, or
// GetLastError on Windows); to be asked before any other call. Empty when
// the system gave none.
std::string LastSystemError();

// The system's words for the errno of a C runtime call that failed.
std::string RuntimeErrorText(int error);

// The size in bytes of the file behind the inspection's open handle; false
// when the system cannot say.
bool OpenFileSize(uint64_t* size);
