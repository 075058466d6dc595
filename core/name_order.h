// Whether a table's name array is in the order the loader's lookup by name
// needs. The loader finds a name by binary search with strcmp over the name
// array, so an array out of that order hides names that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "export_walk.h"

enum class NamesSorted { kUnknown, kSorted, kUnsorted };

namespace name_order_detail {

inline int ByteOrder(char a, char b) {
  const auto x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// The order of the eight bytes at `a` and at `b`, read big-endian so that
// the words order as their bytes do.
inline int WordOrder(const char* a, const char* b) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x == y) return 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  x = __builtin_bswap64(x);
  y = __builtin_bswap64(y);
#endif
  return x < y ? -1 : 1;
}

#ifdef __SSE2__
// The first of the 16 bytes at `a` and at `b` that differ, or 16.
inline unsigned FirstDifference16(const char* a, const char* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
  return same == 0xFFFF ? 16 : static_cast<unsigned>(__builtin_ctz(~same));
}
#endif

// Names whose first 32 bytes are the same, out of line so that the inline
// comparison needs no room for a call.
__attribute__((noinline)) inline int CompareNamesPast32(const char* a, size_t aLength, const char* b,
                                                        size_t bLength) {
  const size_t common = aLength < bLength ? aLength : bLength;
  const int byBytes = std::memcmp(a + 32, b + 32, common - 32);
  if (byBytes != 0) return byBytes;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

}  // namespace name_order_detail

// strcmp's order over the bytes up to the NUL: unsigned bytes, a prefix first.
// Neighbours in a name array mostly differ within their first 32 bytes, and
// the walk compares every row with the one before, so those bytes are
// compared inline, 16 at a time (the last piece read again where it overlaps
// the one before: no byte past either name is read); only a longer common
// stretch goes to memcmp.
__attribute__((always_inline)) inline int CompareNames(const char* a, size_t aLength, const char* b,
                                                   size_t bLength) {
  using namespace name_order_detail;
  const size_t common = aLength < bLength ? aLength : bLength;
  // Asked only once the bytes are the same.
  auto byLength = [aLength, bLength]() __attribute__((always_inline)) {
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
  };
#ifdef __SSE2__
  if (common >= 16) {
    unsigned d = FirstDifference16(a, b);
    if (d < 16) return ByteOrder(a[d], b[d]);
    if (common <= 32) {
      const size_t at = common - 16;
      d = FirstDifference16(a + at, b + at);
      return d < 16 ? ByteOrder(a[at + d], b[at + d]) : byLength();
    }
    d = FirstDifference16(a + 16, b + 16);
    if (d < 16) return ByteOrder(a[16 + d], b[16 + d]);
    return CompareNamesPast32(a, aLength, b, bLength);
  }
#else
  if (common >= 16) {
    const int byBytes = std::memcmp(a, b, common);
    return byBytes != 0 ? byBytes : byLength();
  }
#endif
  if (common >= 8) {
    if (int byWord = WordOrder(a, b)) return byWord;
    const int byWord = WordOrder(a + common - 8, b + common - 8);
    return byWord != 0 ? byWord : byLength();
  }
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return ByteOrder(a[i], b[i]);
  }
  return byLength();
}

// Fed the name rows of one walk, in name-array order. Two equal names side
// by side are in order: the search finds one of them.
class NameOrder {
 public:
  void Start() { *this = NameOrder(); }
  void Directory(const ExportDirectoryFields& d) {
    haveDirectory_ = true;
    numberOfNames_ = d.numberOfNames;
  }
  // The row's name lies in the view, which stays mapped for the whole walk.
  void Row(const ExportNameRow& row) { Name(row.name); }
  __attribute__((always_inline)) void Name(const ViewString& name) {
    // The first row is compared with the empty name, which orders first.
    if (CompareNames(last_.text, last_.length, name.text, name.length) > 0) unsorted_ = true;
    last_ = name;
    ++rows_;
  }
  // Out of order as soon as two rows read are; in order only when every row
  // of NumberOfNames was read; unknown otherwise (no directory, a cut array).
  NamesSorted State() const {
    if (unsorted_) return NamesSorted::kUnsorted;
    return haveDirectory_ && rows_ == numberOfNames_ ? NamesSorted::kSorted : NamesSorted::kUnknown;
  }

 private:
  bool haveDirectory_ = false;
  bool unsorted_ = false;
  uint64_t numberOfNames_ = 0, rows_ = 0;
  ViewString last_{"", 0};
};

// JSON's true, false or null; CSV writes the same words, empty for null.
inline const char* NamesSortedWord(NamesSorted state) {
  return state == NamesSorted::kSorted ? "true" : state == NamesSorted::kUnsorted ? "false" : nullptr;
}
