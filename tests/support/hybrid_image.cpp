/*
 * Turns two export recipes into one ARM64X image by appending two sections to what BuildImage
 * makes for the native view: a moved copy of the second image's export data, then a load
 * configuration with its fixup table behind it. File offsets are taken from the size of the byte
 * vector just before each append, so those steps can't be swapped. The EC table's RVA and size
 * must be set before EcViewFixups runs, because the default fixups carry them. Fixups are split
 * into page groups, and EncodeBlock packs each group.
 */
#include "hybrid_image.h"

#include <cstring>

namespace testing_pe {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
// With up to 4 KiB of native code the native export data starts at 0x3000, which leaves it 0x2000
// bytes before this section; the EC table in turn has 0x1000 bytes before the configuration.
constexpr uint32_t kEcEdataRva = 0x5000;
constexpr uint32_t kConfigRva = 0x6000;
constexpr uint32_t kLoadConfigSize = 0x140;
constexpr uint32_t kHeadersSize = 0x400;  // where BuildImage puts its first section

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The base-2 logarithm of the size, to fit the top two bits of a fixup word; 1 and unlisted sizes
// give 0.
uint16_t SizeCode(uint8_t size) { return size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0; }

void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }

}  // namespace

std::vector<uint8_t> EncodeBlock(uint32_t page, const std::vector<Arm64XFixup>& fixups) {
  std::vector<uint8_t> block(8, 0);
  // Writing at the current end makes PutU16 grow the block, so each call appends one word.
  auto word = [&block](uint16_t w) { PutU16(&block, block.size(), w); };
  for (const Arm64XFixup& f : fixups) {
    uint16_t offset = static_cast<uint16_t>((f.rva - page) & 0xFFF);
    switch (f.kind) {
      case FixupKind::kZeroFill:
        word(static_cast<uint16_t>(offset | (0 << 12) | (SizeCode(f.size) << 14)));
        break;
      case FixupKind::kValue: {
        // Bits 0 to 11 hold the page offset, 12 and 13 the kind, 14 and 15 the size code. The
        // Machine fixup at RVA 0x84 gives 0x084 | 0x1000 | 0x4000 = 0x5084, then the word 0x8664.
        word(static_cast<uint16_t>(offset | (1 << 12) | (SizeCode(f.size) << 14)));
        auto value = static_cast<uint64_t>(f.value);
        // Low word first; a one-byte value still takes a whole word.
        for (unsigned i = 0; i < (f.size + 1u) / 2; ++i) word(static_cast<uint16_t>(value >> (16 * i)));
        break;
      }
      case FixupKind::kDelta: {
        uint64_t amount = f.value < 0 ? 0 - static_cast<uint64_t>(f.value) : static_cast<uint64_t>(f.value);
        bool eight = amount % 8 == 0;
        // Bit 0 is the sign, bit 1 selects a scale of 8 instead of 4: -12 gives arg 1 and a stored
        // amount of 3, +16 gives arg 2 and 2.
        uint16_t arg = static_cast<uint16_t>((f.value < 0 ? 1 : 0) | (eight ? 2 : 0));
        word(static_cast<uint16_t>(offset | (2 << 12) | (arg << 14)));
        word(static_cast<uint16_t>(amount / (eight ? 8 : 4)));
        break;
      }
    }
  }
  // The size is always even here, so one zero word reaches the boundary; it counts in the block
  // size.
  if (block.size() % 4 != 0) word(0);
  PutU32(&block, 0, page);
  PutU32(&block, 4, static_cast<uint32_t>(block.size()));
  return block;
}

std::vector<Arm64XFixup> EcViewFixups(const HybridImage& h) {
  // Header fields have an RVA equal to their file offset, so the builder's offsets serve as RVAs.
  return {{h.image.ntOffset + 4, FixupKind::kValue, 2, 0x8664},
          {h.image.exportEntryOffset, FixupKind::kValue, 4, h.ecExportRva},
          {h.image.exportEntryOffset + 4, FixupKind::kValue, 4, h.ecExportSize}};
}

HybridImage BuildHybridImage(const ImageRecipe& nativeRecipe, const ImageRecipe& ecRecipe,
                             const std::vector<Arm64XFixup>* fixups) {
  ImageRecipe native = nativeRecipe, ec = ecRecipe;
  native.pe32plus = ec.pe32plus = true;
  HybridImage h;
  h.image = BuildImage(native);
  Image ecImage = BuildImage(ec);
  Image& image = h.image;
  std::vector<uint8_t>& b = image.bytes;
  PutU16(&b, image.ntOffset + 4, 0xAA64);
  PutU32(&b, image.ntOffset + 24 + 60, kHeadersSize);  // SizeOfHeaders

  // The EC table: the other image's export section, its RVAs moved to its place here.
  uint32_t ecSize = GetU32(ecImage.bytes, ecImage.exportEntryOffset + 4);
  std::vector<uint8_t> edata(ecImage.bytes.begin() + ecImage.edataOffset, ecImage.bytes.end());
  uint32_t delta = kEcEdataRva - ecImage.edataRva;
  // Moves the RVAs of the module name and the three arrays; the name pointers follow below.
  // Unsigned wraparound keeps the sum right even for a move downwards.
  for (uint32_t field : {0x0Cu, 0x1Cu, 0x20u, 0x24u}) PutU32(&edata, field, GetU32(edata, field) + delta);
  uint32_t names = GetU32(edata, 0x18), namesAt = ecImage.namesOffset - ecImage.edataOffset;
  for (uint32_t i = 0; i < names; ++i) PutU32(&edata, namesAt + 4 * i, GetU32(edata, namesAt + 4 * i) + delta);
  h.ecEdataOffset = static_cast<uint32_t>(b.size());
  h.ecModuleNameOffset = h.ecEdataOffset + (ecImage.moduleNameOffset - ecImage.edataOffset);
  h.ecExportRva = kEcEdataRva;
  h.ecExportSize = ecRecipe.withExports ? ecSize : 0;
  if (!ecRecipe.withExports) h.ecExportRva = 0;
  edata.resize(AlignUp(static_cast<uint32_t>(edata.size()), kFileAlignment), 0);
  Append(&b, edata);
  PutSection(&image, 2, kEcEdataRva, static_cast<uint32_t>(edata.size()), static_cast<uint32_t>(edata.size()),
             h.ecEdataOffset);

  // The load configuration and, after it, the dynamic value relocation table.
  std::vector<Arm64XFixup> wanted = fixups ? *fixups : EcViewFixups(h);
  std::vector<uint8_t> blocks;
  // Only neighbours share a block: a page that comes back after another one gets a second block.
  for (size_t i = 0; i < wanted.size();) {
    uint32_t page = wanted[i].rva & ~0xFFFu;
    std::vector<Arm64XFixup> group;
    while (i < wanted.size() && (wanted[i].rva & ~0xFFFu) == page) group.push_back(wanted[i++]);
    Append(&blocks, EncodeBlock(page, group));
  }
  std::vector<uint8_t> config(kLoadConfigSize, 0);
  PutU32(&config, 0, kLoadConfigSize);
  h.relocSectionIndex = 4;
  PutU32(&config, 0xE0, kLoadConfigSize);  // the table follows the configuration in its section
  PutU16(&config, 0xE4, static_cast<uint16_t>(h.relocSectionIndex));
  PutU32(&config, config.size(), 1);
  // The 12 bytes are the entry's header: the symbol in two halves, then the size of the blocks.
  PutU32(&config, config.size(), static_cast<uint32_t>(12 + blocks.size()));
  PutU32(&config, config.size(), 6);
  PutU32(&config, config.size(), 0);
  PutU32(&config, config.size(), static_cast<uint32_t>(blocks.size()));
  size_t blocksAt = config.size();
  Append(&config, blocks);
  uint32_t configOffset = static_cast<uint32_t>(b.size());
  h.loadConfigRva = kConfigRva;
  h.loadConfigOffset = configOffset;
  h.tableOffset = configOffset + kLoadConfigSize;
  h.entryOffset = h.tableOffset + 8;
  h.blocksOffset = configOffset + static_cast<uint32_t>(blocksAt);
  h.firstFixupOffset = h.blocksOffset + 8;
  uint32_t raw = AlignUp(static_cast<uint32_t>(config.size()), kFileAlignment);
  config.resize(raw, 0);
  Append(&b, config);
  PutSection(&image, 3, kConfigRva, raw, raw, configOffset);
  // Data directory 10 is the load configuration; its size leaves out the table that follows.
  PutU32(&b, image.exportEntryOffset + 10 * 8, kConfigRva);
  PutU32(&b, image.exportEntryOffset + 10 * 8 + 4, kLoadConfigSize);
  return h;
}

}  // namespace testing_pe
