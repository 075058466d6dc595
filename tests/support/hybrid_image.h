// ARM64X images for tests, fuzz seeds and the lister's cases: a PE32+ ARM64
// image built by BuildImage, with a second export table in a section of its
// own and a load configuration whose ARM64X relocations make the EC view
// name that table (and say Machine x64), as a linker of hybrid images lays
// them out. Tests then damage exactly the bytes they mean to.
#pragma once

#include <cstdint>
#include <vector>

#include "pe_builder.h"

namespace testing_pe {

// One ARM64X fixup as the relocation block holds it.
enum class FixupKind { kZeroFill, kValue, kDelta };
struct Arm64XFixup {
  uint32_t rva;
  FixupKind kind;
  uint8_t size;    // bytes for zero-fill and value: 1, 2, 4 or 8
  int64_t value;   // the value, or for a delta the signed amount (a multiple of 4)
};

struct HybridImage {
  Image image;                     // the native view's table is image's own
  uint32_t ecExportRva = 0, ecExportSize = 0;
  uint32_t ecEdataOffset = 0;      // file offset of the EC table's section
  uint32_t ecModuleNameOffset = 0;
  uint32_t loadConfigRva = 0, loadConfigOffset = 0;
  uint32_t relocSectionIndex = 0;  // 1-based, as the load configuration names it
  uint32_t tableOffset = 0;        // file offset of the table header {Version, Size}
  uint32_t entryOffset = 0;        // of the ARM64X entry {Symbol, BaseRelocSize}
  uint32_t blocksOffset = 0;       // of its first block
  uint32_t firstFixupOffset = 0;   // of the first block's first fixup
};

// The fixups a linker writes for the EC view: Machine x64, and the export
// entry naming the EC table.
std::vector<Arm64XFixup> EcViewFixups(const HybridImage& image);

// `native` and `ec` are the two views' tables (both made PE32+). With no
// `fixups`, EcViewFixups's are written; the fixups are grouped into blocks by
// 4 KiB page, in the order given.
HybridImage BuildHybridImage(const ImageRecipe& native, const ImageRecipe& ec,
                             const std::vector<Arm64XFixup>* fixups = nullptr);

// A block of fixups for `page`, padded to 4 bytes, as the entry holds it.
std::vector<uint8_t> EncodeBlock(uint32_t page, const std::vector<Arm64XFixup>& fixups);

}  // namespace testing_pe
