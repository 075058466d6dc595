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
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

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

inline ViewString ReadString(const View& view, uint64_t offset) {
  if (offset >= view.size) return {"", 0};
  const char* start = reinterpret_cast<const char*>(view.base + offset);
  size_t room = static_cast<size_t>(view.size - offset);
#if !defined(_WIN32)
  if (view.base == gReadView.base && view.base != nullptr) {
    // Read a page at a time up to the NUL: a name needs its own pages only.
    const uint64_t page = uint64_t{1} << gReadView.pageShift;
    size_t searched = 0;
    while (searched < room) {
      const uint64_t at = offset + searched;
      size_t piece = static_cast<size_t>(std::min<uint64_t>(page - (at & (page - 1)), room - searched));
      if (!ReadViewHas(at, piece)) return {start, searched};
      if (const void* nul = std::memchr(start + searched, 0, piece)) {
        return {start, static_cast<size_t>(static_cast<const char*>(nul) - start)};
      }
      searched += piece;
    }
    return {start, room};
  }
#endif
  const void* nul = std::memchr(start, 0, room);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : room;
  return {start, length};
}
