// A file truncated from the Linux side while Wine lists it: the reads of the
// lost pages raise access violations, which must end the inspection with its
// one message, release the file, its mapping and its view, leave no memory
// and the thread's exception chain as it was, and let the next inspection
// list exactly. A Windows program cannot truncate a file it has mapped, so
// the sink asks cut_driver.py, which runs this test, to do it (see
// AskDriverToCut).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cutting_sink.h"
#include "inspection.h"
#include "pe_builder.h"
#include "win32_files.h"
#include "win32_handles.h"

namespace {

using testing_pe::Recording;

// The folder this test shares with the driver, as a Windows path.
std::string SharedFolder() {
  const char* folder = std::getenv("EXPORT_LISTER_CUT_FOLDER");
  return folder ? folder : "";
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes "SERIAL NAME SIZE" to `request` (renamed into place, so the driver
// never reads half of it) and waits for the driver's `done.SERIAL`.
bool AskDriverToCut(const std::string& path, uint64_t size) {
  static int serial = 0;
  ++serial;
  const std::string folder = SharedFolder();
  const std::string name = path.substr(folder.size() + 1);
  const std::string line = std::to_string(serial) + " " + name + " " + std::to_string(size) + "\n";
  const std::string pending = folder + "\\request.tmp";
  WriteFileBytes(pending, std::vector<uint8_t>(line.begin(), line.end()));
  if (!MoveFileExA(pending.c_str(), (folder + "\\request").c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  const std::string done = folder + "\\done." + std::to_string(serial);
  for (int waited = 0; waited < 30000; waited += 5) {
    if (FileExists(done)) {
      DeleteFileA(done.c_str());
      return true;
    }
    Sleep(5);
  }
  std::printf("the driver did not cut %s within 30 s\n", name.c_str());
  return false;
}

std::string gPath;
bool ObtainPath() {
  testing_pe::SupplyPath(gPath);
  return testing_pe::ObtainSuppliedPath();
}

TEST(TruncatedUnderWine, ListingEndsWithItsMessageAndReleasesEverything) {
  const std::string folder = SharedFolder();
  if (folder.empty()) GTEST_SKIP() << "needs cut_driver.py, which ctest runs it with";
  const std::string path = folder + "\\shrinking.dll";
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, 4096);
  const testing_pe::Image& image = plan.image;
  ASSERT_GT(plan.keptRows, 100u);
  ASSERT_LT(plan.keptRows, 3000u);
  void* chain = ExceptionChainHead();
  int handlesBefore = 0;
  AddressSpaceFigures spaceBefore;
  size_t heapBefore = 0;
  const int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    for (const testing_pe::CutCase& c : plan.cases) {
      const std::string what = std::string(c.what) + ", round " + std::to_string(round);
      WriteFileBytes(path, image.bytes);
      const testing_pe::CuttingSink sink = testing_pe::InspectWithCut(path, c.cut, &AskDriverToCut);
      EXPECT_EQ("", testing_pe::WrongOutcome(c, sink)) << what;
      EXPECT_EQ(chain, ExceptionChainHead()) << what;
      EXPECT_TRUE(OpenableForExclusiveWriting(path)) << what << ": the file is still held";
    }
    // The first round pays for what a process allocates once.
    if (round == 0) {
      handlesBefore = OwnHandleCount();
      spaceBefore = WalkAddressSpace();
      heapBefore = CrtHeapInUse();
    }
  }
  const AddressSpaceFigures spaceAfter = WalkAddressSpace();
  std::printf("after round 1 and after round %d: handles %d and %d, mapped views %d and %d, committed private %zu "
              "and %zu KiB, C runtime heap in use %zu and %zu bytes\n",
              kRounds, handlesBefore, OwnHandleCount(), spaceBefore.mappedViews, spaceAfter.mappedViews,
              spaceBefore.committedPrivate / 1024, spaceAfter.committedPrivate / 1024, heapBefore, CrtHeapInUse());
  ASSERT_GT(handlesBefore, 0) << "the system's handle table could not be read";
  EXPECT_EQ(handlesBefore, OwnHandleCount());
  EXPECT_EQ(spaceBefore.mappedViews, spaceAfter.mappedViews);
  EXPECT_EQ(heapBefore, CrtHeapInUse()) << "heap left behind by the faults";

  // The next file lists exactly, and so does this one once it is whole again.
  const std::vector<uint8_t> other = testing_pe::BuildImage(testing_pe::SimpleRecipe(7)).bytes;
  const struct {
    std::string path;
    const std::vector<uint8_t>& bytes;
  } next[] = {{WriteFileBytes(folder + "\\whole.dll", other), other},
              {WriteFileBytes(path, image.bytes), image.bytes}};
  for (const auto& n : next) {
    gPath = n.path;
    Recording r;
    InspectFile(testing_pe::RecordingSink(&r), &ObtainPath);
    const std::string expected = testing_pe::ExamineBytes(n.bytes, n.path.c_str()).pane;
    EXPECT_TRUE(r.failures.empty()) << n.path;
    EXPECT_TRUE(expected == r.pane) << n.path << ": " << testing_pe::PaneDifference(expected, r.pane);
  }
}

}  // namespace
