// The cases of refused, damaged and forged images, written once and used both
// by the unit tests (which check what each one lists) and by the fuzz seed
// generator (which writes each one, packed small, as a seed). A case's name is
// its seed's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace testing_pe {

using Bytes = std::vector<uint8_t>;

// An RVA that no section of a SimpleRecipe image covers.
constexpr uint32_t kNowhere = 0x90000;

// What a listing of a damaged SimpleRecipe image shows, to build the
// expected text from: the first 13 lines (the array RVAs are the image's
// unless given), one row, and the rows of Function<from> to Function<to - 1>.
std::string ListingHeader(const std::string& path, const std::string& module, uint32_t base,
                          uint32_t functions, uint32_t names, const Image& image,
                          uint32_t namesRva = 0, uint32_t indicesRva = 0, uint32_t functionsRva = 0);
std::string ListingRow(uint32_t rva, unsigned ordinal, const std::string& name);
std::string SimpleRows(unsigned from, unsigned to);

// The signature check: each case makes a file from a whole image of
// SimpleRecipe(1) (the builder's layout, or packed) and says whether the
// check lets it through.
struct SignatureCase {
  const char* name;
  Bytes (*make)(const Bytes& whole);
  bool valid;
};
const std::vector<SignatureCase>& SignatureCases();

// One rule for damaged files each, applied to an image of SimpleRecipe(3):
// either one failure message, and the pane left alone, or exactly the listing
// `expected` gives for the damaged image listed under `path`.
struct DamageCase {
  const char* name;  // the seed is "damaged-<name>"
  void (*damage)(Image* image);
  const char* failure;  // nullptr: a listing
  std::string (*expected)(const Image& damaged, const std::string& path);
};
const std::vector<DamageCase>& DamageCases();

// Forged NumberOfNames and NumberOfSections on a small image of
// SimpleRecipe(3), in both layouts; 0 keeps the builder's count. The
// listing must end with the file.
struct ForgedCountCase {
  const char* name;  // the seed is "damaged-<name>", with "-pe32plus" for PE32+
  uint32_t numberOfNames;
  uint16_t numberOfSections;
};
const std::vector<ForgedCountCase>& ForgedCountCases();
// Writes the case's counts into `image`.
void Forge(const ForgedCountCase& c, Image* image);

}  // namespace testing_pe
