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

void AppendDecimal(std::string* out, uint32_t value);
void AppendHex(std::string* out, uint32_t value);
