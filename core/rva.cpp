#include "rva.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pe_layout.h"

namespace {

// Above this many usable headers the per-listing index pays for itself.
constexpr uint32_t kLinearSearchLimit = 16;

struct SectionFields {
  uint32_t virtualAddress;
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
};

// Headers are searched in order until one no longer lies in the view: a
// NumberOfSections larger than the file holds simply ends the search there.
uint32_t UsableSectionCount(const View& view, const ImageLayout& layout) {
  if (layout.sectionTableOffset > view.size) return 0;
  uint64_t room = view.size - layout.sectionTableOffset;
  uint64_t whole = room / pe::kSectionHeaderSize;
  uint64_t count = std::min<uint64_t>(layout.sectionCount, whole);
  // A last, partial header still counts when its three fields are in the view.
  if (count < layout.sectionCount && room % pe::kSectionHeaderSize >= pe::kSectionFieldsEnd) {
    ++count;
  }
  // The searches read the headers' fields directly from here on.
  ViewHas(view, layout.sectionTableOffset, std::min<uint64_t>(count * pe::kSectionHeaderSize, room));
  return static_cast<uint32_t>(count);
}

SectionFields ReadSection(const View& view, const ImageLayout& layout, uint32_t index) {
  uint64_t header = layout.sectionTableOffset + uint64_t{index} * pe::kSectionHeaderSize;
  SectionFields s{};
  ReadU32(view, header + pe::kSectionVirtualAddress, &s.virtualAddress);
  ReadU32(view, header + pe::kSectionSizeOfRawData, &s.sizeOfRawData);
  ReadU32(view, header + pe::kSectionPointerToRawData, &s.pointerToRawData);
  return s;
}

// The end of a section's interval, taken in 32 bits as the loader's
// arithmetic does; a section whose end wraps or equals its start covers nothing.
bool SectionInterval(const SectionFields& s, uint32_t* end) {
  *end = s.virtualAddress + s.sizeOfRawData;
  return *end > s.virtualAddress;
}

bool PlaceInView(const View& view, uint32_t pointerToRawData, uint32_t delta, uint64_t* offset) {
  uint64_t place = uint64_t{pointerToRawData} + delta;
  if (place >= view.size) return false;
  *offset = place;
  return true;
}

}  // namespace

uint64_t gSectionHeadersRead = 0;

ImageLayout ReadImageLayout(const View& view, uint64_t ntOffset) {
  ImageLayout layout;
  layout.ntOffset = ntOffset;
  uint16_t magic = 0;
  bool plus = ReadU16(view, ntOffset + pe::kOptionalMagicOffset, &magic) &&
              magic == pe::kOptionalMagicPe32Plus;
  layout.exportEntryOffset = ntOffset + (plus ? pe::kExportEntryPe32Plus : pe::kExportEntryPe32);
  layout.sectionTableOffset = ntOffset + (plus ? pe::kSectionTablePe32Plus : pe::kSectionTablePe32);
  uint16_t count = 0;
  if (ReadU16(view, ntOffset + pe::kNumberOfSectionsOffset, &count)) layout.sectionCount = count;
  return layout;
}

namespace {

// The linear search over `count` usable headers, whose three fields
// UsableSectionCount has found in the view. A field is read only when the test
// before it passed: most headers are passed over on VirtualAddress alone.
bool SearchSections(const View& view, uint64_t table, uint32_t count, uint32_t rva,
                    uint64_t* offset, bool* held = nullptr) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* header = view.base + table + uint64_t{i} * pe::kSectionHeaderSize;
    uint32_t virtualAddress = LoadU32(header + pe::kSectionVirtualAddress);
    if (rva < virtualAddress) continue;
    if (rva >= virtualAddress + LoadU32(header + pe::kSectionSizeOfRawData)) continue;
    gSectionHeadersRead += i + 1;
    if (held != nullptr) *held = true;
    return PlaceInView(view, LoadU32(header + pe::kSectionPointerToRawData), rva - virtualAddress,
                       offset);
  }
  gSectionHeadersRead += count;
  return false;
}

}  // namespace

bool TranslateLinear(const View& view, const ImageLayout& layout, uint32_t rva, uint64_t* offset) {
  return SearchSections(view, layout.sectionTableOffset, UsableSectionCount(view, layout), rva,
                        offset);
}

bool RvaToViewAddress(const View& view, uint32_t rva, uint64_t* offset) {
  return PlaceOfRva(view, rva, offset) == RvaPlace::kInView;
}

RvaPlace PlaceOfRva(const View& view, uint32_t rva, uint64_t* offset) {
  uint32_t lfanew = 0;
  if (!ReadU32(view, pe::kDosLfanewOffset, &lfanew)) return RvaPlace::kInNoSection;
  ImageLayout layout = ReadImageLayout(view, lfanew);
  bool held = false;
  if (SearchSections(view, layout.sectionTableOffset, UsableSectionCount(view, layout), rva, offset, &held)) {
    return RvaPlace::kInView;
  }
  return held ? RvaPlace::kPastEnd : RvaPlace::kInNoSection;
}

void BuildSectionLookup(const View& view, const ImageLayout& layout, SectionLookup* lookup) {
  lookup->view = view;
  lookup->layout = layout;
  lookup->segmentStart.clear();
  lookup->segmentSection.clear();
  lookup->sectionVa.clear();
  lookup->sectionRaw.clear();
  lookup->events.clear();
  lookup->lastFrom = 0;
  lookup->lastTo = 0;
  lookup->lastHeld = false;
  uint32_t count = UsableSectionCount(view, layout);
  lookup->usableCount = count;
  lookup->indexed = count > kLinearSearchLimit;
  if (!lookup->indexed) return;
  gSectionHeadersRead += count;

  // Sweep over the interval ends: each elementary segment is answered by the
  // lowest-numbered section covering it, which is what the linear search
  // would find first. Everything allocated while the headers are read belongs
  // to the lookup; the sweep after them reads no more of the view.
  std::vector<std::pair<uint32_t, int32_t>>& events = lookup->events;
  events.reserve(uint64_t{count} * 2);
  lookup->sectionVa.resize(count);
  lookup->sectionRaw.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    SectionFields s = ReadSection(view, layout, i);
    lookup->sectionVa[i] = s.virtualAddress;
    lookup->sectionRaw[i] = s.pointerToRawData;
    uint32_t end = 0;
    if (!SectionInterval(s, &end)) continue;
    events.emplace_back(s.virtualAddress, static_cast<int32_t>(i) + 1);
    events.emplace_back(end, -(static_cast<int32_t>(i) + 1));
  }
  std::sort(events.begin(), events.end());
  std::set<int32_t> active;
  size_t e = 0;
  while (e < events.size()) {
    uint32_t position = events[e].first;
    for (; e < events.size() && events[e].first == position; ++e) {
      int32_t tag = events[e].second;
      if (tag > 0) {
        active.insert(tag - 1);
      } else {
        active.erase(-tag - 1);
      }
    }
    int32_t answer = active.empty() ? -1 : *active.begin();
    if (!lookup->segmentSection.empty() && lookup->segmentSection.back() == answer) continue;
    lookup->segmentStart.push_back(position);
    lookup->segmentSection.push_back(answer);
  }
  std::vector<std::pair<uint32_t, int32_t>>().swap(events);  // not needed past the build
}

bool LookupRvaAfresh(const SectionLookup& lookup, uint32_t rva, uint64_t* offset) {
  // The stretch of RVAs around `rva` whose answer is the same, narrowed as
  // the search passes the sections that do not hold it.
  uint64_t from = 0, to = uint64_t{1} << 32;
  if (lookup.indexed) {
    auto it = std::upper_bound(lookup.segmentStart.begin(), lookup.segmentStart.end(), rva);
    if (it != lookup.segmentStart.end()) to = *it;
    int32_t section = -1;
    if (it != lookup.segmentStart.begin()) {
      from = *(it - 1);
      section = lookup.segmentSection[static_cast<size_t>(it - lookup.segmentStart.begin()) - 1];
    }
    lookup.lastFrom = static_cast<uint32_t>(from);
    lookup.lastTo = to;
    lookup.lastHeld = section >= 0;
    if (section < 0) return false;
    lookup.lastVa = lookup.sectionVa[static_cast<size_t>(section)];
    lookup.lastRaw = lookup.sectionRaw[static_cast<size_t>(section)];
    return PlaceInView(lookup.view, lookup.lastRaw, rva - lookup.lastVa, offset);
  }
  const View& view = lookup.view;
  const uint8_t* table = view.base + lookup.layout.sectionTableOffset;
  for (uint32_t i = 0; i < lookup.usableCount; ++i) {
    const uint8_t* header = table + uint64_t{i} * pe::kSectionHeaderSize;
    uint32_t virtualAddress = LoadU32(header + pe::kSectionVirtualAddress);
    uint32_t end = virtualAddress + LoadU32(header + pe::kSectionSizeOfRawData);
    if (end <= virtualAddress) continue;  // wraps or is empty: covers nothing
    if (rva < virtualAddress) {
      to = std::min<uint64_t>(to, virtualAddress);
      continue;
    }
    if (rva >= end) {
      from = std::max<uint64_t>(from, end);
      continue;
    }
    // The first section to hold the RVA; the ones before it hold none of
    // the stretch, the ones after it do not matter.
    gSectionHeadersRead += i + 1;
    lookup.lastFrom = static_cast<uint32_t>(std::max<uint64_t>(from, virtualAddress));
    lookup.lastTo = std::min<uint64_t>(to, end);
    lookup.lastHeld = true;
    lookup.lastVa = virtualAddress;
    lookup.lastRaw = LoadU32(header + pe::kSectionPointerToRawData);
    return PlaceInView(view, lookup.lastRaw, rva - virtualAddress, offset);
  }
  gSectionHeadersRead += lookup.usableCount;
  lookup.lastFrom = static_cast<uint32_t>(from);
  lookup.lastTo = to;
  lookup.lastHeld = false;
  return false;
}
