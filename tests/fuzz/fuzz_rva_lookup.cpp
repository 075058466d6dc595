// Fuzz target: RVA translation over forged section tables. The input is a
// compact description of a table, so that the fuzzer spends its time on
// overlapping, empty, wrapping and out-of-file sections rather than on
// finding the headers first:
//
//   byte 0      flags: bit 0 PE32+ headers; bit 1 the view ends inside the table
//   bytes 1-2   NumberOfSections as the header states it (may exceed the table)
//   bytes 3-4   bytes of file after the table (up to 511, so at most 12
//               zero headers more), or with bit 1 where the view ends
//   then        12 bytes per section header: VirtualAddress, SizeOfRawData,
//               PointerToRawData (little-endian)
//
// Every section edge (and the RVA before it) is translated by the linear
// search over the layout, by the per-listing SectionLookup, and by a reference
// written here from the rule (first header in table order whose
// [VirtualAddress, VirtualAddress + SizeOfRawData) holds the RVA); the first
// few also by RvaToViewAddress on the view. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rva.h"
#include "rva_reference.h"

namespace {

constexpr uint32_t kNtOffset = 0x40;
// Past the point where the lookup builds its index, and few enough that the
// probes (which cost sections squared) leave the fuzzer thousands of inputs a
// second.
constexpr size_t kMaxSections = 32;

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

[[noreturn]] void Fail(const char* what, uint32_t rva, bool a, uint64_t offA, bool b, uint64_t offB) {
  std::fprintf(stderr, "rva_lookup: %s for RVA %#x: %d/%#llx against %d/%#llx\n", what, rva, a,
               static_cast<unsigned long long>(offA), b, static_cast<unsigned long long>(offB));
  std::abort();
}

void Compare(const char* what, uint32_t rva, bool a, uint64_t offA, bool b, uint64_t offB) {
  if (a != b || (a && offA != offB)) Fail(what, rva, a, offA, b, offB);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  bool plus = (data[0] & 1) != 0;
  bool cut = (data[0] & 2) != 0;
  uint32_t stated = static_cast<uint32_t>(data[1] | data[2] << 8);
  uint32_t extra = static_cast<uint32_t>(data[3] | data[4] << 8);
  size_t written = (size - 5) / 12;
  if (written > kMaxSections) written = kMaxSections;

  uint64_t table = kNtOffset + (plus ? 264 : 248);
  uint64_t tableEnd = table + written * 40;
  uint64_t fileSize = cut ? table + extra % (written * 40 + 1) : tableEnd + extra % 0x200;
  std::vector<uint8_t> bytes(static_cast<size_t>(tableEnd > fileSize ? tableEnd : fileSize), 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put32(&bytes, 0x3C, kNtOffset);
  Put32(&bytes, kNtOffset, 0x00004550);
  Put16(&bytes, kNtOffset + 6, stated);
  Put16(&bytes, kNtOffset + 24, plus ? 0x20B : 0x10B);
  for (size_t i = 0; i < written; ++i) {
    const uint8_t* in = data + 5 + 12 * i;
    size_t header = static_cast<size_t>(table + 40 * i);
    Put32(&bytes, header + 0x08, Get32(in + 4));  // VirtualSize, never consulted
    Put32(&bytes, header + 0x0C, Get32(in));
    Put32(&bytes, header + 0x10, Get32(in + 4));
    Put32(&bytes, header + 0x14, Get32(in + 8));
  }
  std::vector<uint8_t> file(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fileSize));
  View view;
  view.base = file.data();
  view.size = file.size();

  // `file` is exactly the view, so a read past the view is a read past the
  // allocation.
  ImageLayout layout = ReadImageLayout(view, kNtOffset);
  if (layout.sectionTableOffset != table || layout.sectionCount != stated) {
    std::fprintf(stderr, "rva_lookup: layout read wrongly\n");
    std::abort();
  }
  SectionLookup lookup;
  BuildSectionLookup(view, layout, &lookup);

  std::vector<uint32_t> probes = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (size_t i = 0; i < written; ++i) {
    const uint8_t* in = data + 5 + 12 * i;
    uint32_t va = Get32(in), end = va + Get32(in + 4);
    // Which header answers can change only at a section's first RVA and at
    // its end, and within one header the place follows the RVA: an edge and
    // the RVA before it show every piece of the answer.
    probes.insert(probes.end(), {va - 1, va, end - 1, end});
  }
  for (size_t p = 0; p < probes.size(); ++p) {
    uint32_t rva = probes[p];
    uint64_t ref = 0, linear = 0, indexed = 0;
    bool r = fuzzing::ReferenceTranslate(view, table, stated, rva, &ref);
    bool l = TranslateLinear(view, layout, rva, &linear);
    bool x = LookupRva(lookup, rva, &indexed);
    Compare("linear search differs from the rule", rva, l, linear, r, ref);
    Compare(lookup.indexed ? "indexed lookup differs from the linear search"
                           : "lookup differs from the linear search",
            rva, x, indexed, l, linear);
    // RvaToViewAddress adds only the reading of the layout from e_lfanew,
    // which is the same for every RVA: a few probes show it.
    if (p < 16) {
      uint64_t whole = 0;
      bool w = RvaToViewAddress(view, rva, &whole);
      Compare("RvaToViewAddress differs from the rule", rva, w, whole, r, ref);
    }
  }
  return 0;
}
