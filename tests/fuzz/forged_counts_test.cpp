// Forged counts must cost work in proportion to the file, not to the count:
// the small forged files are a table in the listing tests; here, a section
// table that really holds 65,535 headers, with every row checked for its form.
#include <gtest/gtest.h>

#include <string>

#include "inspection.h"
#include "listing_checker.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "rva.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::GetU32;
using testing_pe::Image;
using testing_pe::PutU32;
using testing_pe::SimpleRecipe;

const char kPath[] = "C:\\test\\forged.dll";

struct Result {
  std::string problem;  // empty: one whole result
  bool listed = false;
  uint64_t rows = 0;
  uint64_t sectionHeadersRead = 0;
};

Result Examine(const std::vector<uint8_t>& bytes) {
  testing_pe::SetFilePath(kPath);
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  fuzzing::ListingChecker checker(kPath);
  uint64_t headersBefore = gSectionHeadersRead;
  ExamineView(checker.Sink());
  Result r;
  r.sectionHeadersRead = gSectionHeadersRead - headersBefore;
  r.problem = checker.Finish();
  r.listed = checker.listed();
  r.rows = checker.rows();
  return r;
}

constexpr unsigned kSections = 0xFFFF;

// 65,535 headers that are all in the file, with the export data's section
// last: translating each row by a linear search would cost rows x headers,
// some four billion header reads for 65,535 names. The search for the export
// directory and the building of the index read each header once; the rows
// read none.
constexpr uint64_t kHeaderReadsOfOneListing = 2 * uint64_t{kSections};

Image WholeTableImage(uint32_t numberOfNames) {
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
  EXPECT_EQ(kHeaderReadsOfOneListing, r.sectionHeadersRead);
}

TEST(ForgedCounts, WholeTableWithForgedNamesEndsWithTheFile) {
  Image image = WholeTableImage(0x7FFFFFFF);
  Result r = Examine(image.bytes);
  ASSERT_EQ("", r.problem);
  EXPECT_GE(r.rows, 0xFFFFu);
  EXPECT_LE(r.rows, image.bytes.size() / 4);
  EXPECT_EQ(kHeaderReadsOfOneListing, r.sectionHeadersRead);
}

}  // namespace
