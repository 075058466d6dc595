// Standard output as the lister needs it: the bytes it is given, unchanged.
// One file per platform implements it.
#pragma once

#include <cstddef>

#include <string>

// Called once before anything is written or read.
void PrepareStandardOutput();

// Standard output becomes the file at `path`, created or emptied, written
// with exactly the bytes given (no shell in between re-encodes them). False,
// with errno set, when the file cannot be opened for writing.
bool SendStandardOutputTo(const char* path);

// All of standard input, as bytes; false when it cannot be read.
bool ReadStandardInput(std::string* bytes);

// Writes all `length` bytes; false, with errno set, when the output takes
// no more. On Linux a reader that went away ends the process by SIGPIPE.
bool WriteStandardOutput(const char* bytes, size_t length);

// The write failed because the reader of the pipe closed it (errno EPIPE;
// on Windows ERROR_NO_DATA, ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED):
// the run ends quietly.
bool ReaderWentAway(int error);

// Writes the usage and error texts to standard error, unchanged.
void WriteStandardError(const char* bytes, size_t length);

// True when standard output is a file on a disk, where one write is one
// whole piece for readers and for other programs appending to it.
bool StandardOutputIsFile();

// True when standard output is a terminal (a console on Windows).
bool StandardOutputIsTerminal();

// The line break a terminal gets after output that did not end in one.
extern const char kTerminalLineBreak[];
