// Positions of the PE/COFF fields the tool reads, as offsets from the start of
// the structure that holds them. Only what is read is named here.
#pragma once

#include <cstdint>

namespace pe {

// IMAGE_DOS_HEADER
constexpr uint64_t kDosMagicOffset = 0x00;   // e_magic
constexpr uint64_t kDosLfanewOffset = 0x3C;  // e_lfanew
constexpr uint16_t kDosMagic = 0x5A4D;       // "MZ"

// IMAGE_NT_HEADERS, from its start
constexpr uint32_t kNtSignature = 0x00004550;         // "PE\0\0"
constexpr uint64_t kMachineOffset = 4;                // FileHeader.Machine
constexpr uint64_t kNumberOfSectionsOffset = 4 + 2;   // FileHeader.NumberOfSections
constexpr uint64_t kOptionalMagicOffset = 4 + 20;     // OptionalHeader.Magic
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;

// Signature (4) + IMAGE_FILE_HEADER (20) + the optional header up to
// DataDirectory (96 in PE32, 112 in PE32+); the export entry is directory 0.
constexpr uint64_t kExportEntryPe32 = 4 + 20 + 96;
constexpr uint64_t kExportEntryPe32Plus = 4 + 20 + 112;
// The whole NT headers: 224- and 240-byte optional headers with 16 directories.
constexpr uint64_t kSectionTablePe32 = 4 + 20 + 224;
constexpr uint64_t kSectionTablePe32Plus = 4 + 20 + 240;
static_assert(kExportEntryPe32 == 0x78, "PE32 export entry");
static_assert(kExportEntryPe32Plus == 0x88, "PE32+ export entry");
static_assert(kSectionTablePe32 == 248, "PE32 section table");
static_assert(kSectionTablePe32Plus == 264, "PE32+ section table");

// IMAGE_SECTION_HEADER
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSectionVirtualSize = 0x08;
constexpr uint64_t kSectionVirtualAddress = 0x0C;
constexpr uint64_t kSectionSizeOfRawData = 0x10;
constexpr uint64_t kSectionPointerToRawData = 0x14;
// The fields above end here; a header is usable when these bytes are in the view.
constexpr uint64_t kSectionFieldsEnd = 0x18;
constexpr uint64_t kSectionCharacteristics = 0x24;
constexpr uint32_t kSectionMemExecute = 0x20000000;

// IMAGE_EXPORT_DIRECTORY
constexpr uint64_t kExportCharacteristics = 0x00;
constexpr uint64_t kExportTimeDateStamp = 0x04;
constexpr uint64_t kExportMajorVersion = 0x08;
constexpr uint64_t kExportMinorVersion = 0x0A;
constexpr uint64_t kExportName = 0x0C;
constexpr uint64_t kExportBase = 0x10;
constexpr uint64_t kExportNumberOfFunctions = 0x14;
constexpr uint64_t kExportNumberOfNames = 0x18;
constexpr uint64_t kExportAddressOfFunctions = 0x1C;
constexpr uint64_t kExportAddressOfNames = 0x20;
constexpr uint64_t kExportAddressOfNameOrdinals = 0x24;
constexpr uint64_t kExportFieldsEnd = 0x28;

}  // namespace pe
