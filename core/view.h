// A read-only window onto the mapped file, and the only way the core reads it.
//
// Every read names an offset from the start of the view and says whether the
// bytes were there. Offsets are 64-bit so that an offset plus a length taken
// from the file can never wrap around and pass a bounds test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

struct View {
  const uint8_t* base = nullptr;
  uint64_t size = 0;
};

#if !defined(_WIN32)
// list-exports on Linux reads the file instead of mapping it
// (platform_posix.cpp): the view is then a buffer that holds the file's bytes
// at their own offsets, but only the pages read so far, a bit each in
// `loaded`. ViewHas reads the pages of a range before it admits it, so every
// read after it (the accessors here, and loops over a range admitted once)
// finds the file's bytes. A page the file no longer has ends the guarded
// stretch the read is in, as a fault of a mapped page would.
struct ReadView {
  const uint8_t* base = nullptr;  // the buffer while a file is read into it
  const uint64_t* loaded = nullptr;
  unsigned pageShift = 12;
};
extern ReadView gReadView;
// Reads the pages of the range that are not there yet; out of line, as the
// reads are rare next to the checks.
bool LoadReadViewRange(uint64_t offset, uint64_t length);

inline bool ReadViewHas(uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  const uint64_t first = offset >> gReadView.pageShift;
  if (first == (offset + length - 1) >> gReadView.pageShift && (gReadView.loaded[first >> 6] >> (first & 63) & 1) != 0) {
    return true;
  }
  return LoadReadViewRange(offset, length);
}
#endif

inline bool ViewHas(const View& view, uint64_t offset, uint64_t length) {
  if (offset > view.size || length > view.size - offset) return false;
#if !defined(_WIN32)
  if (view.base == gReadView.base && view.base != nullptr) return ReadViewHas(offset, length);
#endif
  return true;
}

inline bool ReadU16(const View& view, uint64_t offset, uint16_t* out) {
  if (!ViewHas(view, offset, 2)) return false;
  const uint8_t* p = view.base + offset;
  *out = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return true;
}

// A 32-bit field inside a range of the view that ViewHas has already
// admitted, for loops that check their whole range once.
// On a little-endian machine the field is one load.
inline uint32_t LoadU32(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
#else
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
#endif
}

inline uint16_t LoadU16(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t value;
  std::memcpy(&value, p, 2);
  return value;
#else
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
#endif
}

inline bool ReadU32(const View& view, uint64_t offset, uint32_t* out) {
  if (!ViewHas(view, offset, 4)) return false;
  *out = LoadU32(view.base + offset);
  return true;
}

// A NUL-terminated string inside the view: its bytes up to the NUL, or up to
// the end of the view when the file ends first. Never reads past the view.
struct ViewString {
  const char* text;
  size_t length;
};

// Where the first NUL of the `n` bytes at `p` is, or `n`; memchr's answer.
inline size_t FindNulAfresh(const char* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n;
}

// The same for a name, which is mostly a few dozen bytes: when the `n` bytes
// hold 64, those are searched 16 at a time without the cost of a call, and
// only a longer name goes to memchr. Never reads past the `n`.
inline size_t FindNul(const char* p, size_t n) {
#ifdef __SSE2__
  if (n >= 64) {
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < 64; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) {
        return i + static_cast<size_t>(__builtin_ctz(m));
      }
    }
    return 64 + FindNulAfresh(p + 64, n - 64);
  }
#endif
  return FindNulAfresh(p, n);
}

#if !defined(_WIN32)
// A string in a reading view: read a page at a time up to the NUL, so that
// a name needs its own pages only.
__attribute__((noinline)) inline ViewString ReadStringPaged(const View& view, uint64_t offset) {
  const char* start = reinterpret_cast<const char*>(view.base + offset);
  const size_t room = static_cast<size_t>(view.size - offset);
  const uint64_t page = uint64_t{1} << gReadView.pageShift;
  size_t searched = 0;
  while (searched < room) {
    const uint64_t at = offset + searched;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(page - (at & (page - 1)), room - searched));
    if (!ReadViewHas(at, piece)) return {start, searched};
    const size_t found = FindNul(start + searched, piece);
    if (found < piece) return {start, searched + found};
    searched += piece;
  }
  return {start, room};
}
#endif

// Inline, as it is called once for every name of a table.
__attribute__((always_inline)) inline ViewString ReadString(const View& view, uint64_t offset) {
  if (offset >= view.size) return {"", 0};
#if !defined(_WIN32)
  if (view.base == gReadView.base && view.base != nullptr) return ReadStringPaged(view, offset);
#endif
  const char* start = reinterpret_cast<const char*>(view.base + offset);
  return {start, FindNul(start, static_cast<size_t>(view.size - offset))};
}
