#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"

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
const std::string kRule(46, '-');

// The listing's first 13 lines; the array RVAs are the image's unless given.
std::string Header(const std::string& module, uint32_t base, uint32_t functions, uint32_t names,
                   const Image& image, uint32_t namesRva = 0, uint32_t indicesRva = 0,
                   uint32_t functionsRva = 0) {
  char hex[3][16];
  snprintf(hex[0], sizeof hex[0], "%X", functionsRva ? functionsRva : image.functionsRva);
  snprintf(hex[1], sizeof hex[1], "%X", namesRva ? namesRva : image.namesRva);
  snprintf(hex[2], sizeof hex[2], "%X", indicesRva ? indicesRva : image.indicesRva);
  return std::string(kPath) + "\r\n" + "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n" +
         "Name of the module: " + module + "\r\n" + "nBase: " + std::to_string(base) + "\r\n" +
         "NumberOfFunctions: " + std::to_string(functions) + "\r\n" +
         "NumberOfNames: " + std::to_string(names) + "\r\n" + "AddressOfFunctions: " + hex[0] +
         "\r\n" + "AddressOfNames: " + hex[1] + "\r\n" + "AddressOfNameOrdinals: " + hex[2] +
         "\r\n" + "\r\n" + "RVA\tOrd.\tName\r\n" + kRule + "\r\n";
}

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
  ImageRecipe recipe = SimpleRecipe(3);
  recipe.withExports = false;
  Recording r = ExamineBytes(BuildImage(recipe).bytes, kPath, "earlier listing\r\n");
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
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> patch;
    size_t truncate;  // 0: keep the whole file
    bool valid;
  };
  const Case cases[] = {
      {"well formed", 0, {}, 0, true},
      {"ZM swapped", 0, {'Z', 'M'}, 0, false},
      {"text file", 0, {'h', 'e', 'l', 'l', 'o'}, 0, false},
      {"one byte", 0, {}, 1, false},
      {"MZ only", 0, {}, 2, false},
      {"MZ but no e_lfanew", 0, {}, 0x3C, false},
      {"e_lfanew beyond the end", 0x3C, {0x00, 0x00, 0x01, 0x00}, 0, false},
      {"e_lfanew near 4 GiB", 0x3C, {0xFC, 0xFF, 0xFF, 0xFF}, 0, false},
      {"signature cut short", 0, {}, 0x82, false},
      {"PE without the two NULs", 0x82, {'x'}, 0, false},
      {"signature ends the file", 0, {}, 0x84, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = BuildImage(SimpleRecipe(1)).bytes;
    for (size_t i = 0; i < c.patch.size(); ++i) bytes[c.offset + i] = c.patch[i];
    if (c.truncate) bytes.resize(c.truncate);
    Recording r = ExamineBytes(bytes, kPath, "before");
    bool rejected = r.failures == std::vector<std::string>{kNotValidPe};
    EXPECT_EQ(!c.valid, rejected) << c.what;
    EXPECT_EQ(c.valid ? 1u : 0u, gInspection.IsValidPe) << c.what;
    if (!c.valid) {
      EXPECT_EQ("before", r.pane) << c.what;
    }
  }
}

// What a damaged file shows: everything readable exactly as in a whole file,
// up to the first read that is not in the file.
struct DamageCase {
  const char* what;
  void (*damage)(Image*);
  const char* failure;                         // nullptr: a listing
  std::string (*expected)(const Image& image);  // the listing, from the damaged image
};

std::string Row(uint32_t rva, unsigned ordinal, const std::string& name) {
  char head[32];
  snprintf(head, sizeof head, "%X\t%u\t", rva, ordinal);
  return head + name + "\r\n";
}

std::string Rows(unsigned from, unsigned to) {
  std::string out;
  for (unsigned i = from; i < to; ++i) out += Row(0x1000 + 16 * i, i + 1, "Function" + std::to_string(i));
  return out;
}

const uint32_t kNowhere = 0x90000;  // an RVA that no section of the image covers

TEST(DamagedFiles, EachRule) {
  const DamageCase cases[] = {
      {"file ends inside the optional header", [](Image* i) { i->bytes.resize(i->ntOffset + 100); },
       kNoExportInformation, nullptr},
      {"export RVA in no section", [](Image* i) { PutU32(&i->bytes, i->exportEntryOffset, kNowhere); },
       kNoExportInformation, nullptr},
      {"export directory cut by the end of the file",
       [](Image* i) {
         uint32_t last = static_cast<uint32_t>(i->bytes.size()) - 0x10;
         PutU32(&i->bytes, i->exportEntryOffset, i->edataRva + (last - i->edataOffset));
       },
       kNoExportInformation, nullptr},
      {"module name in no section shows empty",
       [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x0C, kNowhere); }, nullptr,
       [](const Image& i) { return Header("", 1, 3, 3, i) + Rows(0, 3); }},
      {"module name running into the end of the file",
       [](Image* i) {
         PutU32(&i->bytes, i->exportDirOffset + 0x0C, i->edataRva + static_cast<uint32_t>(i->bytes.size()) - 3 - i->edataOffset);
         i->bytes[i->bytes.size() - 3] = 'a';
         i->bytes[i->bytes.size() - 2] = 'b';
         i->bytes[i->bytes.size() - 1] = 'c';
       },
       nullptr, [](const Image& i) { return Header("abc", 1, 3, 3, i) + Rows(0, 3); }},
      {"name array in no section: header, no rows",
       [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x20, kNowhere); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i, kNowhere, 0); }},
      {"index array in no section: header, no rows",
       [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x24, kNowhere); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i, 0, kNowhere); }},
      {"function array in no section: header, no rows",
       [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x1C, kNowhere); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i, 0, 0, kNowhere); }},
      {"NumberOfNames 0 with arrays in no section lists normally",
       [](Image* i) {
         PutU32(&i->bytes, i->exportDirOffset + 0x18, 0);
         PutU32(&i->bytes, i->exportDirOffset + 0x20, kNowhere);
         PutU32(&i->bytes, i->exportDirOffset + 0x24, kNowhere);
       },
       nullptr, [](const Image& i) { return Header("sample.dll", 1, 3, 0, i, kNowhere, kNowhere); }},
      {"function index beyond the file stops the rows there",
       [](Image* i) { PutU16(&i->bytes, i->indicesOffset + 2, 0xFFFF); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i) + Rows(0, 1); }},
      {"function index beyond NumberOfFunctions but in the file is read",
       [](Image* i) { PutU16(&i->bytes, i->indicesOffset + 2, 4); }, nullptr,
       [](const Image& i) {
         return Header("sample.dll", 1, 3, 3, i) + Rows(0, 1) +
                Row(GetU32(i.bytes, i.functionsOffset + 16), 5, "Function1") + Rows(2, 3);
       }},
      {"export name in no section shows empty",
       [](Image* i) { PutU32(&i->bytes, i->namesOffset + 4, kNowhere); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i) + Rows(0, 1) + Row(0x1010, 2, "") + Rows(2, 3); }},
      {"last name running into the end of the file",
       [](Image* i) { i->bytes.resize(i->nameOffsets[2] + 5); }, nullptr,
       [](const Image& i) { return Header("sample.dll", 1, 3, 3, i) + Rows(0, 2) + Row(0x1020, 3, "Funct"); }},
      {"name array running into the end of the file stops the rows",
       [](Image* i) {
         // Move the name array to the last 6 bytes: one whole entry fits.
         uint32_t at = static_cast<uint32_t>(i->bytes.size()) - 6;
         PutU32(&i->bytes, at, GetU32(i->bytes, i->namesOffset));
         PutU32(&i->bytes, i->exportDirOffset + 0x20, i->edataRva + at - i->edataOffset);
       },
       nullptr,
       [](const Image& i) {
         return Header("sample.dll", 1, 3, 3, i, GetU32(i.bytes, i.exportDirOffset + 0x20)) + Rows(0, 1);
       }},
  };
  for (const DamageCase& c : cases) {
    Image image = BuildImage(SimpleRecipe(3));
    c.damage(&image);
    Recording r = ExamineBytes(image.bytes, kPath, "before");
    if (c.failure) {
      EXPECT_EQ(std::vector<std::string>{c.failure}, r.failures) << c.what;
      EXPECT_EQ("before", r.pane) << c.what;
    } else {
      EXPECT_TRUE(r.failures.empty()) << c.what;
      EXPECT_EQ(c.expected(image), r.pane) << c.what;
    }
  }
}

TEST(DamagedFiles, ForgedCountsEndWithTheFile) {
  for (uint32_t names : {0xFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    for (uint16_t sections : {uint16_t{2}, uint16_t{0xFFFF}}) {
      Image image = BuildImage(SimpleRecipe(3));
      PutU32(&image.bytes, image.exportDirOffset + 0x18, names);
      PutU16(&image.bytes, image.ntOffset + 6, sections);
      auto start = std::chrono::steady_clock::now();
      Recording r = ExamineBytes(image.bytes, kPath);
      auto elapsed = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(r.failures.empty());
      EXPECT_EQ(0u, r.pane.find(Header("sample.dll", 1, 3, names, image) + Rows(0, 3)));
      // Every row needs four bytes of name array inside the file.
      size_t rows = static_cast<size_t>(std::count(r.pane.begin(), r.pane.end(), '\n')) - 13;
      EXPECT_LE(rows, image.bytes.size() / 4);
      // Generous: this is a guard against a runaway loop, not a timing target.
      EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
  }
}

// Names that all point at one long string would make the text grow with
// rows x file size; the listing stops once it is far beyond what any real
// file of that size lists.
TEST(DamagedFiles, SharedLongNameCannotBlowUpTheListing) {
  ImageRecipe recipe;
  recipe.functions = {0x1000};
  recipe.names.assign(20000, {"", 0});
  recipe.names[0].name = std::string(60000, 'n');
  Image image = BuildImage(recipe);
  testing_pe::ShareFirstName(&image);
  Recording r = ExamineBytes(image.bytes, kPath);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_LE(r.pane.size(), image.bytes.size() * 16 + (1u << 20) + 70000);
  EXPECT_GT(r.pane.size(), image.bytes.size() * 8);  // rows were shown up to the bound
}

}  // namespace
