// Forged counts must cost work in proportion to the file, not to the count:
// the cases here add what the listing tests leave out, the PE32+ positions
// and a section table that really holds 65,535 headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "inspection.h"
#include "listing_checker.h"
#include "pe_builder.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::GetU32;
using testing_pe::Image;
using testing_pe::ImageRecipe;
using testing_pe::PutU16;
using testing_pe::PutU32;
using testing_pe::SimpleRecipe;

const char kPath[] = "C:\\test\\forged.dll";

struct Result {
  std::string problem;  // empty: one whole result
  bool listed = false;
  uint64_t rows = 0;
  std::chrono::steady_clock::duration elapsed{};
};

Result Examine(const std::vector<uint8_t>& bytes) {
  std::memcpy(gInspection.FilePath, kPath, sizeof kPath);
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  fuzzing::ListingChecker checker(kPath);
  auto start = std::chrono::steady_clock::now();
  ExamineView(checker.Sink());
  Result r;
  r.elapsed = std::chrono::steady_clock::now() - start;
  r.problem = checker.Finish();
  r.listed = checker.listed();
  r.rows = checker.rows();
  return r;
}

// A guard against a runaway loop, far above what these files take; not a
// speed target.
constexpr auto kRunaway = std::chrono::seconds(10);

TEST(ForgedCounts, Pe32PlusSmallFileEndsWithTheFile) {
  for (uint32_t names : {0xFFFFu, 0x7FFFFFFFu}) {
    for (uint16_t sections : {uint16_t{2}, uint16_t{0xFFFF}}) {
      ImageRecipe recipe = SimpleRecipe(3);
      recipe.pe32plus = true;
      Image image = BuildImage(recipe);
      PutU32(&image.bytes, image.exportDirOffset + 0x18, names);
      PutU16(&image.bytes, image.ntOffset + 6, sections);
      Result r = Examine(image.bytes);
      ASSERT_EQ("", r.problem) << names << " names, " << sections << " sections";
      EXPECT_TRUE(r.listed);
      EXPECT_GE(r.rows, 3u);
      EXPECT_LE(r.rows, image.bytes.size() / 4);
      EXPECT_LT(r.elapsed, kRunaway);
    }
  }
}

// 65,535 headers that are all in the file, with the export data's section
// last: translating each row by a linear search would cost rows x headers,
// some four billion header reads for 65,535 names.
Image WholeTableImage(uint32_t numberOfNames) {
  const unsigned kSections = 0xFFFF;
  Image built = BuildImage(SimpleRecipe(0xFFFF));
  uint32_t edataLength = GetU32(built.bytes, built.sectionTableOffset + 40 + 0x08);
  uint32_t edataRaw = GetU32(built.bytes, built.sectionTableOffset + 40 + 0x10);

  Image image = built;
  uint32_t tableEnd = image.sectionTableOffset + 40 * kSections;
  uint32_t edataAt = (tableEnd + 0x1FF) / 0x200 * 0x200;
  image.bytes.assign(built.bytes.begin(), built.bytes.begin() + image.sectionTableOffset);
  image.bytes.resize(edataAt, 0);
  image.bytes.insert(image.bytes.end(), built.bytes.begin() + built.edataOffset,
                     built.bytes.begin() + built.edataOffset + edataRaw);
  for (unsigned i = 0; i + 1 < kSections; ++i) {
    // Decoys that cover everything below the export data but never it.
    uint32_t va = 0x1000 + 0x10 * (i % 0x100);
    testing_pe::PutSection(&image, i, va, 0x10, 0x10, 0x200);
  }
  testing_pe::PutSection(&image, kSections - 1, built.edataRva, edataLength, edataRaw, edataAt);
  uint32_t delta = edataAt - built.edataOffset;
  image.exportDirOffset += delta;
  image.namesOffset += delta;
  PutU32(&image.bytes, image.exportDirOffset + 0x18, numberOfNames);
  return image;
}

TEST(ForgedCounts, WholeTableOf65535HeadersListsEveryName) {
  Image image = WholeTableImage(0xFFFF);
  ASSERT_EQ(0xFFFFu, GetU32(image.bytes, image.ntOffset + 4) >> 16);
  Result r = Examine(image.bytes);
  ASSERT_EQ("", r.problem);
  EXPECT_TRUE(r.listed);
  EXPECT_EQ(0xFFFFu, r.rows);
  EXPECT_LT(r.elapsed, kRunaway);
}

TEST(ForgedCounts, WholeTableWithForgedNamesEndsWithTheFile) {
  Image image = WholeTableImage(0x7FFFFFFF);
  Result r = Examine(image.bytes);
  ASSERT_EQ("", r.problem);
  EXPECT_GE(r.rows, 0xFFFFu);
  EXPECT_LE(r.rows, image.bytes.size() / 4);
  EXPECT_LT(r.elapsed, kRunaway);
}

}  // namespace
