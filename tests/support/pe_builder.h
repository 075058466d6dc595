// Synthesises small PE images in memory for tests, fuzz seeds and benchmarks.
// The image is well formed; tests then damage exactly the bytes they mean to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_pe {

struct NamedExport {
  std::string name;
  uint16_t index;  // into the function array
};

struct ImageRecipe {
  bool pe32plus = false;
  uint32_t base = 1;
  std::string moduleName = "sample.dll";
  std::vector<uint32_t> functions;  // function RVAs, as the function array holds them
  std::vector<NamedExport> names;   // in name-array order
  // Function-array entries that forward: (index, target string); the
  // string goes inside the export directory and the entry names it.
  std::vector<std::pair<uint16_t, std::string>> forwarders;
  bool withExports = true;          // false: export directory entry is 0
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

// A recipe with `count` exports named "Function<i>", function RVAs 0x1000 + 16 i.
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
