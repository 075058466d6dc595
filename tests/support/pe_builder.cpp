/*
 * Builds a PE file in a growing byte vector and records where each part landed, so that callers
 * can patch it afterwards. BuildImage writes the headers, computes the layout from the code size,
 * assembles the export data in a buffer of its own, copies that behind the code and then fills in
 * the section headers and the export entry. The Put functions extend the vector when a write
 * passes its end, so the same calls serve for appending and for patching. Recipes come from
 * SimpleRecipe and its variants, which keep the function array, the names and the code size in
 * step.
 */
#include "pe_builder.h"

#include <cstring>

namespace testing_pe {

namespace {

constexpr uint32_t kNtOffset = 0x80;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kTextRva = 0x1000, kTextOffset = 0x400;
constexpr uint32_t kFunctionSize = 16;

// Rounds up to a multiple of the alignment; 0 stays 0, which the callers have to allow for.
uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Grows the vector with zeros when the write passes its end, so an offset equal to the size
// appends. Growth may move the bytes: hold offsets across calls, not pointers.
void PutBytes(std::vector<uint8_t>* bytes, size_t offset, const void* data, size_t size) {
  if (bytes->size() < offset + size) bytes->resize(offset + size);
  std::memcpy(bytes->data() + offset, data, size);
}

}  // namespace

void PutU16(std::vector<uint8_t>* bytes, size_t offset, uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  PutBytes(bytes, offset, b, 2);
}

void PutU32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  PutBytes(bytes, offset, b, 4);
}

// Unlike the Put functions this checks no bounds: offset + 4 must lie within the vector.
uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void PutSection(Image* image, unsigned index, uint32_t virtualAddress, uint32_t virtualSize,
                uint32_t sizeOfRawData, uint32_t pointerToRawData) {
  size_t header = image->sectionTableOffset + size_t{index} * 40;
  if (image->bytes.size() < header + 40) image->bytes.resize(header + 40);
  // Clears the whole header, characteristics included, so those have to be written after this
  // call.
  std::memset(image->bytes.data() + header, 0, 40);
  std::memcpy(image->bytes.data() + header, index == 0 ? ".text" : ".sect", 5);
  PutU32(&image->bytes, header + 0x08, virtualSize);
  PutU32(&image->bytes, header + 0x0C, virtualAddress);
  PutU32(&image->bytes, header + 0x10, sizeOfRawData);
  PutU32(&image->bytes, header + 0x14, pointerToRawData);
  uint16_t count = static_cast<uint16_t>(image->bytes[image->ntOffset + 6] |
                                         image->bytes[image->ntOffset + 7] << 8);
  // The count only ever rises: rewriting an earlier header leaves it as it is.
  if (index + 1u > count) PutU16(&image->bytes, image->ntOffset + 6, static_cast<uint16_t>(index + 1));
}

void ShareFirstName(Image* image) {
  // The count is read from the export directory in the bytes, so a patched NumberOfNames decides
  // how many entries are overwritten.
  uint32_t names = GetU32(image->bytes, image->exportDirOffset + 0x18);
  uint32_t first = GetU32(image->bytes, image->namesOffset);
  for (uint32_t i = 1; i < names; ++i) PutU32(&image->bytes, image->namesOffset + 4 * size_t{i}, first);
}

uint16_t AddCodeFunction(ImageRecipe* recipe) {
  const auto index = static_cast<uint16_t>(recipe->functions.size());
  // The end of the new function in .text. The default size of 0x100 holds 16 functions; the 17th,
  // index 16, ends at 0x110 and is the first to grow it.
  const uint32_t end = kFunctionSize * (uint32_t{index} + 1);
  recipe->functions.push_back(kTextRva + end - kFunctionSize);
  if (recipe->codeSize < end) recipe->codeSize = end;
  return index;
}

ImageRecipe SimpleRecipe(unsigned count) {
  ImageRecipe recipe;
  for (unsigned i = 0; i < count; ++i) {
    uint16_t index = AddCodeFunction(&recipe);
    // Names stand in numeric order, not sorted as text: Function10 comes after Function9.
    recipe.names.push_back({"Function" + std::to_string(i), index});
  }
  return recipe;
}

ImageRecipe NoExportsRecipe(unsigned count) {
  ImageRecipe recipe = SimpleRecipe(count);
  recipe.withExports = false;
  return recipe;
}

std::vector<uint8_t> LfanewBeyondTheEnd() {
  std::vector<uint8_t> bytes = BuildImage(SimpleRecipe(1)).bytes;
  PutU32(&bytes, 0x3C, 0x7FFFFFF0);
  return bytes;
}

Image BuildImage(const ImageRecipe& recipe) {
  Image image;
  std::vector<uint8_t>& b = image.bytes;
  // Headers plus one file block to start with; the resize further down only grows this, as the
  // code takes at least one block.
  b.assign(kTextOffset + kFileAlignment, 0);
  b[0] = 'M';
  b[1] = 'Z';
  PutU32(&b, 0x3C, kNtOffset);

  image.ntOffset = kNtOffset;
  PutU32(&b, kNtOffset, 0x00004550);
  PutU16(&b, kNtOffset + 4, recipe.pe32plus ? 0x8664 : 0x014C);  // Machine
  PutU16(&b, kNtOffset + 6, 2);                                // NumberOfSections
  PutU16(&b, kNtOffset + 20, recipe.pe32plus ? 240 : 224);       // SizeOfOptionalHeader
  PutU16(&b, kNtOffset + 22, 0x2102);                          // DLL, executable, 32-bit
  uint32_t optional = kNtOffset + 24;
  PutU16(&b, optional, recipe.pe32plus ? 0x20B : 0x10B);
  PutU32(&b, optional + 32, 0x1000);          // SectionAlignment
  PutU32(&b, optional + 36, kFileAlignment);  // FileAlignment
  // The 16 directories of 8 bytes end the optional header: 112 + 128 = 240 for PE32+, 96 + 128 =
  // 224 for PE32. The section table offsets below add the 24 bytes before the optional header.
  uint32_t directories = optional + (recipe.pe32plus ? 112 : 96);
  PutU32(&b, directories - 4, 16);  // NumberOfRvaAndSizes
  image.exportEntryOffset = directories;
  image.sectionTableOffset = kNtOffset + (recipe.pe32plus ? 264 : 248);

  // .text, then a page for the data section, then the export data: the
  // export data never covers a function's RVA, which would make it a
  // forwarder.
  const uint32_t codeRaw = AlignUp(recipe.codeSize > 0 ? recipe.codeSize : 1, kFileAlignment);
  const uint32_t codePages = AlignUp(recipe.codeSize, kSectionAlignment);
  // At least one page is kept for code, even when its size is 0. For 3,000 functions the code is
  // 0xBB80 bytes: codePages is 0xC000, the data section lands at 0xD000 and the export data at
  // 0xE000, file offset 0xC000.
  const uint32_t dataRva = kTextRva + (codePages > kSectionAlignment ? codePages : kSectionAlignment);
  const uint32_t edataRva = dataRva + kSectionAlignment;
  const uint32_t edataOffset = kTextOffset + codeRaw;

  // Export data: directory, the three arrays, the module name, the names.
  std::vector<uint8_t> edata(40, 0);
  auto here = [&edata] { return static_cast<uint32_t>(edata.size()); };
  // Offsets in this buffer become RVAs by adding edataRva and file offsets by adding edataOffset.
  // With SimpleRecipe(3) the functions are at 40, the names at 52, the indices at 64, the module
  // name at 70 and the first name string at 81.
  uint32_t functionsAt = here();
  for (uint32_t rva : recipe.functions) PutU32(&edata, edata.size(), rva);
  uint32_t namesAt = here();
  // Reserves the name pointers as zeros: the strings come later, and the loop below fills in each
  // RVA once its string has a place.
  edata.resize(edata.size() + 4 * recipe.names.size());
  uint32_t indicesAt = here();
  for (const NamedExport& e : recipe.names) PutU16(&edata, edata.size(), e.index);
  uint32_t moduleAt = here();
  PutBytes(&edata, edata.size(), recipe.moduleName.c_str(), recipe.moduleName.size() + 1);
  for (size_t i = 0; i < recipe.names.size(); ++i) {
    uint32_t at = here();
    PutBytes(&edata, edata.size(), recipe.names[i].name.c_str(), recipe.names[i].name.size() + 1);
    PutU32(&edata, namesAt + 4 * i, edataRva + at);
    image.nameOffsets.push_back(edataOffset + at);
  }
  for (const ForwardedExport& f : recipe.forwarders) {
    uint32_t at = here();
    PutBytes(&edata, edata.size(), f.target.c_str(), f.target.size() + 1);
    // The string lies inside the range the export entry covers, which is what marks a function RVA
    // as a forwarder. An index past the array changes no entry, though its string is still stored.
    if (f.index < recipe.functions.size()) PutU32(&edata, functionsAt + 4 * size_t{f.index}, edataRva + at);
  }
  PutU32(&edata, 0x0C, edataRva + moduleAt);
  PutU32(&edata, 0x10, recipe.base);
  PutU32(&edata, 0x14, static_cast<uint32_t>(recipe.functions.size()));
  PutU32(&edata, 0x18, static_cast<uint32_t>(recipe.names.size()));
  PutU32(&edata, 0x1C, edataRva + functionsAt);
  PutU32(&edata, 0x20, edataRva + namesAt);
  PutU32(&edata, 0x24, edataRva + indicesAt);

  uint32_t edataRaw = AlignUp(here(), kFileAlignment);
  b.resize(edataOffset + edataRaw, 0);
  std::memcpy(b.data() + edataOffset, edata.data(), edata.size());
  PutSection(&image, 0, kTextRva, recipe.codeSize, codeRaw, kTextOffset);
  PutSection(&image, 1, edataRva, here(), edataRaw, edataOffset);
  if (recipe.markedSections) {
    constexpr uint32_t kCode = 0x60000020, kReadOnlyData = 0x40000040, kWritableData = 0xC0000040;
    // Raw size and pointer are 0, so the section takes no bytes in the file. Index 2 leaves the
    // export data as section 1 and raises the section count to 3.
    PutSection(&image, 2, dataRva, kSectionAlignment, 0, 0);
    PutU32(&b, image.sectionTableOffset + 0x24, kCode);
    PutU32(&b, image.sectionTableOffset + 40 + 0x24, kReadOnlyData);
    PutU32(&b, image.sectionTableOffset + 80 + 0x24, kWritableData);
  }

  image.edataRva = edataRva;
  image.edataOffset = edataOffset;
  image.exportRva = edataRva;
  image.exportDirOffset = edataOffset;
  image.functionsRva = edataRva + functionsAt;
  image.namesRva = edataRva + namesAt;
  image.indicesRva = edataRva + indicesAt;
  image.moduleNameRva = edataRva + moduleAt;
  image.functionsOffset = edataOffset + functionsAt;
  image.namesOffset = edataOffset + namesAt;
  image.indicesOffset = edataOffset + indicesAt;
  image.moduleNameOffset = edataOffset + moduleAt;
  // Without exports the data and the recorded offsets are still there; just the directory entry
  // stays 0.
  if (recipe.withExports) {
    PutU32(&b, image.exportEntryOffset, edataRva);
    // The exact size, strings included and file padding left out.
    PutU32(&b, image.exportEntryOffset + 4, here());
  }
  return image;
}

}  // namespace testing_pe
