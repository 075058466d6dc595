// Writes the fuzz targets' seed corpus, or checks that the committed one is
// what this program writes:
//
//   make_fuzz_seeds DIR           writes DIR/examine_view/*, DIR/rva_lookup/* and
//                                 DIR/export_walk_budget/*
//   make_fuzz_seeds --check DIR   fails when a seed in DIR differs or is missing
//
// The examine_view seeds are images from the test builder, packed to a few
// hundred bytes: a valid PE32 and PE32+ listing, the listing's special cases,
// and the cases the listing tests share with this program (image_cases.h):
// the signature rules, each rule for damaged files and the forged counts.
// The rva_lookup seeds are section tables in that target's compact form.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hybrid_image.h"
#include "image_cases.h"
#include "pe_builder.h"

namespace {

namespace fs = std::filesystem;
using testing_pe::BuildImage;
using testing_pe::GetU32;
using testing_pe::Image;
using testing_pe::ImageRecipe;
using testing_pe::PutSection;
using testing_pe::PutU16;
using testing_pe::PutU32;
using testing_pe::SimpleRecipe;

using testing_pe::Bytes;

struct Seed {
  std::string name;
  Bytes bytes;
};

// The builder lays its images out as a linker would, with file alignment
// padding; the fuzzer does better with small inputs. Moves the export data
// right behind the section table (leaving room for `tableRoom` headers),
// gives .text no raw data, and ends the file where the export data ends.
// Every offset in `image` follows.
void Pack(Image* image, unsigned tableRoom = 2) {
  Bytes& b = image->bytes;
  uint32_t edataHeader = image->sectionTableOffset + 40;
  uint32_t edataLength = GetU32(b, edataHeader + 0x08);  // its VirtualSize: the bytes in use
  uint32_t packedAt = (image->sectionTableOffset + 40 * tableRoom + 15) / 16 * 16;
  Bytes packed(b.begin(), b.begin() + packedAt);
  packed.insert(packed.end(), b.begin() + image->edataOffset,
                b.begin() + image->edataOffset + edataLength);
  uint32_t delta = image->edataOffset - packedAt;
  b = packed;
  PutU32(&b, image->sectionTableOffset + 0x10, 0);  // .text: uninitialised only
  PutU32(&b, image->sectionTableOffset + 0x14, 0);
  PutU32(&b, edataHeader + 0x10, edataLength);
  PutU32(&b, edataHeader + 0x14, packedAt);
  for (uint32_t* offset : {&image->edataOffset, &image->exportDirOffset, &image->functionsOffset,
                           &image->namesOffset, &image->indicesOffset, &image->moduleNameOffset}) {
    *offset -= delta;
  }
  for (uint32_t& offset : image->nameOffsets) offset -= delta;
}

Image Packed(const ImageRecipe& recipe, unsigned tableRoom = 2) {
  Image image = BuildImage(recipe);
  Pack(&image, tableRoom);
  return image;
}

// A forged name array of `rows` entries that all point at one name of
// `length` copies of `letter`.
Bytes SharedName(size_t rows, size_t length, char letter) {
  ImageRecipe recipe;
  recipe.functions = {0x1000};
  recipe.names.assign(rows, {"", 0});
  recipe.names[0].name = std::string(length, letter);
  Image image = Packed(recipe);
  testing_pe::ShareFirstName(&image);
  return image.bytes;
}

void AddListingSeeds(std::vector<Seed>* seeds) {
  seeds->push_back({"valid-pe32-three-exports", Packed(SimpleRecipe(3)).bytes});

  ImageRecipe plus = SimpleRecipe(3);
  plus.pe32plus = true;
  seeds->push_back({"valid-pe32plus-three-exports", Packed(plus).bytes});

  {
    // A forwarder's function RVA points at its "module.name" string, inside
    // the export data.
    ImageRecipe recipe = SimpleRecipe(2);
    recipe.moduleName = "forward.dll";
    recipe.names.push_back({"OTHER.Target", 2});
    recipe.functions.push_back(0);
    Image image = Packed(recipe);
    PutU32(&image.bytes, image.functionsOffset + 8,
           image.edataRva + (image.nameOffsets[2] - image.edataOffset));
    seeds->push_back({"valid-forwarder", image.bytes});
  }
  {
    ImageRecipe recipe;
    recipe.functions = {0x1100, 0x1200};
    recipe.names = {{"Open", 1}, {"OpenAlias", 1}, {"Close", 0}, {"CloseToo", 0}};
    seeds->push_back({"valid-duplicate-indices", Packed(recipe).bytes});
  }
  {
    ImageRecipe recipe;
    recipe.moduleName = std::string(300, 'm') + ".dll";
    recipe.functions = {0x1000, 0x2000};
    recipe.names = {{"?Method@Class@@" + std::string(700, 'Q') + "@Z", 0}, {"short", 1}};
    seeds->push_back({"valid-long-names", Packed(recipe).bytes});
  }
  seeds->push_back({"valid-no-names", Packed(SimpleRecipe(0)).bytes});
  seeds->push_back({"valid-no-export-directory", Packed(testing_pe::NoExportsRecipe(2)).bytes});
  for (uint32_t base : {0u, 0xFFFFFFFFu}) {
    ImageRecipe recipe = SimpleRecipe(3);
    recipe.base = base;
    seeds->push_back({base ? "valid-base-wraps" : "valid-base-zero", Packed(recipe).bytes});
  }
  {
    ImageRecipe recipe = SimpleRecipe(3);
    recipe.functions.resize(8, 0x5000);  // NumberOfFunctions above NumberOfNames
    Image image = Packed(recipe);
    PutU32(&image.bytes, image.exportEntryOffset + 4, 0);  // Size, never read
    seeds->push_back({"valid-unnamed-functions-directory-size-zero", image.bytes});
  }
  {
    Image image = Packed(SimpleRecipe(2));
    PutU16(&image.bytes, image.ntOffset + 20, 0x60);  // SizeOfOptionalHeader
    seeds->push_back({"valid-pe32-odd-optional-header-size", image.bytes});
  }
  {
    // More headers than the linear search handles alone, overlapping the
    // export data's section from behind (the earlier header wins), empty,
    // and wrapping past 4 GiB.
    Image image = Packed(SimpleRecipe(3), 22);
    for (unsigned i = 2; i < 22; ++i) {
      uint32_t va = 0x1000 + 0x400 * (i % 7);
      uint32_t raw = (i % 4) * 0x80;
      if (i == 9) va = 0xFFFFFF00u, raw = 0x200;
      if (i == 15) va = image.edataRva, raw = 0x40;
      PutSection(&image, i, va, raw, raw, (i * 0x30) % 0x200);
    }
    seeds->push_back({"valid-many-sections", image.bytes});
  }
}

void AddSignatureSeeds(std::vector<Seed>* seeds) {
  Bytes whole = Packed(SimpleRecipe(1)).bytes;
  for (const testing_pe::SignatureCase& c : testing_pe::SignatureCases()) {
    seeds->push_back({c.name, c.make(whole)});
  }
}

// One seed per damaged-file rule and forged count of the listing tests.
void AddDamageSeeds(std::vector<Seed>* seeds) {
  for (const testing_pe::DamageCase& c : testing_pe::DamageCases()) {
    Image image = Packed(SimpleRecipe(3));
    c.damage(&image);
    seeds->push_back({std::string("damaged-") + c.name, image.bytes});
  }
  for (const testing_pe::ForgedCountCase& c : testing_pe::ForgedCountCases()) {
    for (bool pe32plus : {false, true}) {
      ImageRecipe recipe = SimpleRecipe(3);
      recipe.pe32plus = pe32plus;
      Image image = Packed(recipe);
      testing_pe::Forge(c, &image);
      seeds->push_back({std::string("damaged-") + c.name + (pe32plus ? "-pe32plus" : ""), image.bytes});
    }
  }
  // Every name of the array is one long string.
  seeds->push_back({"damaged-names-share-one-long-string", SharedName(40, 400, 'n')});
}

// Images whose walk is heavy for a bounded run (a megabyte of text an
// execution), replayed whole by the structured walk's seeds test and given to
// a campaign.
void AddBudgetSeeds(std::vector<Seed>* seeds) {
  // Rows that pass the pane's text budget before the name array ends: the
  // text stops there, and the structured formats must not.
  seeds->push_back({"damaged-names-share-past-the-text-budget", SharedName(420, 3000, 'b')});
  // Rows past the structured formats' own budget too: they stop there, yet
  // hold at least the rows the text shows.
  seeds->push_back({"damaged-names-share-past-the-table-budget", SharedName(2000, 8000, 'c')});
}

// rva_lookup's compact form: flags, stated count, extra, then headers.
struct Table {
  const char* name;
  uint8_t flags;
  uint16_t stated;
  uint16_t extra;
  std::vector<std::vector<uint32_t>> sections;  // {VirtualAddress, SizeOfRawData, PointerToRawData}
};

Bytes Encode(const Table& t) {
  Bytes b = {t.flags, static_cast<uint8_t>(t.stated), static_cast<uint8_t>(t.stated >> 8),
             static_cast<uint8_t>(t.extra), static_cast<uint8_t>(t.extra >> 8)};
  for (const auto& s : t.sections) {
    for (uint32_t v : s) {
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
  }
  return b;
}

void AddTableSeeds(std::vector<Seed>* seeds) {
  std::vector<Table> tables = {
      {"two-sections", 0, 2, 0x800, {{0x1000, 0x200, 0x200}, {0x3000, 0x200, 0x400}}},
      {"overlap-earlier-wins", 0, 2, 0x2000, {{0x1000, 0x1000, 0x400}, {0x1800, 0x800, 0x1400}}},
      {"end-wraps-past-4gib", 0, 1, 0x1000, {{0xFFFFF000u, 0x2000, 0x200}}},
      {"end-is-exactly-4gib", 0, 1, 0x1000, {{0xFFFFF000u, 0x1000, 0x200}}},
      {"raw-size-zero", 0, 2, 0x400, {{0x1000, 0, 0x200}, {0x1000, 0x100, 0x300}}},
      {"place-beyond-file", 0, 2, 0x100, {{0x1000, 0x100, 0x10000}, {0x1000, 0x100, 0x10}}},
      {"stated-ffff-three-written", 0, 0xFFFF, 0x400, {{0x1000, 0x100, 0}, {0x2000, 0x100, 0x100}, {0x3000, 0x100, 0x200}}},
      {"stated-zero", 0, 0, 0x400, {{0x1000, 0x100, 0}}},
  };
  Table staggered{"indexed-staggered", 0, 20, 0x3000, {}};
  for (uint32_t i = 0; i < 20; ++i) staggered.sections.push_back({0x1000 + 0x180 * i, 0x400, 0x200 * i});
  tables.push_back(staggered);
  Table nested{"indexed-nested-table-cut", 2, 40, 40 * 30 + 17, {}};
  for (uint32_t i = 0; i < 40; ++i) nested.sections.push_back({0x1000 + 0x40 * i, 0x4000 - 0x80 * i, 0x100 + i});
  tables.push_back(nested);
  Table plus{"indexed-pe32plus", 1, 17, 0x2000, {}};
  for (uint32_t i = 0; i < 17; ++i) plus.sections.push_back({0x1000 * (17 - i), 0x1000, 0x100 * i});
  tables.push_back(plus);
  Table ties{"indexed-identical-ranges", 0, 100, 0x1000, {}};
  for (uint32_t i = 0; i < 100; ++i) ties.sections.push_back({0x2000, 0x800, i * 8});
  tables.push_back(ties);
  for (const Table& t : tables) seeds->push_back({t.name, Encode(t)});
}

bool SameAsFile(const fs::path& path, const Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Bytes existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return existing == bytes;
}

// ARM64X images: two tables, the EC one named by the load configuration's
// ARM64X relocations, whole and with every kind of fixup, and mutants of the
// load configuration, the relocation table and its blocks.
void AddHybridSeeds(std::vector<Seed>* seeds) {
  using testing_pe::Arm64XFixup;
  using testing_pe::FixupKind;
  using testing_pe::HybridImage;
  ImageRecipe native = SimpleRecipe(2), ec = SimpleRecipe(3);
  ec.names[0].name = "OnlyEc";
  HybridImage whole = testing_pe::BuildHybridImage(native, ec);
  seeds->push_back({"valid-arm64x-two-tables", whole.image.bytes});
  const uint32_t entry = whole.image.exportEntryOffset;
  const std::vector<Arm64XFixup> kinds = {{whole.image.ntOffset + 4, FixupKind::kValue, 2, 0x8664},
                                          {entry, FixupKind::kValue, 4, whole.ecExportRva - 0x40},
                                          {entry, FixupKind::kDelta, 8, 0x40},
                                          {entry + 4, FixupKind::kZeroFill, 4, 0},
                                          {entry + 4, FixupKind::kValue, 8, whole.ecExportSize},
                                          {whole.image.ntOffset + 6, FixupKind::kValue, 1, 4}};
  seeds->push_back({"valid-arm64x-every-fixup-kind", testing_pe::BuildHybridImage(native, ec, &kinds).image.bytes});
  struct Mutant {
    const char* name;
    uint32_t HybridImage::*at;
    uint32_t plus;
    uint32_t value;
    bool word;
  };
  const Mutant mutants[] = {
      {"damaged-arm64x-load-config-size", &HybridImage::loadConfigOffset, 0, 0xE4, false},
      {"damaged-arm64x-table-offset", &HybridImage::loadConfigOffset, 0xE0, 0xFFFFFFF0, false},
      {"damaged-arm64x-table-section", &HybridImage::loadConfigOffset, 0xE4, 0xFFFF, true},
      {"damaged-arm64x-table-version", &HybridImage::tableOffset, 0, 2, false},
      {"damaged-arm64x-table-size", &HybridImage::tableOffset, 4, 0x7FFFFFFF, false},
      {"damaged-arm64x-entry-size", &HybridImage::entryOffset, 8, 0xFFFFFFF8, false},
      {"damaged-arm64x-block-size", &HybridImage::blocksOffset, 4, 2, false},
      {"damaged-arm64x-block-page", &HybridImage::blocksOffset, 0, 0xFFFFF000, false},
      {"damaged-arm64x-fixup-type", &HybridImage::firstFixupOffset, 0, 0x3084, true},
  };
  for (const Mutant& m : mutants) {
    HybridImage h = whole;
    if (m.word) {
      PutU16(&h.image.bytes, h.*m.at + m.plus, static_cast<uint16_t>(m.value));
    } else {
      PutU32(&h.image.bytes, h.*m.at + m.plus, m.value);
    }
    seeds->push_back({m.name, h.image.bytes});
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: make_fuzz_seeds [--check] CORPUS_DIR\n");
    return 2;
  }
  fs::path root = argv[argc - 1];
  std::vector<Seed> examine, tables, budget;
  AddBudgetSeeds(&budget);
  AddListingSeeds(&examine);
  AddSignatureSeeds(&examine);
  AddDamageSeeds(&examine);
  AddHybridSeeds(&examine);
  AddTableSeeds(&tables);

  int problems = 0;
  size_t count = 0;
  for (const auto& [folder, seeds] : {std::make_pair("examine_view", &examine),
                                      std::make_pair("rva_lookup", &tables),
                                      std::make_pair("export_walk_budget", &budget)}) {
    fs::path dir = root / folder;
    if (!check) fs::create_directories(dir);
    for (const Seed& seed : *seeds) {
      fs::path path = dir / seed.name;
      ++count;
      if (check) {
        if (!SameAsFile(path, seed.bytes)) {
          std::fprintf(stderr, "seed differs from the generator or is missing: %s\n", path.string().c_str());
          ++problems;
        }
        continue;
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        ++problems;
      }
    }
  }
  std::printf("%zu seeds %s\n", count, check ? "checked" : "written");
  return problems == 0 ? 0 : 1;
}
