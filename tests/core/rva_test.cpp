/*
 * Checks how an RVA becomes a file offset through a PE section table. Most tests forge an image
 * with a chosen table, wrap its bytes in a View and compare results. RvaToViewAddress is held to
 * offsets worked out by hand. SectionLookup is built from a View and its ImageLayout, then must
 * agree with TranslateLinear on both the found flag and the offset. One lookup object serves many
 * queries in a row, because what it remembers from one answer may affect the next.
 */
#include "rva.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pe_builder.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::Image;
using testing_pe::PutSection;
using testing_pe::PutU16;
using testing_pe::PutU32;
using testing_pe::SimpleRecipe;

// The View borrows the vector's storage, so resizing the vector leaves an earlier View with a
// stale size and perhaps a dangling pointer. Tests that shrink an image call this again
// afterwards.
View ViewOf(const std::vector<uint8_t>& bytes) {
  View v;
  v.base = bytes.data();
  v.size = bytes.size();
  return v;
}

// The tables below fill this by position: RVA start, virtual size, raw size, file offset. Coverage
// is judged by the raw size: RVA x is held when va <= x < va + raw, and its offset is x - va +
// ptr.
struct Section {
  uint32_t va, vsize, raw, ptr;
};

struct TranslationCase {
  const char* what;
  std::vector<Section> sections;
  uint32_t rva;
  bool found;
  // Compared only when the case expects a hit; the misses carry 0.
  uint64_t offset;
};

// An image whose section table is exactly `sections`, padded to 0x4000 bytes
// so that every expected offset lies in the view.
Image ImageWithSections(const std::vector<Section>& sections) {
  Image image = BuildImage(SimpleRecipe(0));
  PutU16(&image.bytes, image.ntOffset + 6, 0);
  for (unsigned i = 0; i < sections.size(); ++i) {
    PutSection(&image, i, sections[i].va, sections[i].vsize, sections[i].raw, sections[i].ptr);
  }
  // Written after the headers, so the final count is the number of sections asked for, including 0
  // for an empty table. The resize that follows fixes the file's end at 0x4000, which the cases
  // about data past the end rely on.
  PutU16(&image.bytes, image.ntOffset + 6, static_cast<uint16_t>(sections.size()));
  image.bytes.resize(0x4000);
  return image;
}

TEST(RvaToViewAddress, SectionEdges) {
  // Worked numbers: 0x13FF - 0x1000 + 0x400 = 0x7FF is the last byte held, and 0x1400 is already
  // outside. RVA 0x1100 is found at 0x500 although VirtualSize is only 0x10. In the overlap, the
  // first header gives 0x1900 where the second would give 0x3100, so table order decides. A
  // section at 0xFFFFF000 with 0x2000 raw bytes ends at 0x1000 after wrapping, below its own
  // start, so no RVA can satisfy both bounds.
  const TranslationCase cases[] = {
      {"start of raw data", {{0x1000, 0x800, 0x400, 0x400}}, 0x1000, true, 0x400},
      {"last byte of raw data", {{0x1000, 0x800, 0x400, 0x400}}, 0x13FF, true, 0x7FF},
      {"end of raw data is outside", {{0x1000, 0x800, 0x400, 0x400}}, 0x1400, false, 0},
      {"below the section", {{0x1000, 0x800, 0x400, 0x400}}, 0xFFF, false, 0},
      {"raw size 0 never matches", {{0x1000, 0x800, 0, 0x400}}, 0x1000, false, 0},
      {"inside VirtualSize past raw data", {{0x1000, 0x800, 0x200, 0x400}}, 0x1300, false, 0},
      {"inside raw data past VirtualSize", {{0x1000, 0x10, 0x200, 0x400}}, 0x1100, true, 0x500},
      {"earlier of two overlapping wins",
       {{0x1000, 0x1000, 0x1000, 0x1000}, {0x1800, 0x800, 0x800, 0x3000}},
       0x1900,
       true,
       0x1900},
      {"later section where the earlier ends",
       {{0x1000, 0x400, 0x400, 0x400}, {0x1000, 0x800, 0x800, 0x2000}},
       0x1500,
       true,
       0x2500},
      {"section end wrapping in 32 bits covers nothing", {{0xFFFFF000u, 0x2000, 0x2000, 0x400}}, 0xFFFFF800u, false, 0},
      {"place beyond the end of the file", {{0x1000, 0x100, 0x100, 0x10000}}, 0x1000, false, 0},
      // In 32 bits 0xFFFFF800 + 0x900 would wrap to 0x100, inside the file.
      {"place passing 2^32 is beyond the file", {{0x1000, 0x1000, 0x1000, 0xFFFFF800u}}, 0x1900, false, 0},
      {"no sections at all", {}, 0x1000, false, 0},
  };
  for (const TranslationCase& c : cases) {
    Image image = ImageWithSections(c.sections);
    uint64_t offset = 0;
    bool found = RvaToViewAddress(ViewOf(image.bytes), c.rva, &offset);
    EXPECT_EQ(c.found, found) << c.what;
    if (c.found && found) {
      EXPECT_EQ(c.offset, offset) << c.what;
    }
  }
}

TEST(RvaToViewAddress, TableStartsAfterFixedHeadersWhateverSizeOfOptionalHeaderSays) {
  Image image = ImageWithSections({{0x1000, 0x200, 0x200, 0x400}});
  // The PE32 optional header normally takes 0xE0 bytes. A search that placed the table by this
  // field would start 16 bytes late and read each header's fields from the wrong positions; the
  // fixed position still gives 0x1010 - 0x1000 + 0x400 = 0x410.
  PutU16(&image.bytes, image.ntOffset + 20, 0xF0);  // SizeOfOptionalHeader
  uint64_t offset = 0;
  ASSERT_TRUE(RvaToViewAddress(ViewOf(image.bytes), 0x1010, &offset));
  EXPECT_EQ(0x410u, offset);
}

TEST(RvaToViewAddress, Pe32PlusTableStartsAfterItsLongerHeaders) {
  testing_pe::ImageRecipe recipe = SimpleRecipe(1);
  recipe.pe32plus = true;
  Image image = BuildImage(recipe);
  // 264 is the 4-byte signature, the 20-byte file header and the 240-byte PE32+ optional header;
  // PE32 has 224 there, which puts its table at 248.
  EXPECT_EQ(image.ntOffset + 264, image.sectionTableOffset);
  uint64_t offset = 0;
  ASSERT_TRUE(RvaToViewAddress(ViewOf(image.bytes), image.namesRva, &offset));
  EXPECT_EQ(image.namesOffset, offset);
}

TEST(RvaToViewAddress, HeadersBeyondTheFileAreNotSearched) {
  Image image = ImageWithSections({{0x1000, 0x200, 0x200, 0x400}});
  PutU16(&image.bytes, image.ntOffset + 6, 0xFFFF);
  image.bytes.resize(image.sectionTableOffset + 40);  // only the first header is there
  uint64_t offset = 0;
  EXPECT_FALSE(RvaToViewAddress(ViewOf(image.bytes), 0x1000, &offset));  // its data is gone
  EXPECT_FALSE(RvaToViewAddress(ViewOf(image.bytes), 0x5000, &offset));
  // Twenty bytes hold the name, both virtual fields and the raw size, but not the file offset that
  // comes next. The range could match, yet there is no place to translate to, so the header must
  // not be used.
  image.bytes.resize(image.sectionTableOffset + 20);  // a header cut inside its fields
  EXPECT_FALSE(RvaToViewAddress(ViewOf(image.bytes), 0x1000, &offset));
}

TEST(RvaToViewAddress, FileTooShortForItsHeaders) {
  // The DOS header is 0x40 bytes and its last four give the position of the NT headers: 0x3F cuts
  // that field by one byte, while 0x40 keeps it but leaves nothing for it to point at.
  for (size_t size : {0u, 2u, 0x3Fu, 0x40u, 0x86u}) {
    std::vector<uint8_t> bytes = BuildImage(SimpleRecipe(1)).bytes;
    bytes.resize(size);
    uint64_t offset = 0;
    EXPECT_FALSE(RvaToViewAddress(ViewOf(bytes), 0x1000, &offset)) << size;
  }
}

// The per-listing index must answer exactly as the linear search, including
// overlaps, empty and wrapping sections, and tables longer than the file.
TEST(SectionLookup, AgreesWithLinearSearch) {
  // A fixed seed with plain remainders gives the same tables on every run, so a round number in a
  // failure message is enough to find the case again.
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    unsigned count = 1 + static_cast<unsigned>(random() % 300);
    std::vector<Section> sections;
    for (unsigned i = 0; i < count; ++i) {
      // Starts lie on a 0x100 grid and sizes reach 0x380, so neighbours often overlap, and one
      // size in eight is 0. File offsets go up to 0x4FFF, past the 0x4000-byte file.
      uint32_t va = (random() % 64) * 0x100;
      if (random() % 20 == 0) va = 0xFFFFFF00u;
      uint32_t raw = (random() % 8) * 0x80;
      sections.push_back({va, raw, raw, static_cast<uint32_t>(random() % 0x5000)});
    }
    Image image = ImageWithSections(sections);
    View view = ViewOf(image.bytes);
    // Every third round ends the view 17 bytes into a header, leaving count / 2 whole ones. This
    // must come before ReadImageLayout so that the layout sees the shortened table.
    if (round % 3 == 0) view.size = image.sectionTableOffset + 40 * (count / 2) + 17;
    ImageLayout layout = ReadImageLayout(view, image.ntOffset);
    SectionLookup lookup;
    BuildSectionLookup(view, layout, &lookup);
    // An index is expected from 17 usable headers upwards, counting those in the view rather than
    // those claimed: in a cut round 33 headers leave 16 and no index, while 34 leave 17 and get
    // one.
    EXPECT_EQ(count / (round % 3 == 0 ? 2 : 1) > 16, lookup.indexed) << "round " << round;
    // The odd step falls at varying distances from the section edges, and the sweep passes 0x4280,
    // the highest end a section that does not wrap can have here.
    for (uint32_t rva = 0; rva < 0x4800; rva += 0x1F) {
      uint64_t a = 0, b = 0;
      bool linear = TranslateLinear(view, layout, rva, &a);
      bool indexed = LookupRva(lookup, rva, &b);
      ASSERT_EQ(linear, indexed) << "round " << round << " rva " << rva;
      if (linear) {
        ASSERT_EQ(a, b) << "round " << round << " rva " << rva;
      }
    }
    for (uint32_t rva : {0xFFFFFF00u, 0xFFFFFFFFu}) {
      uint64_t a = 0, b = 0;
      ASSERT_EQ(TranslateLinear(view, layout, rva, &a), LookupRva(lookup, rva, &b));
    }
  }
}

}  // namespace

namespace {

// Lookups one after another over one table, each answered as the linear
// search answers it: the lookup remembers the stretch of RVAs its last answer
// holds for, and a stretch reaching too far would answer the next RVA from
// the wrong section (or from none).
struct LookupSequenceCase {
  const char* what;
  std::vector<Section> sections;
  std::vector<uint32_t> rvas;  // looked up in this order
};

// In the overlap case, 0x1FFF belongs to the later section and gives 0x1FFF, but 0x2000 belongs to
// the earlier one and gives 0x400. A remembered stretch covering the whole later section would
// wrongly answer 0x2000.
const LookupSequenceCase kLookupSequences[] = {
    {"one section, then the next, then back",
     {{0x1000, 0x1000, 0x800, 0x400}, {0x2000, 0x1000, 0x800, 0xC00}},
     {0x1000, 0x17FF, 0x2000, 0x27FF, 0x1400, 0x2400, 0x1000}},
    {"a gap between sections, and the edges around it",
     {{0x1000, 0x1000, 0x400, 0x400}, {0x3000, 0x1000, 0x400, 0x800}},
     {0x1100, 0x13FF, 0x1400, 0x2FFF, 0x3000, 0x1500, 0x13FF, 0x33FF, 0x3400, 0xFFF}},
    {"sections out of order in the table",
     {{0x5000, 0x1000, 0x800, 0x1000}, {0x1000, 0x1000, 0x800, 0x400}, {0x3000, 0x1000, 0x800, 0x2000}},
     {0x5100, 0x1100, 0x3100, 0x57FF, 0x5800, 0x37FF, 0x3800, 0x17FF, 0x1800, 0x4FFF}},
    {"the earlier of two overlapping sections holds the overlap",
     {{0x2000, 0x800, 0x800, 0x400}, {0x1000, 0x2000, 0x2000, 0x1000}},
     // In the later one below the overlap, then in the overlap, then above it.
     {0x1800, 0x1FFF, 0x2000, 0x27FF, 0x2800, 0x2FFF, 0x3000, 0x1FFF, 0x2400, 0x2C00}},
    {"a later section inside an earlier one changes nothing",
     {{0x1000, 0x2000, 0x2000, 0x400}, {0x1800, 0x100, 0x100, 0x3000}},
     {0x17FF, 0x1800, 0x18FF, 0x1900, 0x1000, 0x1880}},
    {"zero-sized and wrapping sections cover nothing",
     {{0x1800, 0, 0, 0x3000}, {0x1000, 0x1000, 0x1000, 0x400}, {0xFFFFFF00u, 0x200, 0x200, 0x800},
      {0x1400, 0x10, 0x0, 0x3800}},
     {0x1800, 0x1400, 0x17FF, 0x1FFF, 0xFFFFFF00u, 0xFFFFFFFFu, 0x10, 0x1800}},
    {"past every section, then back in one",
     {{0x1000, 0x1000, 0x800, 0x400}, {0x2000, 0x1000, 0x800, 0xC00}},
     {0x27FF, 0x2800, 0x7FFFFFFF, 0xFFFFFFFFu, 0x2000, 0x0, 0xFFF, 0x1000}},
    {"a section whose raw data runs past the end of the file",
     {{0x1000, 0x1000, 0x400, 0x3E00}, {0x2000, 0x1000, 0x400, 0x400}},
     // 0x3E00 + 0x200 is the file's end: held, but past it.
     {0x1000, 0x11FF, 0x1200, 0x13FF, 0x1100, 0x2000, 0x1300, 0x1000}},
    {"sections that meet",
     {{0x1000, 0x1000, 0x1000, 0x400}, {0x2000, 0x1000, 0x1000, 0x1400}},
     {0x1FFF, 0x2000, 0x1FFF, 0x2FFF, 0x3000, 0x2FFF}},
};

// Headers that lie in the view but cover nothing, to take a table past the
// point where the lookup builds an index without changing any answer.
std::vector<Section> WithEmptyHeaders(std::vector<Section> sections, bool before) {
  // Twenty extra headers take even a one-section table past 16. Their raw size is 0 while their
  // virtual size is not, so code that judged coverage by virtual size would hit them at 0x1000.
  std::vector<Section> empty(20, Section{0x1000, 0x1000, 0, 0x400});
  sections.insert(before ? sections.begin() : sections.end(), empty.begin(), empty.end());
  return sections;
}

TEST(SectionLookup, SequencesOfLookupsAgreeWithLinearSearch) {
  for (const LookupSequenceCase& c : kLookupSequences) {
    // The same lookups run without an index, with one, and with one where the real sections come
    // after the empty ones.
    const std::vector<Section> tables[] = {c.sections, WithEmptyHeaders(c.sections, false),
                                           WithEmptyHeaders(c.sections, true)};
    for (const std::vector<Section>& sections : tables) {
      Image image = ImageWithSections(sections);
      View view = ViewOf(image.bytes);
      ImageLayout layout = ReadImageLayout(view, image.ntOffset);
      // Built once per table and kept for the whole sequence; a new lookup for each RVA would have
      // nothing remembered to get wrong.
      SectionLookup lookup;
      BuildSectionLookup(view, layout, &lookup);
      ASSERT_EQ(sections.size() > 16, lookup.indexed) << c.what;
      for (size_t k = 0; k < c.rvas.size(); ++k) {
        uint32_t rva = c.rvas[k];
        uint64_t a = 0, b = 0;
        bool linear = TranslateLinear(view, layout, rva, &a);
        ASSERT_EQ(linear, LookupRva(lookup, rva, &b))
            << c.what << ", " << sections.size() << " headers, lookup " << k << " of 0x" << std::hex << rva;
        if (linear) {
          EXPECT_EQ(a, b) << c.what << ", lookup " << k;
        }
      }
    }
  }
}

// The same rule over forged tables, with the lookups in a random order around
// every section edge.
TEST(SectionLookup, LookupsInAnyOrderAgreeWithLinearSearch) {
  std::mt19937 random(777);
  for (int round = 0; round < 80; ++round) {
    // Even rounds stay at 12 sections or fewer and so without an index; odd rounds go up to 40 and
    // cover both forms.
    unsigned count = 1 + static_cast<unsigned>(random() % (round % 2 ? 40 : 12));
    std::vector<Section> sections;
    std::vector<uint32_t> rvas;
    for (unsigned i = 0; i < count; ++i) {
      auto va = static_cast<uint32_t>(random() % 48 * 0x80);
      if (random() % 25 == 0) va = 0xFFFFFF80u;
      auto raw = static_cast<uint32_t>(random() % 6 * 0x100);
      sections.push_back({va, raw, raw, static_cast<uint32_t>(random() % 0x4400)});
      // Unsigned arithmetic wraps here on purpose: a start of 0 also asks for 0xFFFFFFFF, and a
      // section at 0xFFFFFF80 with 0x100 raw bytes has its end at 0x80.
      for (uint32_t edge : {va, va + raw}) {
        for (uint32_t rva : {edge - 1, edge, edge + 1}) rvas.push_back(rva);
      }
    }
    for (int extra = 0; extra < 20; ++extra) rvas.push_back(static_cast<uint32_t>(random() % 0x2000));
    std::shuffle(rvas.begin(), rvas.end(), random);
    Image image = ImageWithSections(sections);
    View view = ViewOf(image.bytes);
    ImageLayout layout = ReadImageLayout(view, image.ntOffset);
    SectionLookup lookup;
    BuildSectionLookup(view, layout, &lookup);
    for (uint32_t rva : rvas) {
      uint64_t a = 0, b = 0;
      bool linear = TranslateLinear(view, layout, rva, &a);
      ASSERT_EQ(linear, LookupRva(lookup, rva, &b)) << "round " << round << " rva 0x" << std::hex << rva;
      if (linear) {
        ASSERT_EQ(a, b) << "round " << round << " rva 0x" << std::hex << rva;
      }
    }
  }
}

// A lookup built again over another table answers from that table only,
// not from the stretch it last held for the one before.
TEST(SectionLookup, RebuiltLookupForgetsTheTableBefore) {
  Image first = ImageWithSections({{0x1000, 0x1000, 0x1000, 0x400}});
  Image second = ImageWithSections({{0x1000, 0x1000, 0x800, 0x2000}, {0x1800, 0x800, 0x800, 0x3000}});
  Image third = ImageWithSections({{0x4000, 0x100, 0x100, 0x400}});
  // One object is reused for all three tables. RVA 0x1900 is 0x900 + 0x400 = 0xD00 in the first.
  // In the second, the leading section stops at 0x1800, so the next one gives 0x100 + 0x3000 =
  // 0x3100. The third does not cover it, so a leftover stretch would show as a hit.
  SectionLookup lookup;
  uint64_t offset = 0;
  BuildSectionLookup(ViewOf(first.bytes), ReadImageLayout(ViewOf(first.bytes), first.ntOffset), &lookup);
  ASSERT_TRUE(LookupRva(lookup, 0x1900, &offset));
  EXPECT_EQ(0xD00u, offset);
  BuildSectionLookup(ViewOf(second.bytes), ReadImageLayout(ViewOf(second.bytes), second.ntOffset), &lookup);
  ASSERT_TRUE(LookupRva(lookup, 0x1900, &offset));
  EXPECT_EQ(0x3100u, offset);
  BuildSectionLookup(ViewOf(third.bytes), ReadImageLayout(ViewOf(third.bytes), third.ntOffset), &lookup);
  EXPECT_FALSE(LookupRva(lookup, 0x1900, &offset));
}

}  // namespace
