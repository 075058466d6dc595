// export-lister: failures in a message box that leaves the pane alone, no
// drops, and no second inspection while a failure box is up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dialog_driver.h"
#include "ids.h"
#include "inspection.h"
#include "main_dialog.h"
#include "obtain_path.h"
#include "pane_sink.h"
#include "win32_files.h"
#include "pe_builder.h"

namespace {

using namespace shell_testing;

// Copied out while the box is still up, because the window is gone when the test checks it. The
// flag defaults are the opposite of what the failure test expects, so a step that never ran cannot
// pass those checks.
struct BoxSeen {
  std::string text, title, paneMeanwhile;
  bool errorIcon = false, owned = true, mainEnabled = false;
};

// Reads the box and the pane, runs meanwhile, and presses OK last, so meanwhile acts with the box
// still up. The step keeps the seen pointer, so the BoxSeen has to outlive the script.
Step Box(BoxSeen* seen, HWND dialog, std::function<void()> meanwhile = nullptr) {
  return {WindowKind::MessageBox, [=](HWND box) {
            seen->text = BoxText(box);
            seen->title = WindowTitle(box);
            seen->errorIcon = BoxShowsErrorIcon(box);
            seen->owned = GetWindow(box, GW_OWNER) != nullptr;
            seen->mainEnabled = IsWindowEnabled(dialog) != FALSE;
            seen->paneMeanwhile = PaneText(dialog);
            if (meanwhile) meanwhile();
            PressOk(box);
          }};
}

// The path is captured by value because the step runs later, from the script's timer.
Step Choose(const std::string& path) {
  return {WindowKind::OpenDialog, [path](HWND open) { ChooseFile(open, path); }};
}

// gShell and gInspection are globals that outlast a test's dialog and folder, so SetUp clears the
// record an earlier test left.
class BoxBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRecord(); }
  // Lists a good image through File > Open; returns the pane's text.
  std::string ListGood() {
    const auto good = testing_pe::BuildImage(testing_pe::SimpleRecipe(4)).bytes;
    const std::string path = folder_.Write("good.dll", good);
    // The script has to exist before the command is sent: SendMessageA does not return until the
    // Open dialog's nested loop has ended, and the script's timer is what ends it.
    WindowScript script({Choose(path)});
    SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
    EXPECT_TRUE(script.finished());
    std::string pane = PaneText(dialog_.hwnd());
    EXPECT_EQ(pane, ExpectedListing(good, gInspection.FilePath));
    return pane;
  }
  MainDialog dialog_;
  TempFolder folder_;
};

struct FailureCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool heldForWriting;  // another handle has the file open for writing
  const char* message;
};

// The rows stop at different stages: bytes that are not a PE image, an image with nothing to list,
// a zero-length file, which Windows will not map, and a file whose opening is refused.
const FailureCase kFailures[] = {
    {"a text file", {'t', 'e', 'x', 't'}, false, kNotValidPe},
    {"an image without exports", testing_pe::BuildImage(testing_pe::NoExportsRecipe()).bytes, false, kNoExportInformation},
    {"an empty file", {}, false, kCannotCreateMapping},
    {"a file held open for writing", {'M', 'Z'}, true, kCannotOpenForReading},
};

TEST_F(BoxBuildTest, AFailureShowsItsBoxAndTheListingStays) {
  const std::string listing = ListGood();
  for (const FailureCase& f : kFailures) {
    SCOPED_TRACE(f.name);
    const std::string path = folder_.Write("bad.bin", f.bytes);
    HANDLE writer = INVALID_HANDLE_VALUE;
    if (f.heldForWriting) {
      // This handle shares both reading and writing, so it does not itself shut the program out;
      // the open fails because the program's own share mode does not admit a writer.
      writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
      ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    }
    BoxSeen seen;
    {
      WindowScript script({Choose(path), Box(&seen, dialog_.hwnd())});
      SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
      EXPECT_TRUE(script.finished());
      EXPECT_TRUE(script.problems().empty()) << script.problems().front();
    }
    // Closed before the exclusive-open check below, which would otherwise trip over this handle
    // instead of one the program kept.
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(seen.text, f.message);
    EXPECT_EQ(seen.title, "Quillmere");
    EXPECT_TRUE(seen.errorIcon);
    EXPECT_FALSE(seen.owned);
    EXPECT_TRUE(seen.mainEnabled);
    EXPECT_EQ(seen.paneMeanwhile, listing);
    EXPECT_EQ(PaneText(dialog_.hwnd()), listing);
    EXPECT_TRUE(OpenableForExclusiveWriting(path));
  }
}

// The box says the file could no longer be mapped; the pane, which the
// listing had cleared, holds the rows listed before the fault while the box
// is up and afterwards, as it would had they been appended line by line.
TEST_F(BoxBuildTest, AFaultWhileListingShowsCannotMapAndThePaneKeepsTheRowsBeforeIt) {
  ListGood();
  BoxSeen seen;
  std::string listedBeforeTheFault;
  {
    WindowScript script({Box(&seen, dialog_.hwnd())});
    listedBeforeTheFault = ListImageWithUnreadableTail(dialog_.hwnd());
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  }
  EXPECT_EQ(seen.text, kCannotMapView);
  EXPECT_EQ(seen.title, "Quillmere");
  // Guards against an empty comparison: the fault has to come after a good many rows. The two
  // checks below use == inside EXPECT_TRUE, so a mismatch does not print both long texts.
  EXPECT_GT(listedBeforeTheFault.size(), 20000u);
  EXPECT_TRUE(seen.paneMeanwhile == listedBeforeTheFault) << seen.paneMeanwhile.size() << " bytes";
  EXPECT_TRUE(PaneText(dialog_.hwnd()) == listedBeforeTheFault);
}

TEST_F(BoxBuildTest, FileOpenWhileAFailureBoxIsUpStartsNothing) {
  ListGood();
  const std::string bad = folder_.Write("bad.txt", {'n', 'o', 't', ' ', 'P', 'E'});
  InspectionState during{}, after{};
  OPENFILENAMEA paramsDuring{}, paramsAfter{};
  INT_PTR returned = -1;
  BoxSeen seen;
  {
    // The step takes one snapshot before the two commands and one after, both while the first box
    // is up. If either command opened a dialog, its nested loop would fire the timer again and
    // Tick would record the window, because a step is still running.
    WindowScript script({Choose(bad), Box(&seen, dialog_.hwnd(), [&] {
                           during = gInspection;
                           paramsDuring = gShell.OpenParams;
                           // From the menu, and straight into the procedure.
                           SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
                           returned = MainDialogProc(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
                           after = gInspection;
                           paramsAfter = gShell.OpenParams;
                         })});
    SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
    EXPECT_TRUE(script.finished());
    // An Open dialog shown from the box's loop would be reported here.
    EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  }
  EXPECT_EQ(seen.text, kNotValidPe);
  EXPECT_EQ(returned, TRUE);
  EXPECT_EQ(during.InProgress, 1u);
  EXPECT_EQ(after.FileHandle, during.FileHandle);
  EXPECT_EQ(after.MappingHandle, during.MappingHandle);
  EXPECT_EQ(after.ViewBase, during.ViewBase);
  EXPECT_EQ(after.InProgress, 1u);
  EXPECT_STREQ(after.FilePath, during.FilePath);
  EXPECT_EQ(std::memcmp(&paramsAfter, &paramsDuring, sizeof paramsAfter), 0);
  EXPECT_EQ(gInspection.InProgress, 0u);
  EXPECT_TRUE(OpenableForExclusiveWriting(bad));
}

// Calls the sink directly, with no inspection. The pane must already hold both lines while the box
// is up, and the same text after FinishPaneBatch shows that the flushed lines are not added twice.
TEST_F(BoxBuildTest, HeldLinesReachThePaneBeforeTheBoxComesUp) {
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, dialog_.hwnd());
  BoxSeen seen;
  {
    WindowScript script({Box(&seen, dialog_.hwnd())});
    sink.AppendLine(sink.dialog, "one", 3);
    sink.AppendLine(sink.dialog, "two", 3);
    sink.ShowFailure(sink.dialog, kNoExportInformation);
    EXPECT_TRUE(script.finished());
  }
  FinishPaneBatch(&batch);
  EXPECT_EQ(seen.paneMeanwhile, "one\r\ntwo\r\n");
  EXPECT_EQ(seen.text, kNoExportInformation);
  EXPECT_EQ(PaneText(dialog_.hwnd()), "one\r\ntwo\r\n");
}

TEST_F(BoxBuildTest, ADropIsNotHandled) {
  const std::string listing = ListGood();
  const std::string before = gInspection.FilePath;
  // One export against the four of the good image, so listing it would change the pane.
  const std::string other = folder_.Write("other.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(1)).bytes);
  HDROP drop = MakeDrop({other});
  WindowScript noWindows({});
  EXPECT_EQ(MainDialogProc(dialog_.hwnd(), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0), FALSE);
  EXPECT_FALSE(DropReleased(drop));  // the handle is not this program's to release
  GlobalFree(drop);
  EXPECT_EQ(std::string(gInspection.FilePath), before);
  EXPECT_EQ(PaneText(dialog_.hwnd()), listing);
  EXPECT_TRUE(noWindows.problems().empty()) << noWindows.problems().front();
}

}  // namespace
