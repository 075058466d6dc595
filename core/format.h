// Text formatting with exactly the characters of the platform's wsprintfA for
// the four conversions the listing uses: %s, %u, %lu and %lX. Unlike
// wsprintfA it has no 1,024-character limit: the text grows to hold a long
// name instead of being cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

struct FormatArg {
  enum Kind { kNumber, kText } kind;
  uint32_t number;
  const char* text;
  size_t length;

  FormatArg(uint32_t value) : kind(kNumber), number(value), text(nullptr), length(0) {}  // NOLINT
  FormatArg(const char* value, size_t size) : kind(kText), number(0), text(value), length(size) {}
};

// Replaces `out` with `format` expanded. A conversion with no argument left,
// or of a kind the format does not expect, expands to nothing.
void FormatText(std::string* out, const char* format, std::initializer_list<FormatArg> args);

// The listing's row, "%lX\t%u\t%s" with the function's RVA, its ordinal and its
// name, written straight into `out` with a NUL after it: the same characters
// as FormatText gives, without its general work per row. `out` must have room
// for kRowRoom + `length` characters. Returns the length of the row.
constexpr size_t kRowRoom = 8 + 1 + 10 + 1 + 1;
size_t FormatRow(char* out, uint32_t functionRva, uint32_t ordinal, const char* name, size_t length);

