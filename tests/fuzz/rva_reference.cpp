/*
 * Translates an RVA by a plain scan of the section headers, assembling each little-endian field
 * from single bytes, so the table needs no alignment.
 */
#include "rva_reference.h"

namespace fuzzing {

namespace {

uint32_t Field(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool ReferenceTranslate(const View& view, uint64_t table, uint32_t count, uint32_t rva, uint64_t* offset) {
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t header = table + uint64_t{i} * 40;
    if (header + 0x18 > view.size) return false;
    const uint8_t* h = view.base + header;
    uint32_t va = Field(h + 0x0C), raw = Field(h + 0x10), ptr = Field(h + 0x14);
    // The end wraps: va 0xFFFFF000 with raw 0x2000 ends at 0x1000, so that section holds no rva.
    if (rva < va || rva >= static_cast<uint32_t>(va + raw)) continue;
    uint64_t place = uint64_t{ptr} + (rva - va);
    if (place >= view.size) return false;  // the first match decides, even outside the file
    *offset = place;
    return true;
  }
  return false;
}

}  // namespace fuzzing
