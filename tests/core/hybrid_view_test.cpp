// The EC view of an ARM64X image: the load configuration's ARM64X
// relocations applied to a copy of the file, then the table the copy's
// headers name, walked as any table is; and every way the relocations can
// fail to lead there ends in a partial view, with the native table intact.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "export_walk.h"
#include "hybrid_image.h"
#include "hybrid_view.h"
#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"

namespace {

using testing_pe::Arm64XFixup;
using testing_pe::BuildHybridImage;
using testing_pe::FixupKind;
using testing_pe::HybridImage;
using testing_pe::ImageRecipe;
using testing_pe::PutU16;
using testing_pe::PutU32;

// One view's walk as names and ordinals, and how it ended.
class ViewRecorder : public ExportVisitor {
 public:
  bool WantsEntries() const override { return true; }
  // Machine 0 stands for a header whose machine field could not be read.
  void Image(const ImageFields& f) override { machine = f.haveMachine ? f.machine : 0; }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString& m) override {
    module.assign(m.text, m.length);
    directory = true;
  }
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry& e) override {
    // A row reads as the ordinal, a colon and the names joined by commas, such as "2:Shared". An
    // export without a name leaves nothing after the colon.
    std::string row = std::to_string(e.ordinal) + ":";
    for (uint32_t i = 0; i < e.nameCount; ++i) row += (i ? "," : "") + std::string(e.names[i].name.text, e.names[i].name.length);
    rows.push_back(row);
  }
  // True only for a walk that reached its end whole. One that was cut short and one that never
  // ended both leave it false.
  void End(WalkEnd e) override { ended = e == WalkEnd::kWhole; }
  void NoDirectory() override { noDirectory = true; }

  uint16_t machine = 0;
  bool directory = false, noDirectory = false, ended = false;
  std::string module;
  std::vector<std::string> rows;
};

// Records both views of one image. The base part takes the calls for the native table, and the
// recorder handed back from EcView takes those for the EC table, so neither mixes with the other.
// If EcView is never called, hybrid stays false.
class HybridRecorder final : public ViewRecorder {
 public:
  ExportVisitor* EcView(const EcViewFields& f) override {
    hybrid = true;
    fields = f;
    return &ec;
  }
  bool hybrid = false;
  EcViewFields fields{EcViewStop::kNone, 0};
  ViewRecorder ec;
};

// What the sink recorded is dropped, since many images here are damaged on purpose and the tests
// judge by the recorder alone. The bytes are borrowed through gInspection and must stay alive
// during the call.
HybridRecorder Walk(const std::vector<uint8_t>& bytes) {
  HybridRecorder recorder;
  testing_pe::Recording recording;
  testing_pe::SetFilePath("C:\\test\\hybrid.dll");
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  ExamineView(testing_pe::RecordingSink(&recording), &recorder);
  return recorder;
}

// Name i goes to function i, so the ordinals follow the order of the list: {"OnlyEc", "Shared"} is
// expected back as "1:OnlyEc" and "2:Shared".
ImageRecipe Table(std::vector<std::string> names) {
  ImageRecipe recipe;
  for (size_t i = 0; i < names.size(); ++i) {
    recipe.functions.push_back(static_cast<uint32_t>(0x1000 + 16 * i));
    recipe.names.push_back({names[i], static_cast<uint16_t>(i)});
  }
  return recipe;
}

// Each table has one name the other lacks, which tells from a listing which table was walked. The
// shared name may appear in both.
HybridImage TwoTables() { return BuildHybridImage(Table({"OnlyNative", "Shared"}), Table({"OnlyEc", "Shared"})); }

TEST(EcView, TheRelocationsNameTheEcTableAndMachineX64AndLeaveTheFileAsItWas) {
  HybridImage h = TwoTables();
  // Kept for the last check: the relocations are to change a copy and never the bytes that were
  // passed in.
  const std::vector<uint8_t> before = h.image.bytes;
  HybridRecorder r = Walk(h.image.bytes);
  EXPECT_EQ(r.machine, 0xAA64);
  EXPECT_EQ(r.rows, (std::vector<std::string>{"1:OnlyNative", "2:Shared"}));
  ASSERT_TRUE(r.hybrid);
  EXPECT_EQ(r.fields.stop, EcViewStop::kNone);
  EXPECT_EQ(r.fields.fixups, 3u);
  // 0x8664 is the x64 machine and 0xAA64 the ARM64 one. The native view has to keep the file's
  // value although a fixup rewrites it for the EC view.
  EXPECT_EQ(r.ec.machine, 0x8664);
  EXPECT_TRUE(r.ec.ended);
  EXPECT_EQ(r.ec.rows, (std::vector<std::string>{"1:OnlyEc", "2:Shared"}));
  EXPECT_EQ(h.image.bytes, before);
}

TEST(EcView, ImagesWithoutArm64XRelocationsHaveNone) {
  struct Case {
    const char* what;
    void (*damage)(HybridImage*);
  };
  // The offsets are those of the PE headers: Machine at 4 past the signature's start, the optional
  // header's magic at 24, and the load configuration's directory entry 80 bytes, or ten entries of
  // 8, after the export one. A load configuration begins with its own size. A size of 0xE4 ends it
  // just before the section number at 0xE4, and a section number of 0 means there is no table.
  const Case cases[] = {
      // ARM64EC alone: one table, header Machine x64.
      {"x64 machine", [](HybridImage* h) { PutU16(&h->image.bytes, h->image.ntOffset + 4, 0x8664); }},
      // Read with the PE32 positions, which name no table here.
      {"PE32 magic", [](HybridImage* h) { PutU16(&h->image.bytes, h->image.ntOffset + 24, 0x10B); }},
      {"no load configuration", [](HybridImage* h) { PutU32(&h->image.bytes, h->image.exportEntryOffset + 80, 0); }},
      {"a load configuration too short for the table", [](HybridImage* h) { PutU32(&h->image.bytes, h->loadConfigOffset, 0xE4); }},
      {"no table section", [](HybridImage* h) { PutU16(&h->image.bytes, h->loadConfigOffset + 0xE4, 0); }},
      {"an entry of another symbol", [](HybridImage* h) { PutU32(&h->image.bytes, h->entryOffset, 5); }},
      {"an empty table", [](HybridImage* h) { PutU32(&h->image.bytes, h->tableOffset + 4, 0); }},
  };
  for (const Case& c : cases) {
    HybridImage h = TwoTables();
    c.damage(&h);
    HybridRecorder r = Walk(h.image.bytes);
    EXPECT_FALSE(r.hybrid) << c.what;
    // The PE32 case finds no native table either, so the rows are compared only where a directory
    // was reported.
    if (r.directory) {
      EXPECT_EQ(r.rows, (std::vector<std::string>{"1:OnlyNative", "2:Shared"})) << c.what;
    }
  }
}

TEST(EcView, RelocationsThatCannotBeFollowedLeaveAPartialViewAndTheNativeTableWhole) {
  struct Case {
    const char* what;
    void (*damage)(HybridImage*);
    // Names the step at which following the relocations has to end, so a case that fails for
    // another reason than its own is noticed.
    EcViewStop stop;
  };
  // A fixup is 16 bits: the offset in its block in the low 12, then 2 for the type and 2 for the
  // size. 0x3084 is type 3 at offset 0x84. 0xD084 is a value of 8 bytes at the same offset. Its
  // block is cut to 10 bytes, 8 of header and 2 of fixup, so the value itself lies outside. The
  // entry's size becomes 10 and the table's 22, the entry's own 12-byte header included, so that
  // only the fixup is at fault.
  const Case cases[] = {
      {"load configuration outside every section", [](HybridImage* h) { PutU32(&h->image.bytes, h->image.exportEntryOffset + 80, 0x90000); }, EcViewStop::kLoadConfig},
      {"table section past the table of sections", [](HybridImage* h) { PutU16(&h->image.bytes, h->loadConfigOffset + 0xE4, 9); }, EcViewStop::kRelocTable},
      {"table offset past its section", [](HybridImage* h) { PutU32(&h->image.bytes, h->loadConfigOffset + 0xE0, 0x7FFFFFFF); }, EcViewStop::kRelocTable},
      {"table version 2", [](HybridImage* h) { PutU32(&h->image.bytes, h->tableOffset, 2); }, EcViewStop::kRelocTable},
      {"table size past its section", [](HybridImage* h) { PutU32(&h->image.bytes, h->tableOffset + 4, 0xFFFFFFF0); }, EcViewStop::kRelocTable},
      {"table too short for its entry", [](HybridImage* h) { PutU32(&h->image.bytes, h->tableOffset + 4, 8); }, EcViewStop::kRelocEntry},
      {"entry past the table", [](HybridImage* h) { PutU32(&h->image.bytes, h->entryOffset + 8, 0x1000); }, EcViewStop::kRelocEntry},
      {"block shorter than its header", [](HybridImage* h) { PutU32(&h->image.bytes, h->blocksOffset + 4, 4); }, EcViewStop::kBlock},
      {"block past its entry", [](HybridImage* h) { PutU32(&h->image.bytes, h->blocksOffset + 4, 0x100); }, EcViewStop::kBlock},
      {"fixup of type 3", [](HybridImage* h) { PutU16(&h->image.bytes, h->firstFixupOffset, 0x3084); }, EcViewStop::kFixup},
      {"value past its block", [](HybridImage* h) { PutU16(&h->image.bytes, h->firstFixupOffset, 0xD084); PutU32(&h->image.bytes, h->blocksOffset + 4, 10); PutU32(&h->image.bytes, h->entryOffset + 8, 10); PutU32(&h->image.bytes, h->tableOffset + 4, 22); }, EcViewStop::kFixup},
      {"fixup target in no section", [](HybridImage* h) { PutU32(&h->image.bytes, h->blocksOffset, 0x70000); }, EcViewStop::kTarget},
  };
  for (const Case& c : cases) {
    HybridImage h = TwoTables();
    c.damage(&h);
    HybridRecorder r = Walk(h.image.bytes);
    // EcView has to be called even when the relocations lead nowhere, as that call is how a
    // visitor learns of the stop.
    ASSERT_TRUE(r.hybrid) << c.what;
    EXPECT_EQ(r.fields.stop, c.stop) << c.what;
    EXPECT_FALSE(r.ec.directory) << c.what << ": nothing of a view half made is walked";
    EXPECT_EQ(r.rows, (std::vector<std::string>{"1:OnlyNative", "2:Shared"})) << c.what;
  }
}

TEST(EcView, EachFixupKindAndSizeActsOnTheCopy) {
  HybridImage base = TwoTables();
  // Offsets in the headers are the same in the file and in memory, so these two serve both as file
  // positions and as fixup targets.
  const uint32_t entry = base.image.exportEntryOffset;
  const uint32_t machine = base.image.ntOffset + 4;
  // The EC table's module name lies in a section: a fixup there changes the
  // copy's bytes as one in the headers does.
  const uint32_t moduleRva = 0x5000 + (base.ecModuleNameOffset - base.ecEdataOffset);
  struct Case {
    const char* what;
    std::vector<Arm64XFixup> fixups;
    uint16_t machine;
    std::vector<std::string> rows;
    std::string module;
  };
  const std::vector<std::string> ecRows{"1:OnlyEc", "2:Shared"}, nativeRows{"1:OnlyNative", "2:Shared"};
  // Values are little-endian. The 8-byte one fills the export entry at once, RVA in the low half
  // and size in the high. In the downward case the RVA is first set 0x24 too high and then
  // lowered, which works only if fixups apply in order. The byte 0x86 turns 0xAA64 into 0x8664 but
  // leaves the export entry, so the native rows appear again. 0x636365 is stored as 65 63 63 00,
  // which makes the module name "ecc" with its terminator.
  const Case cases[] = {
      {"values of 2 and 8 bytes", {{machine, FixupKind::kValue, 2, 0x8664}, {entry, FixupKind::kValue, 8, (int64_t{base.ecExportSize} << 32) | base.ecExportRva}}, 0x8664, ecRows, "sample.dll"},
      {"a delta up", {{entry, FixupKind::kDelta, 8, 0x2000}, {entry + 4, FixupKind::kValue, 4, base.ecExportSize}}, 0xAA64, ecRows, "sample.dll"},
      {"a delta down by a multiple of 4", {{entry, FixupKind::kValue, 4, base.ecExportRva + 0x24}, {entry, FixupKind::kDelta, 8, -0x24}, {entry + 4, FixupKind::kValue, 4, base.ecExportSize}}, 0xAA64, ecRows, "sample.dll"},
      {"a byte of the machine", {{machine + 1, FixupKind::kValue, 1, 0x86}, {machine, FixupKind::kValue, 1, 0x64}}, 0x8664, nativeRows, "sample.dll"},
      {"the export entry zero-filled", {{entry, FixupKind::kZeroFill, 8, 0}}, 0xAA64, {}, ""},
      {"a value in a section", {{entry, FixupKind::kValue, 4, base.ecExportRva}, {entry + 4, FixupKind::kValue, 4, base.ecExportSize}, {moduleRva, FixupKind::kValue, 4, 0x636365}}, 0xAA64, ecRows, "ecc"},
  };
  for (const Case& c : cases) {
    // The case's list takes the place of the builder's usual fixups, so whatever it does not touch
    // keeps its native value.
    HybridImage h = BuildHybridImage(Table({"OnlyNative", "Shared"}), Table({"OnlyEc", "Shared"}), &c.fixups);
    HybridRecorder r = Walk(h.image.bytes);
    ASSERT_TRUE(r.hybrid) << c.what;
    EXPECT_EQ(r.fields.stop, EcViewStop::kNone) << c.what;
    EXPECT_EQ(r.fields.fixups, c.fixups.size()) << c.what;
    EXPECT_EQ(r.ec.machine, c.machine) << c.what;
    EXPECT_EQ(r.ec.rows, c.rows) << c.what;
    EXPECT_EQ(r.ec.module, c.module) << c.what;
    // A zero-filled export entry has to be reported through NoDirectory, not as a table without
    // rows.
    EXPECT_EQ(r.ec.noDirectory, c.rows.empty()) << c.what;
    EXPECT_EQ(r.rows, nativeRows) << c.what;
  }
}

// Thousands of headers that cover nothing before the four real ones, and a
// fixup for every other byte of the relocation entry's room: each fixup's
// target is found without a search of the whole table.
TEST(EcView, FixupsCostNoSearchOfAForgedTableOfManySections) {
  constexpr uint32_t kEmpty = 4000;
  // Built first for its offsets and its usual fixups. The image under test is then built again
  // with the longer list.
  const HybridImage plain = BuildHybridImage(Table({"OnlyNative"}), Table({"OnlyEc"}));
  const uint32_t moduleRva = 0x5000 + (plain.ecModuleNameOffset - plain.ecEdataOffset);
  std::vector<Arm64XFixup> fixups = testing_pe::EcViewFixups(plain);
  // All of them write the same byte to the same place, so the result does not depend on how many
  // are applied, only the work does.
  for (int i = 0; i < 20000; ++i) fixups.push_back({moduleRva, FixupKind::kValue, 1, 'e'});
  HybridImage h = BuildHybridImage(Table({"OnlyNative"}), Table({"OnlyEc"}), &fixups);
  // The same image with the empty headers first, its raw data moved past them.
  std::vector<uint8_t>& b = h.image.bytes;
  const uint32_t table = h.image.sectionTableOffset, dataAt = 0x400;
  // 4004 headers of 40 bytes take 160160 bytes after the table's start. The sum is rounded up to a
  // multiple of 0x200 for the raw data to begin there.
  const uint32_t movedTo = (table + (kEmpty + 4) * 40 + 0x1FF) / 0x200 * 0x200;
  std::vector<uint8_t> forged(b.begin(), b.begin() + table);
  // Zeroed headers have no address and no size, so no RVA falls into them.
  forged.resize(table + kEmpty * 40, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    size_t header = forged.size();
    forged.insert(forged.end(), b.begin() + table + 40 * i, b.begin() + table + 40 * (i + 1));
    // The field at 0x14 is the section's raw data position, which moves with the data. The virtual
    // addresses stay, so every RVA in the image, the fixups' targets included, still holds.
    PutU32(&forged, header + 0x14, testing_pe::GetU32(forged, header + 0x14) + movedTo - dataAt);
  }
  forged.resize(movedTo, 0);
  forged.insert(forged.end(), b.begin() + dataAt, b.end());
  PutU16(&forged, h.image.ntOffset + 6, static_cast<uint16_t>(kEmpty + 4));
  PutU32(&forged, h.image.ntOffset + 24 + 60, movedTo);  // SizeOfHeaders
  // Section numbers count from 1, so the relocation table's section moves from 4 to 4004. The load
  // configuration has moved in the file as well, by the same distance as all raw data.
  PutU16(&forged, h.loadConfigOffset + movedTo - dataAt + 0xE4, static_cast<uint16_t>(kEmpty + 4));

  // The counter is global and keeps the reads of earlier walks, so only the difference counts.
  uint64_t before = gSectionHeadersRead;
  HybridRecorder r = Walk(forged);
  uint64_t read = gSectionHeadersRead - before;
  ASSERT_TRUE(r.hybrid);
  EXPECT_EQ(r.fields.stop, EcViewStop::kNone);
  EXPECT_EQ(r.fields.fixups, fixups.size());
  EXPECT_EQ(r.ec.rows, std::vector<std::string>{"1:OnlyEc"});
  EXPECT_EQ(r.ec.module[0], 'e') << "the fixups in a section reached the copy";
  // A few walks' worth of the table (translations and indexes), never one per fixup.
  EXPECT_LT(read, 40u * (kEmpty + 4)) << read << " headers read for " << fixups.size() << " fixups";
}

TEST(EcView, AnEcTableIsListedWhenTheNativeViewHasNone) {
  ImageRecipe none = Table({"Unused"});
  // Leaves the native view without a table, so the only way to an export is through the fixups.
  none.withExports = false;
  HybridImage h = BuildHybridImage(none, Table({"OnlyEc"}));
  HybridRecorder r;
  testing_pe::Recording recording;
  testing_pe::SetFilePath("C:\\test\\hybrid.dll");
  gInspection.ViewBase = h.image.bytes.data();
  gInspection.ViewSize = h.image.bytes.size();
  ExamineView(testing_pe::RecordingSink(&recording), &r);
  // The native view's failure is still reported, and must not keep the EC table from being walked.
  EXPECT_EQ(recording.failures, std::vector<std::string>{kNoExportInformation});
  ASSERT_TRUE(r.hybrid);
  EXPECT_EQ(r.ec.rows, std::vector<std::string>{"1:OnlyEc"});

  testing_pe::Recording text;
  // No visitor this time. The last argument asks for the EC listing in the text as well.
  ExamineView(testing_pe::RecordingSink(&text), nullptr, true);
  EXPECT_EQ(text.failures, std::vector<std::string>{kNoExportInformation});
  EXPECT_NE(text.pane.find("======[ EC view: the table x64 and ARM64EC code sees ]======\r\n"), std::string::npos);
  EXPECT_NE(text.pane.find("\t1\tOnlyEc\r\n"), std::string::npos) << text.pane;
}

TEST(EcView, ThePaneShowsTheNativeTableAloneAndListExportsTextBothUnderAHeader) {
  HybridImage h = TwoTables();
  // Serves as the reference for the native listing in the second half of the test.
  testing_pe::Recording pane = testing_pe::ExamineBytes(h.image.bytes, "C:\\test\\hybrid.dll");
  EXPECT_EQ(pane.pane.find("OnlyEc"), std::string::npos);
  EXPECT_NE(pane.pane.find("OnlyNative"), std::string::npos);

  testing_pe::Recording both;
  testing_pe::SetFilePath("C:\\test\\hybrid.dll");
  gInspection.ViewBase = h.image.bytes.data();
  gInspection.ViewSize = h.image.bytes.size();
  ExamineView(testing_pe::RecordingSink(&both), nullptr, true);
  // Stops the test if the longer text does not begin with the pane's. Past this point it is at
  // least as long, so the substr below is in range.
  ASSERT_EQ(both.pane.compare(0, pane.pane.size(), pane.pane), 0) << "the native listing comes first, as the pane has it";
  std::string ec = both.pane.substr(pane.pane.size());
  // Found at 0, so the header and the blank line before it follow the native listing with nothing
  // between.
  EXPECT_EQ(ec.find("\r\n======[ EC view: the table x64 and ARM64EC code sees ]======\r\n"), 0u) << ec;
  EXPECT_NE(ec.find("\r\n1000\t1\tOnlyEc\r\n"), std::string::npos) << ec;
  EXPECT_EQ(ec.find("OnlyNative"), std::string::npos) << ec;
}

}  // namespace
