#include "hybrid_view.h"

#include <algorithm>
#include <new>

#include "pe_layout.h"
#include "rva.h"

namespace {

// PE32+ positions, from the start of the NT headers and of the load configuration.
constexpr uint64_t kSizeOfHeadersPe32Plus = 4 + 20 + 60;
constexpr uint64_t kLoadConfigEntryPe32Plus = pe::kExportEntryPe32Plus + 10 * 8;
constexpr uint64_t kLoadConfigDynamicRelocOffset = 0xE0;   // DynamicValueRelocTableOffset
constexpr uint64_t kLoadConfigDynamicRelocSection = 0xE4;  // DynamicValueRelocTableSection, 1-based
constexpr uint32_t kLoadConfigSizeWithTable = 0xE6;
static_assert(kLoadConfigEntryPe32Plus == 0xD8, "PE32+ load configuration entry");

constexpr uint32_t kRelocTableHeader = 8;    // Version, Size
constexpr uint32_t kRelocEntryHeader = 12;   // Symbol (64 bits), BaseRelocSize
constexpr uint32_t kBlockHeader = 8;         // page RVA, SizeOfBlock

enum FixupType : uint16_t { kZeroFill = 0, kValue = 1, kDelta = 2 };

class EcViewMaker {
 public:
  EcViewMaker(const View& file, uint64_t ntOffset, EcViewImage* out) : file_(file), nt_(ntOffset), out_(*out) {}

  void Make() {
    uint16_t machine = 0, magic = 0;
    if (!ReadU16(file_, nt_ + pe::kMachineOffset, &machine) || machine != kMachineArm64 ||
        !ReadU16(file_, nt_ + pe::kOptionalMagicOffset, &magic) || magic != pe::kOptionalMagicPe32Plus) {
      return;
    }
    uint32_t configRva = 0;
    if (!ReadU32(file_, nt_ + kLoadConfigEntryPe32Plus, &configRva) || configRva == 0) return;
    uint64_t config = 0;
    uint32_t configSize = 0;
    if (!RvaToViewAddress(file_, configRva, &config) || !ReadU32(file_, config, &configSize)) {
      Stop(EcViewStop::kLoadConfig);
      return;
    }
    // An older, shorter load configuration has no place for the table.
    if (configSize < kLoadConfigSizeWithTable) return;
    uint32_t tableOffset = 0;
    uint16_t tableSection = 0;
    if (!ReadU32(file_, config + kLoadConfigDynamicRelocOffset, &tableOffset) ||
        !ReadU16(file_, config + kLoadConfigDynamicRelocSection, &tableSection)) {
      Stop(EcViewStop::kLoadConfig);
      return;
    }
    if (tableSection == 0) return;
    uint64_t table = 0, tableEnd = 0;
    if (!LocateTable(tableSection, tableOffset, &table, &tableEnd)) {
      Stop(EcViewStop::kRelocTable);
      return;
    }
    WalkEntries(table, tableEnd);
    if (out_.hybrid && out_.stop == EcViewStop::kNone && !out_.copy.empty()) {
      out_.view.base = out_.copy.data();
      out_.view.size = out_.copy.size();
    }
  }

 private:
  void Stop(EcViewStop stop) {
    out_.hybrid = true;
    out_.stop = stop;
  }

  // The table lies in its section's raw data, `offset` bytes in; it is
  // {Version 1, Size} and Size bytes of entries. `end` is where they end.
  bool LocateTable(uint16_t section, uint32_t offset, uint64_t* at, uint64_t* end) {
    ImageLayout layout = ReadImageLayout(file_, nt_);
    if (section > layout.sectionCount) return false;
    uint64_t header = layout.sectionTableOffset + uint64_t{section - 1u} * pe::kSectionHeaderSize;
    uint32_t raw = 0, pointer = 0;
    if (!ReadU32(file_, header + pe::kSectionSizeOfRawData, &raw) ||
        !ReadU32(file_, header + pe::kSectionPointerToRawData, &pointer)) {
      return false;
    }
    uint64_t rawEnd = std::min<uint64_t>(uint64_t{pointer} + raw, file_.size);
    uint64_t start = uint64_t{pointer} + offset;
    uint32_t version = 0, size = 0;
    if (start > rawEnd || rawEnd - start < kRelocTableHeader || !ReadU32(file_, start, &version) ||
        !ReadU32(file_, start + 4, &size) || version != 1 || size > rawEnd - start - kRelocTableHeader) {
      return false;
    }
    *at = start + kRelocTableHeader;
    *end = *at + size;
    return true;
  }

  void WalkEntries(uint64_t at, uint64_t end) {
    while (at < end) {
      uint32_t symbolLow = 0, symbolHigh = 0, size = 0;
      if (end - at < kRelocEntryHeader) {
        Stop(EcViewStop::kRelocEntry);
        return;
      }
      ReadU32(file_, at, &symbolLow);
      ReadU32(file_, at + 4, &symbolHigh);
      ReadU32(file_, at + 8, &size);
      at += kRelocEntryHeader;
      if (size > end - at) {
        Stop(EcViewStop::kRelocEntry);
        return;
      }
      uint64_t symbol = (uint64_t{symbolHigh} << 32) | symbolLow;
      if (symbol == kDynamicRelocationArm64X) {
        out_.hybrid = true;
        if (!ApplyBlocks(at, at + size)) return;
      }
      at += size;
    }
  }

  bool ApplyBlocks(uint64_t at, uint64_t end) {
    while (at < end) {
      uint32_t page = 0, blockSize = 0;
      if (end - at < kBlockHeader || !ReadU32(file_, at, &page) || !ReadU32(file_, at + 4, &blockSize) ||
          blockSize < kBlockHeader || blockSize > end - at) {
        Stop(EcViewStop::kBlock);
        return false;
      }
      if (!ApplyFixups(page, at + kBlockHeader, at + blockSize)) return false;
      at += blockSize;
    }
    return true;
  }

  // Fixups are u16s: the offset in the page in bits 0-11, the type in 12-13,
  // and in 14-15 the size (1 << n bytes) for zero-fill and value, or for a
  // delta its sign (bit 14) and scale (bit 15: 8, else 4). A value follows
  // in as many u16s as its bytes need; a delta's count in one.
  bool ApplyFixups(uint32_t page, uint64_t at, uint64_t end) {
    while (end - at >= 2) {
      uint16_t fixup = 0;
      ReadU16(file_, at, &fixup);
      at += 2;
      // Blocks end on a 4-byte boundary; a zero u16 pads them.
      if (fixup == 0) break;
      uint64_t target = uint64_t{page} + (fixup & 0xFFF);
      uint16_t type = (fixup >> 12) & 3;
      uint16_t arg = fixup >> 14;
      uint8_t bytes[8] = {};
      uint32_t length = 0;
      if (type == kZeroFill || type == kValue) {
        length = 1u << arg;
        if (type == kValue) {
          uint64_t words = (length + 1) / 2;
          if (end - at < words * 2) {
            Stop(EcViewStop::kFixup);
            return false;
          }
          for (uint64_t w = 0; w < words; ++w) {
            uint16_t word = 0;
            ReadU16(file_, at + w * 2, &word);
            bytes[w * 2] = static_cast<uint8_t>(word);
            if (w * 2 + 1 < length) bytes[w * 2 + 1] = static_cast<uint8_t>(word >> 8);
          }
          at += words * 2;
        }
        if (!Write(target, bytes, length, false)) return false;
      } else if (type == kDelta) {
        uint16_t count = 0;
        if (end - at < 2) {
          Stop(EcViewStop::kFixup);
          return false;
        }
        ReadU16(file_, at, &count);
        at += 2;
        uint64_t delta = uint64_t{count} * ((arg & 2) ? 8 : 4);
        if (arg & 1) delta = 0 - delta;
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(delta >> (8 * i));
        if (!Write(target, bytes, 8, true)) return false;
      } else {
        Stop(EcViewStop::kFixup);
        return false;
      }
      ++out_.fixups;
    }
    return true;
  }

  // Where the `length` bytes at `rva` lie in the file: in a section's raw
  // data, or else in the headers, which map at RVA 0 as the file has them
  // (up to SizeOfHeaders).
  bool Place(uint64_t rva, uint32_t length, uint64_t* offset) {
    if (rva > UINT32_MAX) return false;
    if (!out_.haveLookup) {
      BuildSectionLookup(file_, ReadImageLayout(file_, nt_), &out_.lookup);
      out_.haveLookup = true;
    }
    if (!LookupRva(out_.lookup, static_cast<uint32_t>(rva), offset)) {
      uint32_t headers = 0;
      ReadU32(file_, nt_ + kSizeOfHeadersPe32Plus, &headers);
      if (rva + length > headers) return false;
      *offset = rva;
    }
    return ViewHas(file_, *offset, length);
  }

  bool Write(uint64_t rva, const uint8_t* bytes, uint32_t length, bool add) {
    uint64_t offset = 0;
    if (!Place(rva, length, &offset)) {
      Stop(EcViewStop::kTarget);
      return false;
    }
    if (out_.copy.empty()) {
      ViewHas(file_, 0, file_.size);  // a file being read: all of its pages, for the copy
      try {
        out_.copy.assign(file_.base, file_.base + file_.size);
      } catch (const std::bad_alloc&) {
        Stop(EcViewStop::kMemory);
        return false;
      }
    }
    uint8_t* to = out_.copy.data() + offset;
    if (!add) {
      std::copy(bytes, bytes + length, to);
      return true;
    }
    unsigned carry = 0;
    for (uint32_t i = 0; i < length; ++i) {
      unsigned sum = to[i] + bytes[i] + carry;
      to[i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    return true;
  }

  const View& file_;
  uint64_t nt_;
  EcViewImage& out_;
};

}  // namespace

void MakeEcView(const View& file, uint64_t ntOffset, EcViewImage* out) {
  out->hybrid = false;
  out->stop = EcViewStop::kNone;
  out->fixups = 0;
  out->copy.clear();
  out->view = file;
  out->haveLookup = false;
  EcViewMaker(file, ntOffset, out).Make();
  if (out->stop != EcViewStop::kNone) out->copy.clear();
}

const char* EcViewStopName(EcViewStop stop) {
  switch (stop) {
    case EcViewStop::kNone: return nullptr;
    case EcViewStop::kLoadConfig: return "load-config";
    case EcViewStop::kRelocTable: return "relocation-table";
    case EcViewStop::kRelocEntry: return "relocation-entry";
    case EcViewStop::kBlock: return "relocation-block";
    case EcViewStop::kFixup: return "fixup";
    case EcViewStop::kTarget: return "fixup-target";
    case EcViewStop::kMemory: return "memory";
  }
  return nullptr;
}
