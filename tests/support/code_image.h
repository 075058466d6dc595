// Synthesises small i386 DLLs with code in them, for the tests and the fuzz
// target of --decorate: a .text section of up to 4 KiB at RVA 0x1000 (the
// code given, padded with int3), and a .rdata section at RVA 0x2000 holding
// the import directory and the export table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_pe {

constexpr uint32_t kCodeImageBase = 0x10000000;
constexpr uint32_t kCodeRva = 0x1000;
constexpr uint32_t kCodeRoom = 0x1000;

struct CodeExport {
  std::string name;         // empty: by ordinal alone
  uint32_t codeOffset = 0;  // into the code, when it does not forward
  std::string forwarder;    // "module.function": the export forwards
};

struct CodeImport {
  std::string module, name;  // each import gets a descriptor of its own
};

struct CodeImageRecipe {
  std::vector<uint8_t> code;
  std::vector<CodeExport> exports;  // ordinals 1, 2, ...
  std::vector<CodeImport> imports;
  std::string moduleName = "code.dll";
};

// The virtual address of import i's slot in the import address table, for
// code that jumps or calls through it (jmp [address]).
constexpr uint32_t ImportSlotAddress(size_t i) { return kCodeImageBase + 0x2000 + 8 * static_cast<uint32_t>(i); }
// The virtual address of code offset `offset`.
constexpr uint32_t CodeAddress(uint32_t offset) { return kCodeImageBase + kCodeRva + offset; }

std::vector<uint8_t> BuildCodeImage(const CodeImageRecipe& recipe);

}  // namespace testing_pe
