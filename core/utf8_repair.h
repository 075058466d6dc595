// The rule by which the pane is handed text that is not valid UTF-8 (see
// docs/DAMAGED-FILES.md, "Names that are not valid UTF-8"): every well-formed
// sequence as it is, every other byte as one U+FFFD. It lives beside the
// portable core, without windows.h, so the host tests run its table too.
#pragma once

#include <cstddef>

// Bytes of a sequence begun at the end of one piece whose end has not been
// seen yet: a lead byte and the continuation bytes that fit it so far.
struct Utf8Carry {
  unsigned char held[3];
  size_t count = 0;
};

// The bytes the pane is handed for `length` bytes of `text`, which follow
// whatever `carry` holds from the pieces before. Writes them to `out` unless
// it is null, and returns how many there are: at most three times the bytes
// fed (`length` and the carried ones), or SIZE_MAX when that would not fit in
// a size_t. A sequence the piece ends inside is kept in `carry` for the next
// piece unless `ends` says the text ends here; then it counts byte by byte.
// Fed in pieces, the text gives exactly what it gives in one piece, and no
// sequence is ever split between two calls' output.
size_t RepairUtf8(Utf8Carry* carry, const char* text, size_t length, bool ends, char* out);

// The length of the well-formed sequence at the start of `p` (1 for ASCII)
// within `available` bytes, or 0 when none starts there: the same table the
// pane's rule uses, for list-exports' JSON.
size_t WellFormedUtf8Length(const unsigned char* p, size_t available);
