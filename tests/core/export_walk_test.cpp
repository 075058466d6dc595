// The walk of the whole table for the structured formats: exports in ordinal
// order, each with the rows that name it in name-array order, whatever the
// order of the name array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "export_walk.h"
#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::Image;
using testing_pe::ImageRecipe;
using testing_pe::PutU32;

// One name row as the walk reported it, with the text held in its own string. Equality covers the
// four fields, since the vector comparison in SeenEntry rests on it.
struct SeenName {
  uint32_t row;
  uint16_t index;
  uint32_t functionRva;
  std::string name;
  bool operator==(const SeenName& o) const {
    return row == o.row && index == o.index && functionRva == o.functionRva && name == o.name;
  }
};

// One export with its rows. Equality compares the names as vectors, so the same aliases in another
// order count as a difference.
struct SeenEntry {
  uint64_t index;
  uint32_t ordinal, rva;
  std::vector<SeenName> names;
  bool operator==(const SeenEntry& o) const {
    return index == o.index && ordinal == o.ordinal && rva == o.rva && names == o.names;
  }
};

// Lets gtest print an entry when a comparison fails. Every std::hex is followed by std::dec, or
// the row numbers and ordinals after it would come out in hexadecimal.
std::ostream& operator<<(std::ostream& out, const SeenEntry& e) {
  out << "{index " << e.index << " ordinal " << e.ordinal << " rva " << std::hex << e.rva << std::dec << ":";
  for (const SeenName& n : e.names) {
    out << " [row " << n.row << " " << n.name << " " << std::hex << n.functionRva << std::dec << "]";
  }
  return out << "}";
}

class EntryRecorder final : public ExportVisitor {
 public:
  bool WantsEntries() const override { return true; }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString&) override {}
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry& e) override {
    SeenEntry seen{e.index, e.ordinal, e.rva, {}};
    // The rows arrive as a pointer and a count, and their text as a pointer and a length. Both are
    // copied, so that the record can be compared after the walk whatever becomes of the walk's own
    // memory.
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const ExportNameRow& n = e.names[i];
      seen.names.push_back({n.row, n.index, n.functionRva, std::string(n.name.text, n.name.length)});
    }
    entries.push_back(seen);
  }
  void End(WalkEnd e) override { end = e; }

  std::vector<SeenEntry> entries;
  // Starts as an ending that no test here expects, so a walk that never calls End fails the check
  // on it.
  WalkEnd end = WalkEnd::kNamesCut;
};

// Runs one walk through the global gInspection, which only borrows the image's bytes: the image
// has to outlive the ExamineView call. A failure sent to the sink fails the test here, so this
// suits images that have an export directory to show.
EntryRecorder Walk(const Image& image) {
  EntryRecorder recorder;
  testing_pe::Recording recording;
  testing_pe::SetFilePath("C:\\test\\sample.dll");
  gInspection.ViewBase = image.bytes.data();
  gInspection.ViewSize = image.bytes.size();
  ExamineView(testing_pe::RecordingSink(&recording), &recorder);
  EXPECT_TRUE(recording.failures.empty());
  return recorder;
}

// What the walk must give, worked out the plain way: every function entry in
// order that is non-zero or named, then those past NumberOfFunctions that a
// row names (read from the file past the array), each with its rows in
// name-array order.
std::vector<SeenEntry> Expected(const Image& image, const ImageRecipe& recipe, uint32_t numberOfFunctions) {
  std::vector<SeenEntry> out;
  uint32_t last = 0;
  // One past the highest index a row names, or 0 without names. The sum is 32 bits wide, so index
  // 65535 gives 65536 and does not wrap to 0. The loop below then runs to whichever is larger,
  // this or the directory's count.
  for (const auto& n : recipe.names) last = std::max<uint32_t>(last, n.index + 1u);
  for (uint32_t index = 0; index < std::max(numberOfFunctions, last); ++index) {
    // Indexes at or past numberOfFunctions are read too, from whatever follows in the file. With
    // 1500 functions and a row naming index 1599, the value is the four bytes at 4 * 1599 from the
    // array's start.
    uint32_t rva = testing_pe::GetU32(image.bytes, image.functionsOffset + 4 * size_t{index});
    SeenEntry e{index, index + recipe.base, rva, {}};
    // Going through the rows in ascending order for each index is what puts aliases in name-array
    // order.
    for (uint32_t row = 0; row < recipe.names.size(); ++row) {
      const testing_pe::NamedExport& n = recipe.names[row];
      if (n.index == index) e.names.push_back({row, n.index, rva, n.name});
    }
    bool inArray = index < numberOfFunctions;
    // A zero entry inside the array counts only if named, and an index past the array only if
    // named, whatever its bytes hold. For functions {0x1000, 0, 0x1020, 0} with N at index 3,
    // indexes 0, 2 and 3 stay and 1 is dropped.
    if ((inArray && rva != 0) || !e.names.empty()) out.push_back(e);
  }
  return out;
}

TEST(EntryWalk, ExportsInOrdinalOrderWithTheirRowsInNameArrayOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> functions;
    std::vector<testing_pe::NamedExport> names;
    uint32_t numberOfFunctions;  // 0: as many as the array holds
  };
  const Case cases[] = {
      {"names in index order, an alias", {0x1000, 0x1010, 0x1020}, {{"A", 0}, {"B", 1}, {"C", 1}, {"D", 2}}, 0},
      {"names out of index order, aliases apart",
       {0x1000, 0x1010, 0x1020},
       {{"Z", 2}, {"A", 0}, {"M", 1}, {"Y", 2}, {"B", 0}},
       0},
      {"a zero entry named, zero and unnamed ones left out", {0x1000, 0, 0x1020, 0}, {{"N", 3}}, 0},
      {"rows naming entries past NumberOfFunctions", {0x1000, 0x1010, 0x1020}, {{"C", 2}, {"A", 0}, {"B", 1}}, 1},
      {"no names", {0x1000, 0, 0x1020}, {}, 0},
      {"the highest index only", std::vector<uint32_t>(65536, 0x2000), {{"Last", 65535}, {"First", 0}}, 0},
  };
  for (const Case& c : cases) {
    ImageRecipe recipe;
    // A base other than 0 keeps ordinals apart from indexes: index 0 has to be reported as ordinal
    // 7, so swapping the two would show.
    recipe.base = 7;
    recipe.functions = c.functions;
    recipe.names = c.names;
    Image image = BuildImage(recipe);
    uint32_t functions = c.numberOfFunctions ? c.numberOfFunctions : static_cast<uint32_t>(c.functions.size());
    // Overwrites NumberOfFunctions in the export directory and leaves the array alone. In the case
    // with a count of 1, the entries 0x1010 and 0x1020 are still in the file for rows B and C to
    // find.
    PutU32(&image.bytes, image.exportDirOffset + 0x14, functions);
    EntryRecorder walked = Walk(image);
    EXPECT_EQ(Expected(image, recipe, functions), walked.entries) << c.what;
    EXPECT_EQ(WalkEnd::kWhole, walked.end) << c.what;
  }
}

TEST(EntryWalk, ShuffledNameArrayGivesTheSameEntriesAsTheSortedOne) {
  // Thousands of rows over fewer functions, many of them aliases, in an
  // order no linker keeps: the entries follow the function array all the same.
  std::mt19937 random(20261226);
  ImageRecipe recipe;
  // Every fifth function is zero, so it may appear only if some row names it.
  for (uint32_t i = 0; i < 1500; ++i) recipe.functions.push_back(i % 5 == 0 ? 0 : 0x1000 + 16 * i);
  for (uint32_t row = 0; row < 4000; ++row) {
    // Indexes run up to 1599, 100 past the function array. The generator's seed is fixed and its
    // raw output is used, so every run builds the same table.
    recipe.names.push_back({"Name" + std::to_string(row), static_cast<uint16_t>(random() % 1600)});
  }
  Image image = BuildImage(recipe);
  EntryRecorder walked = Walk(image);
  EXPECT_EQ(Expected(image, recipe, 1500), walked.entries);
  EXPECT_EQ(WalkEnd::kWhole, walked.end);

  // Sorted by index and not by name. The sort is stable, so aliases of one function keep their
  // order and only their row numbers change.
  std::stable_sort(recipe.names.begin(), recipe.names.end(),
                   [](const testing_pe::NamedExport& a, const testing_pe::NamedExport& b) {
                     return a.index < b.index;
                   });
  Image sorted = BuildImage(recipe);
  // Each walk is held against its own expectation and not against the other walk, because the row
  // numbers of the two images differ.
  EXPECT_EQ(Expected(sorted, recipe, 1500), Walk(sorted).entries);
}

// The headers' export entry and where the directory it names is, as the
// walk's consumers are told before anything else; the pane says "No export
// information" for every place but one in the file, as it always did.
class ImageRecorder final : public ExportVisitor {
 public:
  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& f) override {
    fields = f;
    imaged = true;
  }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString&) override {}
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry&) override {}

  ImageFields fields{};
  // Tells a call that reported all zeros from no call at all.
  bool imaged = false;
};

TEST(EntryWalk, TheExportEntryAndWhereItsDirectoryIs) {
  const Image whole = BuildImage(testing_pe::SimpleRecipe(2));
  const uint32_t rva = testing_pe::GetU32(whole.bytes, whole.exportEntryOffset);
  const uint32_t size = testing_pe::GetU32(whole.bytes, whole.exportEntryOffset + 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ExportDirectoryPlace place;
    bool haveRva, haveSize;
    uint32_t rva, size;
  };
  // Works on a copy, so each case starts from the undamaged image.
  auto entry = [&](uint32_t newRva, uint32_t newSize) {
    std::vector<uint8_t> b = whole.bytes;
    PutU32(&b, whole.exportEntryOffset, newRva);
    PutU32(&b, whole.exportEntryOffset + 4, newSize);
    return b;
  };
  auto cut = [&](size_t end) { return std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + end); };
  // The directory is 0x28 bytes long, so a cut at 0x20 leaves it incomplete. The last cut keeps
  // the RVA but loses the size and the section table, which lies after the data directories. With
  // no section left to hold the RVA, the place is kInNoSection.
  const Case cases[] = {
      {"the directory in the file", whole.bytes, ExportDirectoryPlace::kInFile, true, true, rva, size},
      {"an RVA of 0", entry(0, 0), ExportDirectoryPlace::kNone, true, true, 0, 0},
      {"an RVA of 0 with a size: still none", entry(0, size), ExportDirectoryPlace::kNone, true, true, 0, size},
      {"an RVA no section holds", entry(0x7FFF0000, size), ExportDirectoryPlace::kInNoSection, true, true,
       0x7FFF0000, size},
      {"the file ends where the directory starts", cut(whole.exportDirOffset), ExportDirectoryPlace::kPastEnd,
       true, true, rva, size},
      {"the file ends inside the directory's fields", cut(whole.exportDirOffset + 0x20), ExportDirectoryPlace::kCut,
       true, true, rva, size},
      {"the file ends inside the entry's RVA", cut(whole.exportEntryOffset + 2), ExportDirectoryPlace::kEntryCut,
       false, false, 0, 0},
      {"the file ends between the entry's RVA and size", cut(whole.exportEntryOffset + 4),
       ExportDirectoryPlace::kInNoSection, true, false, rva, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_pe::SetFilePath("C:\\test\\sample.dll");
    gInspection.ViewBase = c.bytes.data();
    gInspection.ViewSize = c.bytes.size();
    ImageRecorder recorder;
    testing_pe::Recording table, pane;
    ExamineView(testing_pe::RecordingSink(&table), &recorder);
    // The same bytes again without a visitor, as the check at the end of the loop wants the same
    // failures from both ways of calling.
    ExamineView(testing_pe::RecordingSink(&pane));
    ASSERT_TRUE(recorder.imaged);
    EXPECT_EQ(recorder.fields.exportDirectory, c.place);
    EXPECT_EQ(recorder.fields.haveExportRva, c.haveRva);
    EXPECT_EQ(recorder.fields.haveExportSize, c.haveSize);
    // A value is compared only when it was read. The zeros in the table for a missing RVA or size
    // merely fill the field.
    if (c.haveRva) {
      EXPECT_EQ(recorder.fields.exportRva, c.rva);
    }
    if (c.haveSize) {
      EXPECT_EQ(recorder.fields.exportSize, c.size);
    }
    const std::vector<std::string> noExports{kNoExportInformation};
    EXPECT_EQ(table.failures, c.place == ExportDirectoryPlace::kInFile ? std::vector<std::string>{} : noExports);
    EXPECT_EQ(pane.failures, table.failures);
  }
}

TEST(EntryWalk, RowsPastTheirBudgetStillGetTheirEntries) {
  // Rows sharing one long name pass the text's budget, and the table's:
  // both stop, and the entries hold at least the rows the text shows.
  for (uint32_t rows : {2000u, 4000u}) {
    SCOPED_TRACE(rows);
    ImageRecipe recipe;
    recipe.functions = {0x1000};
    // All the rows name function 0, and only the first has text until ShareFirstName is applied.
    // 2000 rows of 8000 characters come to 16 million characters of text from a small file.
    recipe.names.assign(rows, {"", 0});
    recipe.names[0].name = std::string(8000, 'c');
    Image image = BuildImage(recipe);
    testing_pe::ShareFirstName(&image);
    EntryRecorder walked = Walk(image);
    testing_pe::Recording pane;
    ExamineView(testing_pe::RecordingSink(&pane));
    size_t textRows = 0;
    // The tab belongs to the pattern and does not occur in the name, so each match is one row,
    // even with the search resuming one character on.
    for (size_t at = pane.pane.find("\t" + recipe.names[0].name); at != std::string::npos;
         at = pane.pane.find("\t" + recipe.names[0].name, at + 1)) {
      ++textRows;
    }
    EXPECT_EQ(WalkEnd::kStrings, walked.end);
    // Has to stop the test on failure, since the lines below index the first entry. Together they
    // ask for 0 < rows in the text < rows in the entry < rows in the image.
    ASSERT_EQ(walked.entries.size(), 1u);
    EXPECT_GT(textRows, 0u);
    EXPECT_LT(textRows, walked.entries[0].names.size());
    EXPECT_LT(walked.entries[0].names.size(), rows);
  }
}

}  // namespace
