// How the structured writers get a name's demangled text without linking a
// demangler themselves: list-exports hands them Demangle (demangle.h) for
// --demangle, and nothing otherwise.
#pragma once

#include <cstddef>
#include <string>

// The text of `name` in *out; false when there is none to show.
using NameDemangler = bool (*)(const char* name, size_t length, std::string* out);
