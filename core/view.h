// A read-only window onto the mapped file, and the only way the core reads it.
//
// Every read names an offset from the start of the view and says whether the
// bytes were there. Offsets are 64-bit so that an offset plus a length taken
// from the file can never wrap around and pass a bounds test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct View {
  const uint8_t* base = nullptr;
  uint64_t size = 0;
};

inline bool ViewHas(const View& view, uint64_t offset, uint64_t length) {
  return offset <= view.size && length <= view.size - offset;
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
  const void* nul = std::memchr(start, 0, room);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : room;
  return {start, length};
}
