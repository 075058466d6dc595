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
  std::strncpy(gInspection.FilePath, gPath.c_str(), kFilePathSize - 1);
  gInspection.FilePath[kFilePathSize - 1] = '\0';
  return true;
}

Recording InspectWithCut(const std::string& path, const std::vector<uint8_t>& bytes, testing_pe::Cut cut) {
  WriteFileBytes(path, bytes);
  testing_pe::CuttingSink sink;
  sink.path = path;
  sink.cut = cut;
  sink.cutFile = &AskDriverToCut;
  gPath = path;
  InspectFile(sink.Sink(), &ObtainPath);
  EXPECT_TRUE(sink.cutDone) << "the listing never reached the cut, or the driver did not cut";
  return sink.recording;
}

// Line numbers as CuttingSink counts them: 1 the path, 2 the header block, 3
// the column header, then the rows.
TEST(TruncatedUnderWine, ListingEndsWithItsMessageAndReleasesEverything) {
  const std::string folder = SharedFolder();
  if (folder.empty()) GTEST_SKIP() << "needs cut_driver.py, which ctest runs it with";
  const testing_pe::Image image = testing_pe::BuildImage(testing_pe::SimpleRecipe(3000));
  const std::string path = folder + "\\shrinking.dll";
  const std::vector<std::string> pieces = testing_pe::ListingPieces(image.bytes, path);
  // Linux drops whole pages of 4 KiB; a cut at one, inside the names.
  const uint64_t namesCut = image.nameOffsets[2000] / 4096 * 4096;
  const size_t keptRows = testing_pe::RowsBeforeCut(image, namesCut);
  ASSERT_GT(keptRows, 100u);
  ASSERT_LT(keptRows, 3000u);

  struct Case {
    const char* what;
    testing_pe::Cut cut;
    std::string pane;  // what the sink holds when the failure is shown
  };
  const Case cases[] = {
      // The first read after Clear translates the module name's RVA through
      // the section table, which is gone.
      {"at Clear, to nothing", {0, 0}, testing_pe::FirstPieces(pieces, 1)},
      {"after the header block, to nothing", {3, 0}, testing_pe::FirstPieces(pieces, 3)},
      {"in the rows, inside the names", {3 + 50, namesCut}, testing_pe::FirstPieces(pieces, 3 + keptRows)},
  };
  void* chain = ExceptionChainHead();
  int handlesBefore = 0;
  AddressSpaceFigures spaceBefore;
  size_t heapBefore = 0;
  const int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + ", round " + std::to_string(round);
      Recording r = InspectWithCut(path, image.bytes, c.cut);
      EXPECT_EQ(std::vector<std::string>{kCannotMapView}, r.failures) << what;
      EXPECT_TRUE(c.pane == r.pane) << what << ": " << testing_pe::PaneDifference(c.pane, r.pane);
      EXPECT_EQ(1, r.clears) << what;
      EXPECT_EQ(0u, gInspection.InProgress) << what;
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
