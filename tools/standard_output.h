// Standard output as the lister needs it: the bytes it is given, unchanged.
// One file per platform implements it.
#pragma once

#include <cstddef>

// Called once before anything is written.
void PrepareStandardOutput();

// Writes all `length` bytes; false when the output takes no more.
bool WriteStandardOutput(const char* bytes, size_t length);
