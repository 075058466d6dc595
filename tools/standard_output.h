// Standard output as the lister needs it: the bytes it is given, unchanged.
// One file per platform implements it.
#pragma once

#include <cstddef>

// Called once before anything is written.
void PrepareStandardOutput();

// Writes all `length` bytes; false when the output takes no more (a broken
// pipe included: it ends the run with exit code 3, never with a signal).
bool WriteStandardOutput(const char* bytes, size_t length);

// Writes the usage and error texts to standard error, unchanged.
void WriteStandardError(const char* bytes, size_t length);

// True when standard output is a terminal (a console on Windows).
bool StandardOutputIsTerminal();

// The line break a terminal gets after output that did not end in one.
extern const char kTerminalLineBreak[];

// True when `path` names something that exists and is not a regular file
// (a folder, FIFO, socket or device), found out without opening a device.
bool IsSomethingElseThanAFile(const char* path);
