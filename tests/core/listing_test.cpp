#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "image_cases.h"
#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "rva.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::ExamineBytes;
using testing_pe::GetU32;
using testing_pe::Image;
using testing_pe::ImageRecipe;
using testing_pe::PutU16;
using testing_pe::PutU32;
using testing_pe::Recording;
using testing_pe::SimpleRecipe;

const char kPath[] = "C:\\test\\sample.dll";

// The listing's first 13 lines under this file's path; the array RVAs are
// the image's unless given.
std::string Header(const std::string& module, uint32_t base, uint32_t functions, uint32_t names,
                   const Image& image, uint32_t namesRva = 0, uint32_t indicesRva = 0,
                   uint32_t functionsRva = 0) {
  return testing_pe::ListingHeader(kPath, module, base, functions, names, image, namesRva, indicesRva,
                                   functionsRva);
}

std::string Rows(unsigned from, unsigned to) { return testing_pe::SimpleRows(from, to); }

TEST(Listing, ByteExactHeaderBlockColumnHeaderAndRows) {
  ImageRecipe recipe;
  recipe.base = 1;
  recipe.moduleName = "sample.dll";
  recipe.functions = {0x1000, 0x0, 0x2A7F0};
  recipe.names = {{"Zeta", 2}, {"Alpha", 0}, {"Middle", 1}};  // name-array order, not sorted
  Image image = BuildImage(recipe);
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(1, r.clears);
  EXPECT_EQ(Header("sample.dll", 1, 3, 3, image) +
                "2A7F0\t3\tZeta\r\n"
                "1000\t1\tAlpha\r\n"
                "0\t2\tMiddle\r\n",
            r.pane);
}

TEST(Listing, OrdinalsAddBaseInThirtyTwoBits) {
  struct Case {
    uint32_t base;
    uint16_t index;
    const char* ordinal;
  };
  const Case cases[] = {{1, 0, "1"}, {0, 0, "0"}, {0, 5, "5"}, {100, 65535, "65635"},
                        {0x10000, 1, "65537"}, {0xFFFFFFFFu, 2, "1"}};
  for (const Case& c : cases) {
    ImageRecipe recipe;
    recipe.base = c.base;
    recipe.functions.assign(c.index + 1u, 0x1234);
    recipe.names = {{"F", c.index}};
    Recording r = ExamineBytes(BuildImage(recipe).bytes, kPath);
    EXPECT_NE(std::string::npos, r.pane.find("1234\t" + std::string(c.ordinal) + "\tF\r\n"))
        << "base " << c.base << " index " << c.index << "\n" << r.pane;
  }
}

TEST(Listing, AliasesGiveTwoRowsWithTheSameRvaAndOrdinal) {
  ImageRecipe recipe;
  recipe.functions = {0x1100, 0x1200};
  recipe.names = {{"Open", 1}, {"OpenAlias", 1}};
  Recording r = ExamineBytes(BuildImage(recipe).bytes, kPath);
  EXPECT_NE(std::string::npos, r.pane.find("\r\n1200\t2\tOpen\r\n1200\t2\tOpenAlias\r\n"));
}

TEST(Listing, ForwarderShowsTheRvaOfItsStringAndUnnamedExportsAreNotListed) {
  Image image = BuildImage(SimpleRecipe(2));
  // Point function 1 at the module name, as a forwarder points at its string,
  // and add an ordinal-only function 2 that no name refers to.
  PutU32(&image.bytes, image.functionsOffset + 4, image.moduleNameRva);
  PutU32(&image.bytes, image.exportDirOffset + 0x14, 3);
  Recording r = ExamineBytes(image.bytes, kPath);
  char row[64];
  snprintf(row, sizeof row, "\r\n%X\t2\tFunction1\r\n", image.moduleNameRva);
  EXPECT_NE(std::string::npos, r.pane.find(row)) << r.pane;
  EXPECT_NE(std::string::npos, r.pane.find("NumberOfFunctions: 3\r\n"));
  EXPECT_EQ(2u + 13u, static_cast<size_t>(std::count(r.pane.begin(), r.pane.end(), '\n')));
}

TEST(Listing, NoNamesGivesHeaderOnly) {
  Image image = BuildImage(SimpleRecipe(0));
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_EQ(Header("sample.dll", 1, 0, 0, image), r.pane);
}

TEST(Listing, NoExportDirectoryLeavesThePaneAlone) {
  Recording r = ExamineBytes(BuildImage(testing_pe::NoExportsRecipe(3)).bytes, kPath, "earlier listing\r\n");
  EXPECT_EQ(std::vector<std::string>{kNoExportInformation}, r.failures);
  EXPECT_EQ(0, r.clears);
  EXPECT_EQ("earlier listing\r\n", r.pane);
}

TEST(Listing, DirectorySizeIsNotRead) {
  Image image = BuildImage(SimpleRecipe(1));
  PutU32(&image.bytes, image.exportEntryOffset + 4, 0);
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_NE(std::string::npos, r.pane.find("1000\t1\tFunction0\r\n"));
}

TEST(Listing, LongNamesAreShownWhole) {
  std::string module(700, 'm');
  std::string name = "?Method@Class@@" + std::string(3000, 'Q') + "@Z";
  ImageRecipe recipe;
  recipe.moduleName = module;
  recipe.functions = {0x1000};
  recipe.names = {{name, 0}};
  Recording r = ExamineBytes(BuildImage(recipe).bytes, kPath);
  EXPECT_NE(std::string::npos, r.pane.find("Name of the module: " + module + "\r\n"));
  EXPECT_NE(std::string::npos, r.pane.find("\r\n1000\t1\t" + name + "\r\n"));
}

TEST(Listing, Pe32PlusIsReadWithItsOwnPositions) {
  ImageRecipe recipe = SimpleRecipe(2);
  recipe.pe32plus = true;
  Image image = BuildImage(recipe);
  EXPECT_EQ(image.ntOffset + 0x88, image.exportEntryOffset);
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_EQ(Header("sample.dll", 1, 2, 2, image) + "1000\t1\tFunction0\r\n1010\t2\tFunction1\r\n", r.pane);
}

TEST(Listing, Pe32WithUnusualOptionalHeaderSizeKeepsPe32Positions) {
  Image image = BuildImage(SimpleRecipe(1));
  PutU16(&image.bytes, image.ntOffset + 20, 0x60);
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_NE(std::string::npos, r.pane.find("1000\t1\tFunction0\r\n"));
}

TEST(SignatureCheck, WhatPassesAndWhatDoesNot) {
  const std::vector<uint8_t> whole = BuildImage(SimpleRecipe(1)).bytes;
  for (const testing_pe::SignatureCase& c : testing_pe::SignatureCases()) {
    Recording r = ExamineBytes(c.make(whole), kPath, "before");
    bool rejected = r.failures == std::vector<std::string>{kNotValidPe};
    EXPECT_EQ(!c.valid, rejected) << c.name;
    EXPECT_EQ(c.valid ? 1u : 0u, gInspection.IsValidPe) << c.name;
    if (!c.valid) {
      EXPECT_EQ("before", r.pane) << c.name;
    }
  }
}

// What a damaged file shows: everything readable exactly as in a whole file,
// up to the first read that is not in the file.
TEST(DamagedFiles, EachRule) {
  for (const testing_pe::DamageCase& c : testing_pe::DamageCases()) {
    Image image = BuildImage(SimpleRecipe(3));
    c.damage(&image);
    Recording r = ExamineBytes(image.bytes, kPath, "before");
    if (c.failure) {
      EXPECT_EQ(std::vector<std::string>{c.failure}, r.failures) << c.name;
      EXPECT_EQ("before", r.pane) << c.name;
    } else {
      EXPECT_TRUE(r.failures.empty()) << c.name;
      EXPECT_EQ(c.expected(image, kPath), r.pane) << c.name;
    }
  }
}

// Section headers a listing may read when its work follows the file: the
// export directory's search and the index each read every usable header
// once (at most one per 40 bytes of file), and each translation after that
// reads at most the 16 headers below which no index is built.
uint64_t HeaderReadsBoundedByTheFile(size_t fileSize, uint64_t rows) {
  return 2 * (fileSize / 40 + 1) + (rows + 4) * 16;
}

TEST(DamagedFiles, ForgedCountsEndWithTheFile) {
  for (const testing_pe::ForgedCountCase& c : testing_pe::ForgedCountCases()) {
    for (bool pe32plus : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pe32plus ? " (PE32+)" : " (PE32)"));
      ImageRecipe recipe = SimpleRecipe(3);
      recipe.pe32plus = pe32plus;
      Image image = BuildImage(recipe);
      testing_pe::Forge(c, &image);
      uint64_t headersBefore = gSectionHeadersRead;
      Recording r = ExamineBytes(image.bytes, kPath);
      uint64_t headers = gSectionHeadersRead - headersBefore;
      ASSERT_TRUE(r.failures.empty());
      uint32_t names = c.numberOfNames ? c.numberOfNames : 3;
      EXPECT_EQ(0u, r.pane.find(Header("sample.dll", 1, 3, names, image) + Rows(0, 3)));
      // Every row needs four bytes of name array inside the file.
      size_t rows = static_cast<size_t>(std::count(r.pane.begin(), r.pane.end(), '\n')) - 13;
      EXPECT_LE(rows, image.bytes.size() / 4);
      if (!c.numberOfNames) {
        EXPECT_EQ(3u, rows);
      }
      EXPECT_LE(headers, HeaderReadsBoundedByTheFile(image.bytes.size(), rows));
    }
  }
}

// Names that all point at one long string would make the text grow with
// rows x file size; the listing stops once it is far beyond what any real
// file of that size lists: at 16 bytes of text per byte of file plus 1 MiB,
// where each row counts its name and 24 bytes for the rest of its line. The
// rows stop exactly there, for names of several lengths, so a budget a little
// larger or smaller shows in the count.
TEST(DamagedFiles, SharedLongNameCannotBlowUpTheListing) {
  for (size_t nameLength : {60000u, 6000u, 600u}) {
    SCOPED_TRACE(nameLength);
    ImageRecipe recipe;
    recipe.functions = {0x1000};
    recipe.names.assign(200000, {"", 0});
    recipe.names[0].name = std::string(nameLength, 'n');
    Image image = BuildImage(recipe);
    testing_pe::ShareFirstName(&image);
    Recording r = ExamineBytes(image.bytes, kPath);
    EXPECT_TRUE(r.failures.empty());
    const uint64_t budget = uint64_t{image.bytes.size()} * 16 + (uint64_t{1} << 20);
    const uint64_t rows = static_cast<uint64_t>(std::count(r.pane.begin(), r.pane.end(), '\n')) - 13;
    EXPECT_EQ(budget / (nameLength + 24), rows);
    ASSERT_LT(rows, recipe.names.size()) << "the names must outlast the budget";
    EXPECT_LE(r.pane.size(), budget + nameLength + 70000);
  }
}

}  // namespace
