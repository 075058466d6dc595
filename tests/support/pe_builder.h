// Synthesises small PE images in memory for tests, fuzz seeds and benchmarks.
// The image is well formed; tests then damage exactly the bytes they mean to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_pe {

struct NamedExport {
  std::string name;
  uint16_t index;  // into the function array
};

// A function-array entry that forwards: its RVA is that of `target`, a
// string the builder puts in the export data.
struct ForwardedExport {
  uint16_t index;
  std::string target;
};

struct ImageRecipe {
  bool pe32plus = false;
  uint32_t base = 1;
  std::string moduleName = "sample.dll";
  std::vector<uint32_t> functions;  // function RVAs, as the function array holds them
  // The bytes of .text, from RVA 0x1000, all in the file (the export data
  // follows them there). Up to 4 KiB of code keeps the RVAs tests know (the
  // data section at 0x2000, the export data at 0x3000); more moves both up
  // past the code. AddCodeFunction grows it.
  uint32_t codeSize = 0x100;
  std::vector<NamedExport> names;   // in name-array order
  bool withExports = true;          // false: export directory entry is 0
  std::vector<ForwardedExport> forwarders;
  // Sections with the characteristics linkers give them (.text code, the
  // export data read-only data) and a writable data section after the code
  // (at 0x2000 unless the code is larger); otherwise every section's
  // characteristics are 0.
  bool markedSections = false;
};

// Where the builder put things, so tests can damage them.
struct Image {
  std::vector<uint8_t> bytes;
  uint32_t ntOffset = 0;
  uint32_t sectionTableOffset = 0;
  uint32_t exportEntryOffset = 0;  // file offset of the export data-directory entry
  uint32_t exportRva = 0;
  uint32_t exportDirOffset = 0;    // file offset of IMAGE_EXPORT_DIRECTORY
  uint32_t functionsRva = 0, namesRva = 0, indicesRva = 0, moduleNameRva = 0;
  uint32_t functionsOffset = 0, namesOffset = 0, indicesOffset = 0, moduleNameOffset = 0;
  std::vector<uint32_t> nameOffsets;  // file offset of each name string
  // The export data lives in section 1 (".edata"): RVA = offset + delta.
  uint32_t edataRva = 0, edataOffset = 0;
};

Image BuildImage(const ImageRecipe& recipe);

// One more function of 16 bytes in .text: its RVA is 0x1000 + 16 i, i its
// index in the function array, and .text grows to hold it. Returns i.
uint16_t AddCodeFunction(ImageRecipe* recipe);

// A recipe with `count` exports named "Function<i>", each a function of its
// own in .text (AddCodeFunction), however many there are.
ImageRecipe SimpleRecipe(unsigned count);
// The same image with an export directory entry of 0: "no export information".
ImageRecipe NoExportsRecipe(unsigned count = 1);
// A whole image of SimpleRecipe(1) whose e_lfanew points far beyond its end.
std::vector<uint8_t> LfanewBeyondTheEnd();

void PutU16(std::vector<uint8_t>* bytes, size_t offset, uint16_t value);
void PutU32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value);
uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset);

// Points every entry of the name array at the first name, as a forged array
// that makes all rows share one string does.
void ShareFirstName(Image* image);

// Writes a section header (VirtualAddress, SizeOfRawData, PointerToRawData and
// a VirtualSize) at table index `index`; grows the table's count if needed.
void PutSection(Image* image, unsigned index, uint32_t virtualAddress, uint32_t virtualSize,
                uint32_t sizeOfRawData, uint32_t pointerToRawData);

}  // namespace testing_pe
