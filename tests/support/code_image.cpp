/*
 * Builds a 32-bit PE DLL in memory from a recipe of code bytes, imports and exports.
 * BuildCodeImage lays out the data section first, because the headers need its offsets and size,
 * then writes the headers and appends both sections. Inside the data a position is a plain vector
 * offset, and adding kDataRva makes it the RVA that the tables store. Strings are appended as they
 * are needed, so reordering the PutString calls moves whatever follows.
 */
#include "code_image.h"

#include <algorithm>
#include <cstring>

#include "pe_builder.h"

namespace testing_pe {

namespace {

constexpr uint32_t kHeaders = 0x400;
constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kFileAlignment = 0x200;

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

uint32_t Here(const std::vector<uint8_t>& data) { return static_cast<uint32_t>(data.size()); }

// Returns an RVA, not an offset: a string put at offset 0x30 gives 0x2030.
uint32_t PutString(std::vector<uint8_t>* data, const std::string& s) {
  uint32_t at = Here(*data);
  data->insert(data->end(), s.begin(), s.end());
  data->push_back(0);
  return kDataRva + at;
}

void PutHeader(std::vector<uint8_t>* b, unsigned index, const char* name, uint32_t va, uint32_t size, uint32_t raw,
               uint32_t characteristics) {
  // Section headers follow the 4-byte signature, the 20-byte file header and the 224-byte optional
  // header, 248 bytes in all, so index 1 lands at 0x1A0.
  size_t h = 0x80 + 248 + size_t{index} * 40;
  std::memcpy(b->data() + h, name, std::min<size_t>(std::strlen(name), 8));
  PutU32(b, h + 8, size);
  PutU32(b, h + 12, va);
  PutU32(b, h + 16, AlignUp(size, kFileAlignment));
  PutU32(b, h + 20, raw);
  PutU32(b, h + 36, characteristics);
}

}  // namespace

std::vector<uint8_t> BuildCodeImage(const CodeImageRecipe& recipe) {
  std::vector<uint8_t> data;
  // The import address table first, two slots an import (its entry and the
  // end), so that ImportSlotAddress holds; then the lookup tables, the
  // hint/name entries and module names, the descriptors.
  const size_t n = recipe.imports.size();
  data.resize(16 * n, 0);
  std::vector<uint32_t> nameRvas, moduleRvas;
  for (const CodeImport& import : recipe.imports) {
    data.push_back(0);
    data.push_back(0);  // hint
    // The entry must point at the hint, two bytes before the name.
    nameRvas.push_back(PutString(&data, import.name) - 2);
    moduleRvas.push_back(PutString(&data, import.module));
  }
  for (size_t i = 0; i < n; ++i) {
    // Both tables start out alike; the loader overwrites the first with addresses. With two
    // imports the slots are at 0 and 8, the lookup entries at 16 and 24.
    PutU32(&data, 8 * i, nameRvas[i]);
    PutU32(&data, 8 * n + 8 * i, nameRvas[i]);
  }
  data.resize(AlignUp(Here(data), 4), 0);
  const uint32_t descriptors = Here(data);
  // The extra descriptor stays zero and ends the list.
  data.resize(data.size() + 20 * (n + 1), 0);
  for (size_t i = 0; i < n; ++i) {
    size_t d = descriptors + 20 * i;
    PutU32(&data, d, kDataRva + static_cast<uint32_t>(8 * n + 8 * i));
    PutU32(&data, d + 12, moduleRvas[i]);
    PutU32(&data, d + 16, kDataRva + static_cast<uint32_t>(8 * i));
  }

  // The export table: directory, arrays, names, forwarder strings.
  const uint32_t exportAt = Here(data);
  const uint32_t count = static_cast<uint32_t>(recipe.exports.size());
  data.resize(data.size() + 40 + 4 * count, 0);
  std::vector<std::pair<std::string, uint16_t>> named;
  for (uint32_t i = 0; i < count; ++i) {
    if (!recipe.exports[i].name.empty()) named.emplace_back(recipe.exports[i].name, static_cast<uint16_t>(i));
  }
  // The loader searches names by bisection, so they must ascend. Each keeps its export index: "b",
  // "a" become "a", "b" with indices 1, 0.
  std::sort(named.begin(), named.end());
  const uint32_t namesAt = Here(data);
  data.resize(data.size() + 4 * named.size(), 0);
  const uint32_t indicesAt = Here(data);
  for (const auto& [name, index] : named) PutU16(&data, data.size(), index);
  const uint32_t module = PutString(&data, recipe.moduleName);
  for (size_t k = 0; k < named.size(); ++k) PutU32(&data, namesAt + 4 * k, PutString(&data, named[k].first));
  for (uint32_t i = 0; i < count; ++i) {
    const CodeExport& e = recipe.exports[i];
    uint32_t rva = e.forwarder.empty() ? kCodeRva + e.codeOffset : PutString(&data, e.forwarder);
    PutU32(&data, exportAt + 40 + 4 * i, rva);
  }
  // Taken after the forwarder strings, since an export counts as forwarded only if its RVA lies
  // inside this range.
  const uint32_t exportSize = Here(data) - exportAt;
  PutU32(&data, exportAt + 0x0C, module);
  PutU32(&data, exportAt + 0x10, 1);
  PutU32(&data, exportAt + 0x14, count);
  PutU32(&data, exportAt + 0x18, static_cast<uint32_t>(named.size()));
  PutU32(&data, exportAt + 0x1C, kDataRva + exportAt + 40);
  PutU32(&data, exportAt + 0x20, kDataRva + namesAt);
  PutU32(&data, exportAt + 0x24, kDataRva + indicesAt);

  std::vector<uint8_t> b(kHeaders, 0);
  b[0] = 'M';
  b[1] = 'Z';
  PutU32(&b, 0x3C, 0x80);
  PutU32(&b, 0x80, 0x00004550);
  PutU16(&b, 0x84, 0x14C);
  PutU16(&b, 0x86, 2);
  PutU16(&b, 0x94, 224);
  PutU16(&b, 0x96, 0x2102);
  const size_t optional = 0x98;
  PutU16(&b, optional, 0x10B);
  PutU32(&b, optional + 28, kCodeImageBase);
  PutU32(&b, optional + 32, 0x1000);
  PutU32(&b, optional + 36, kFileAlignment);
  // Data of 0x1234 bytes gives 0x4000.
  PutU32(&b, optional + 56, kDataRva + AlignUp(Here(data), 0x1000));  // SizeOfImage
  PutU32(&b, optional + 60, kHeaders);
  PutU32(&b, optional + 92, 16);
  PutU32(&b, optional + 96, kDataRva + exportAt);
  PutU32(&b, optional + 100, exportSize);
  if (n != 0) {
    PutU32(&b, optional + 104, kDataRva + descriptors);
    PutU32(&b, optional + 108, static_cast<uint32_t>(20 * (n + 1)));
  }
  std::vector<uint8_t> code = recipe.code;
  // Fills the rest with int3, so running past the code traps; code longer than kCodeRoom is cut.
  code.resize(kCodeRoom, 0xCC);
  PutHeader(&b, 0, ".text", kCodeRva, kCodeRoom, kHeaders, 0x60000020);
  PutHeader(&b, 1, ".rdata", kDataRva, Here(data), kHeaders + kCodeRoom, 0x40000040);
  b.insert(b.end(), code.begin(), code.end());
  // Padded only now, so that the header above records the unpadded length as the virtual size.
  data.resize(AlignUp(Here(data), kFileAlignment), 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace testing_pe
