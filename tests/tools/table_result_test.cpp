// The EC view of an ARM64X image has a result of its own, told apart as the
// native table's is: only an export entry of RVA 0 is no exports; an entry
// that names a directory the file does not hold is a failure that says why.
#include "table_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hybrid_image.h"
#include "recording_sink.h"

namespace {

using testing_pe::Arm64XFixup;
using testing_pe::BuildHybridImage;
using testing_pe::HybridImage;
using testing_pe::ImageRecipe;

// A walk that keeps nothing, of both views.
class Both final : public WalkOnly {
 public:
  ExportVisitor* EcView(const EcViewFields&) override { return this; }
};

ImageRecipe Table(const char* name) {
  ImageRecipe recipe;
  recipe.functions.push_back(0x1000);
  recipe.names.push_back({name, 0});
  return recipe;
}

TEST(EcViewResult, ADirectoryTheFileDoesNotHoldIsAFailureAndOnlyRvaZeroIsNoExports) {
  const struct {
    const char* what;
    bool moveEntry;
    uint32_t rva;  // where the EC view's export entry points, when moved
    ListResult result;
    const char* message;
  } cases[] = {
      {"the EC table as the linker placed it", false, 0, ListResult::kListed, nullptr},
      {"an EC export entry of RVA 0", true, 0, ListResult::kNoExports, nullptr},
      {"an EC export entry in no section", true, 0x7FFF0000, ListResult::kFailed,
       "No section holds the export directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HybridImage placed = BuildHybridImage(Table("OnlyNative"), Table("OnlyEc"));
    std::vector<Arm64XFixup> fixups = testing_pe::EcViewFixups(placed);
    for (Arm64XFixup& f : fixups) {
      if (c.moveEntry && f.rva == placed.image.exportEntryOffset) f.value = c.rva;
    }
    HybridImage h = BuildHybridImage(Table("OnlyNative"), Table("OnlyEc"), &fixups);
    testing_pe::Recording recording;
    testing_pe::SetFilePath("C:\\test\\hybrid.dll");
    gInspection.ViewBase = h.image.bytes.data();
    gInspection.ViewSize = h.image.bytes.size();
    Both both;
    TableWitness witness;
    WitnessingVisitor watched(&both, &witness);
    ExamineView(testing_pe::RecordingSink(&recording), &watched);
    witness.failure = recording.failures.empty() ? nullptr : kNoExportInformation;
    ASSERT_TRUE(witness.ec.hybrid);
    EXPECT_EQ(Classify(witness).result, ListResult::kListed) << "the native table stays whole";
    EcResult ec = ClassifyEc(witness);
    EXPECT_EQ(ec.result, c.result);
    EXPECT_STREQ(ec.message, c.message);
  }
}

}  // namespace
