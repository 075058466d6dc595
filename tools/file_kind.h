// What list-exports finds out about a path and a failure from the system,
// beside the core's five messages. One file per platform implements it.
#pragma once

#include <string>

enum class PathKind { kFileOrMissing, kFolder, kOtherThanFile };

// What `path` names, found out without opening a device: a folder, or
// something else that exists and is not a regular file (a FIFO, socket or
// device), or a regular file or nothing at all.
PathKind KindOfPath(const char* path);

// True when the platform cannot take `path` as a file name at all: on
// Windows, bytes that are not UTF-8 (the programs' code page).
bool PathCannotBeName(const char* path);

// The system's words for the error of the call that just failed (errno, or
// GetLastError on Windows); to be asked before any other call. Empty when
// the system gave none.
std::string LastSystemError();

// The system's words for the errno of a C runtime call that failed.
std::string RuntimeErrorText(int error);

// True when the file behind the inspection's open handle is empty.
bool OpenFileIsEmpty();
