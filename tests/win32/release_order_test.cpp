// InspectFile through the real Win32 platform layer with each of its calls
// made to fail in turn: which message shows, which calls are made with which
// arguments, and that whatever was acquired is released, the view first,
// then the mapping, then the file, on every path.
#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "temp_folder.h"
#include "win32_call_recorder.h"
#include "win32_files.h"
#include "win32_handles.h"

namespace {

using testing_pe::Recording;
using win32_testing::Call;
using win32_testing::CallRecorder;

// The calls as InspectFile makes them; "PATH" stands for the file's path.
const char kOpen[] = "CreateFileA(PATH, 80000000, 1, null, 3, 80, null)";  // GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING
const char kMapping[] = "CreateFileMappingA(file, null, 2, 0, 0, null)";    // PAGE_READONLY, the whole file
const char kSize[] = "GetFileSizeEx(file)";
const char kView[] = "MapViewOfFile(mapping, 4, 0, 0, 0)";  // FILE_MAP_READ, the whole file
const char kUnmap[] = "UnmapViewOfFile(view)";
const char kCloseMapping[] = "CloseHandle(mapping)";
const char kCloseFile[] = "CloseHandle(file)";

enum class Content { Listing, NotPe, NoExports };

struct Case {
  const char* what;
  Call fail;
  Content content;
  int outOfMemoryAtLine;  // 0: memory never runs out
  const char* failure;    // nullptr: a listing of `lines` lines
  std::vector<const char*> calls;
  size_t lines = 0;
};

// The whole listing is 13 lines and 4 rows; the path and the header block
// are 11 lines.
constexpr size_t kWholeListing = 17, kPathAndHeaderBlock = 11;

const std::vector<const char*> kWholeSequence = {kOpen, kMapping, kSize, kView, kUnmap, kCloseMapping, kCloseFile};

const Case kCases[] = {
    {"a listing", Call::None, Content::Listing, 0, nullptr, kWholeSequence, kWholeListing},
    {"not a PE", Call::None, Content::NotPe, 0, kNotValidPe, kWholeSequence},
    {"no exports", Call::None, Content::NoExports, 0, kNoExportInformation, kWholeSequence},
    {"memory runs out at the column header", Call::None, Content::Listing, 3, nullptr, kWholeSequence,
     kPathAndHeaderBlock},
    {"memory runs out at the third row", Call::None, Content::Listing, 6, nullptr, kWholeSequence,
     kWholeListing - 2},
    {"CreateFileA fails", Call::Open, Content::Listing, 0, kCannotOpenForReading, {kOpen}},
    {"CreateFileMappingA fails", Call::CreateMapping, Content::Listing, 0, kCannotCreateMapping,
     {kOpen, kMapping, kCloseFile}},
    {"GetFileSizeEx fails", Call::GetSize, Content::Listing, 0, kCannotMapView,
     {kOpen, kMapping, kSize, kCloseMapping, kCloseFile}},
    {"MapViewOfFile fails", Call::MapView, Content::Listing, 0, kCannotMapView,
     {kOpen, kMapping, kSize, kView, kCloseMapping, kCloseFile}},
    // A release that reports failure stops none of the others.
    {"UnmapViewOfFile reports failure", Call::UnmapView, Content::Listing, 0, nullptr, kWholeSequence,
     kWholeListing},
    {"CloseHandle reports failure", Call::Close, Content::NoExports, 0, kNoExportInformation, kWholeSequence},
};

std::vector<uint8_t> BytesOf(Content content) {
  switch (content) {
    case Content::Listing: return testing_pe::BuildImage(testing_pe::SimpleRecipe(4)).bytes;
    case Content::NotPe: return {'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'};
    case Content::NoExports: return testing_pe::BuildImage(testing_pe::NoExportsRecipe()).bytes;
  }
  return {};
}

int gLines = 0;
int gOutOfMemoryAt = 0;

void AppendOrRunOutOfMemory(void* dialog, const char* text, size_t length) {
  if (++gLines == gOutOfMemoryAt) throw std::bad_alloc();
  testing_pe::RecordingSink(static_cast<Recording*>(dialog)).AppendLine(dialog, text, length);
}

TEST(ReleaseOrder, EachFailingCallShowsItsMessageAndReleasesWhatWasAcquiredInReverse) {
  const testing_pe::TempFolder folder("release-order-test");
  // The C++ runtime sets up its exception handling (and the handles it
  // keeps) at the first throw of the process, not at every throw.
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  CallRecorder recorder;
  ASSERT_TRUE(recorder.installed()) << "the file calls were not all found in the import table";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.Write("inspected.dll", BytesOf(c.content));
    const int handlesBefore = OwnHandleCount();
    ASSERT_GT(handlesBefore, 0) << "the system's handle table could not be read";

    Recording r;
    r.pane = "before";
    OutputSink sink = testing_pe::RecordingSink(&r);
    gLines = 0;
    gOutOfMemoryAt = c.outOfMemoryAtLine;
    if (c.outOfMemoryAtLine) sink.AppendLine = &AppendOrRunOutOfMemory;
    gInspection.ViewBase = nullptr;
    testing_pe::SupplyPath(path);
    recorder.Start(c.fail);
    InspectFile(sink, &testing_pe::ObtainSuppliedPath);
    recorder.Stop();

    std::vector<std::string> expected;
    for (const char* call : c.calls) {
      std::string text = call;
      if (text == kOpen) text.replace(text.find("PATH"), 4, path);
      expected.push_back(text);
    }
    EXPECT_EQ(expected, recorder.calls());
    if (c.failure) {
      EXPECT_EQ(std::vector<std::string>{c.failure}, r.failures);
      EXPECT_EQ("before", r.pane);
    } else {
      EXPECT_TRUE(r.failures.empty());
      EXPECT_EQ(0u, r.pane.find(path + "\r\n"));
      size_t lines = 0;
      for (char ch : r.pane) lines += ch == '\n';
      EXPECT_EQ(c.lines, lines) << r.pane;
    }
    // Released for real: no handle left, nobody holds the file, no view.
    EXPECT_EQ(handlesBefore, OwnHandleCount());
    EXPECT_TRUE(OpenableForExclusiveWriting(path));
    if (gInspection.ViewBase != nullptr) {
      EXPECT_FALSE(IsInMappedView(gInspection.ViewBase));
    }
    EXPECT_EQ(0u, gInspection.InProgress);
    DeleteFileA(path.c_str());
  }
}

// The recorder watches the calls the program itself makes, and only while
// recording: a test that forgot to start it would see nothing, not a pass.
TEST(ReleaseOrder, RecorderSeesOnlyWhatHappensWhileRecording) {
  CallRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  HANDLE before = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CloseHandle(before);
  recorder.Start(Call::Open);
  HANDLE refused = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  recorder.Stop();
  EXPECT_EQ(INVALID_HANDLE_VALUE, refused);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), error);
  EXPECT_EQ(std::vector<std::string>{"CreateFileA(NUL, 80000000, 1, null, 3, 0, null)"}, recorder.calls());
}

}  // namespace
