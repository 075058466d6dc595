// Decorated C++ names as people read them, for list-exports --demangle.
//
// MSVC names (they start with '?') go to LLVM's Microsoft demangler, the one
// llvm-undname prints with; GNU names (they start with "_Z") to libstdc++'s
// demangler, the one behind abi::__cxa_demangle and c++filt. Every twin links
// the same two, so they print the same text (docs/DECISIONS.md).
#pragma once

#include <cstddef>
#include <string>

enum class Decoration { kNone, kMsvc, kGnu };

// Which demangler a name is for, by its first bytes alone.
Decoration DecorationOf(const char* name, size_t length);

// Names longer than this are not demangled: no linker writes one (MSVC
// shortens longer names to a hash), and it bounds the demanglers' work.
constexpr size_t kDemangleInputLimit = 4096;
// A demangled text longer than this is refused: GNU substitutions let a
// 300-byte name expand to gigabytes, and the demangler is stopped here.
constexpr size_t kDemangleOutputLimit = 1 << 16;

// The demangled text of `name` in *out; false, with *out empty, when the
// name is not decorated, is too long, holds a NUL, the demangler refuses it,
// it does not consume the whole name, or its text would pass the limit.
bool Demangle(const char* name, size_t length, std::string* out);
