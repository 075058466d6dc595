// InspectFile on real files, through the platform layer of the build: the
// POSIX twin natively, the Win32 calls under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_pe::Recording;

bool gCancel = false;
// Not reset between tests, so a test compares it with a value taken beforehand.
int gObtainCalls = 0;

// Gives InspectFile its path; false means the choice was cancelled. The call is counted first, so
// a cancelled one counts too.
bool ObtainTestPath() {
  ++gObtainCalls;
  if (gCancel) return false;
  return testing_pe::ObtainSuppliedPath();
}

class InspectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gCancel is global, so a test that sets it would otherwise cancel the inspections of the
    // tests after it.
    gCancel = false;
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) { return folder_.Write(name, bytes); }
  // Runs one inspection over a pane that already holds text, so that a pane left alone can be told
  // from one that was cleared and refilled.
  Recording Inspect(const std::string& path, const std::string& before = "before") {
    Recording r;
    r.pane = before;
    testing_pe::SupplyPath(path);
    InspectFile(testing_pe::RecordingSink(&r), &ObtainTestPath);
    return r;
  }
  const testing_pe::TempFolder folder_{"inspect-file-test"};
  // Members are initialised in order of declaration, so dir_ has to stay below folder_, whose path
  // it takes.
  const fs::path dir_{folder_.path()};
};

TEST_F(InspectFileTest, ListsARealFileWithItsPath) {
  std::string path = Write("good.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(2)).bytes);
  Recording r = Inspect(path);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(0u, r.pane.find(path + "\r\n\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n"));
  EXPECT_NE(std::string::npos, r.pane.find("\r\n1010\t2\tFunction1\r\n"));
  EXPECT_EQ(0u, gInspection.InProgress);
}

TEST_F(InspectFileTest, EachFailureShowsItsMessageAndLeavesThePane) {
  struct Case {
    const char* what;
    std::string path;
    const char* message;
  };
  fs::create_directories(dir_ / "folder");
  // The files are written while this array is built, before the first inspection. The empty one
  // can be opened, but Windows refuses to map a zero-length file, so it fails one step later than
  // the missing one.
  const Case cases[] = {
      {"missing file", (dir_ / "missing.dll").string(), kCannotOpenForReading},
      {"a folder", (dir_ / "folder").string(), kCannotOpenForReading},
      {"empty file", Write("empty.dll", {}), kCannotCreateMapping},
      {"text file", Write("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'}), kNotValidPe},
      {"no exports", Write("noexp.exe", testing_pe::BuildImage(testing_pe::NoExportsRecipe()).bytes), kNoExportInformation},
  };
  for (const Case& c : cases) {
    Recording r = Inspect(c.path);
    EXPECT_EQ(std::vector<std::string>{c.message}, r.failures) << c.what;
    EXPECT_EQ("before", r.pane) << c.what;
    EXPECT_EQ(0, r.clears) << c.what;
  }
}

TEST_F(InspectFileTest, CancelShowsNothing) {
  gCancel = true;
  Recording r = Inspect("unused");
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ("before", r.pane);
  EXPECT_EQ(0u, gInspection.InProgress);
}

// A call from a nested message loop while an inspection still holds its
// handles must not start a second one.
TEST_F(InspectFileTest, NestedCallDoesNothing) {
  std::string path = Write("good.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(1)).bytes);
  // The lambda below captures nothing, so it can reach only objects with static lifetime. The
  // assignment that follows empties the recording in case the test runs more than once in a
  // process.
  static Recording inner;
  inner = Recording();
  static int obtainBefore;
  obtainBefore = gObtainCalls;
  Recording outer;
  OutputSink sink = testing_pe::RecordingSink(&outer);
  // The one-byte bad.dll fails, and the nested inspection starts from inside that failure's
  // message, while the outer one is still in progress.
  sink.ShowFailure = [](void*, const char*) {
    InspectFile(testing_pe::RecordingSink(&inner), &ObtainTestPath);
  };
  Write("bad.dll", {'x'});
  testing_pe::SupplyPath((dir_ / "bad.dll").string());
  InspectFile(sink, &ObtainTestPath);
  // The one call is the outer inspection's: the nested one returned before it even asked for a
  // path.
  EXPECT_EQ(obtainBefore + 1, gObtainCalls);
  EXPECT_TRUE(inner.failures.empty());
  EXPECT_EQ("", inner.pane);
  // And once it has ended, the next inspection runs.
  Recording after = Inspect(path);
  EXPECT_NE(std::string::npos, after.pane.find("Function0"));
}

// Memory that runs out in the middle of a listing ends the listing there;
// the handles are released and the next inspection runs.
TEST_F(InspectFileTest, MemoryRunningOutEndsTheListingAndReleasesEverything) {
  std::string path = Write("good.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(5)).bytes);
  static int lines;
  lines = 0;
  Recording r;
  OutputSink sink = testing_pe::RecordingSink(&r);
  sink.AppendLine = [](void*, const char*, size_t) {
    // The exception leaves the sink into InspectFile, which has to catch it for the test to go on.
    // The count staying at 3 shows that no further line was sent.
    if (++lines == 3) throw std::bad_alloc();
  };
  testing_pe::SupplyPath(path);
  InspectFile(sink, &ObtainTestPath);
  EXPECT_EQ(3, lines);
  EXPECT_EQ(0u, gInspection.InProgress);
  Recording after = Inspect(path);
  EXPECT_NE(std::string::npos, after.pane.find("Function4"));
}

}  // namespace
