// The second view of an ARM64X image. Native ARM64 code sees the headers as
// the file has them; x64 and ARM64EC code sees the EC view, which the loader
// makes by applying the ARM64X dynamic value relocations of the load
// configuration to the image: its Machine becomes x64 and the export entry
// names the EC table. Here the relocations are applied to a copy of the file,
// never to the mapping, and the walk then reads the copy as it reads a file.
#pragma once

#include <cstdint>
#include <vector>

#include "rva.h"
#include "view.h"

// Why the EC view of a file that has one could not be made.
enum class EcViewStop {
  kNone,
  kLoadConfig,   // the load configuration is not in the file
  kRelocTable,   // the dynamic value relocation table is not in its section, or not version 1
  kRelocEntry,   // an entry of the table runs past the table
  kBlock,        // a block of the ARM64X entry runs past the entry, or is shorter than its header
  kFixup,        // a fixup of an unknown type, or its value past its block
  kTarget,       // a fixup's bytes are not in the file
  kMemory,       // no memory for the copy
};

// COFF Machine of the images that can carry an EC view, and of that view.
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMachineAmd64 = 0x8664;
// The dynamic relocation symbol of the ARM64X fixups.
constexpr uint64_t kDynamicRelocationArm64X = 6;

struct EcViewImage {
  bool hybrid = false;                // the file has an ARM64X entry, or points at a table that cannot be followed
  EcViewStop stop = EcViewStop::kNone;
  uint32_t fixups = 0;                // fixups applied
  std::vector<uint8_t> copy;          // the file with them applied; empty when none applied
  View view;                          // the EC view: the copy, or the file itself
  // The fixups' targets are found through the file's sections, indexed once
  // per file: a forged table of many headers costs log(sections) a fixup.
  SectionLookup lookup;
  bool haveLookup = false;
};

// Reads the ARM64X relocations of the image whose NT headers start at
// `ntOffset` and makes its EC view in `out` (whose memory is reused). A file
// that is no PE32+ ARM64 image, has no load configuration, or whose load
// configuration names no table with an ARM64X entry has none (hybrid false).
void MakeEcView(const View& file, uint64_t ntOffset, EcViewImage* out);

// A word for the stop in the structured formats; null for kNone.
const char* EcViewStopName(EcViewStop stop);
