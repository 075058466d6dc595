// Turning RVAs into positions in the mapped file through the section table.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "view.h"

// Where the parts of the NT headers that the tool reads lie in the view.
// PE32+ images (optional header magic 0x20B) have a longer optional header;
// every other image is read with the PE32 positions, whatever its
// SizeOfOptionalHeader says.
struct ImageLayout {
  uint64_t ntOffset = 0;
  uint64_t exportEntryOffset = 0;
  uint64_t sectionTableOffset = 0;
  uint32_t sectionCount = 0;  // NumberOfSections; 0 when it is not in the view
};

ImageLayout ReadImageLayout(const View& view, uint64_t ntOffset);

// The view offset where the bytes of `rva` lie: the first section header, in
// table order, whose [VirtualAddress, VirtualAddress + SizeOfRawData) holds
// the RVA (sum taken in 32 bits) decides. False when no section does, or when
// the place it gives lies outside the view. Reads e_lfanew and the table
// afresh on every call.
bool RvaToViewAddress(const View& view, uint32_t rva, uint64_t* offset);

// The same translation, telling apart an RVA no section holds from one a
// section places past the end of the view.
enum class RvaPlace { kInView, kInNoSection, kPastEnd };
RvaPlace PlaceOfRva(const View& view, uint32_t rva, uint64_t* offset);

// The same translation, answered from a table built once per listing when the
// image has many sections, so that a forged table of 65,535 headers cannot
// make a listing cost rows x sections; and, with few sections or many, from
// the stretch of RVAs the last answer holds for, since a table's names and
// entries mostly lie in one section after another.
struct SectionLookup {
  View view;
  ImageLayout layout;
  uint32_t usableCount = 0;  // headers that lie in the view, counted once per listing
  bool indexed = false;
  // With `indexed`: segment k covers [segmentStart[k], segmentStart[k + 1])
  // and is answered by section segmentSection[k] (or none when negative).
  std::vector<uint32_t> segmentStart;
  std::vector<int32_t> segmentSection;
  std::vector<uint32_t> sectionVa;
  std::vector<uint32_t> sectionRaw;
  // Working storage of the build: the interval ends (position, +start or
  // -end tag) gathered while the headers are read. Kept here rather than in
  // the build's frame, since a read that faults resumes past that frame.
  std::vector<std::pair<uint32_t, int32_t>> events;
  // The last answer and every RVA that has the same one: [lastFrom,
  // lastTo) lies in one section, the first in table order to hold any of
  // it (`lastHeld`, placed by lastVa and lastRaw), or in none. Empty when
  // lastTo is 0. A note of the answers, not of the table: kept by lookups
  // that are otherwise read-only.
  mutable uint32_t lastFrom = 0;
  mutable uint64_t lastTo = 0;
  mutable bool lastHeld = false;
  mutable uint32_t lastVa = 0, lastRaw = 0;
};

void BuildSectionLookup(const View& view, const ImageLayout& layout, SectionLookup* lookup);

// The search behind LookupRva when the RVA is not in the last answer's stretch.
bool LookupRvaAfresh(const SectionLookup& lookup, uint32_t rva, uint64_t* offset);

inline bool LookupRva(const SectionLookup& lookup, uint32_t rva, uint64_t* offset) {
  if (rva >= lookup.lastFrom && rva < lookup.lastTo) {
    if (!lookup.lastHeld) return false;
    uint64_t place = uint64_t{lookup.lastRaw} + (rva - lookup.lastVa);
    if (place >= lookup.view.size) return false;
    *offset = place;
    return true;
  }
  return LookupRvaAfresh(lookup, rva, offset);
}

// The linear search itself, over a layout already read.
bool TranslateLinear(const View& view, const ImageLayout& layout, uint32_t rva, uint64_t* offset);

// Section headers read by the translations above since the program started
// (the searches and the building of an index; an indexed answer, or one from
// the last answer's stretch, reads none). Tests read it to show that a
// listing's work follows the size of the file, not rows x sections. One
// addition per translation, not per header.
extern uint64_t gSectionHeadersRead;
