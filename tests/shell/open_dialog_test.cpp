// File > Open: the record handed to the real Open dialog, what a cancel
// leaves, and what the next Open shows after a file was chosen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dialog_driver.h"
#include "ids.h"
#include "inspection.h"
#include "obtain_path.h"
#include "pe_builder.h"

namespace {

using namespace shell_testing;

const char kFilterBytes[] = "Executable Files (*.exe, *.dll)\0*.exe;*.dll\0All Files\0*.*\0";
constexpr DWORD kOpenFlags = 0x281804;  // hide read-only, path and file must exist, explorer, long names
// The record up to lpTemplateName: 76 bytes on x86, where it must stay so;
// its pointers make it 136 on x64.
constexpr DWORD kOpenParamsSize = sizeof(void*) == 8 ? 136 : 76;

// The Flags the program wrote, seen from inside the dialog: Wine's Open
// dialog adds OFN_ENABLESIZING to the caller's record while it runs.
DWORD WrittenFlags(const OPENFILENAMEA& p) { return p.Flags & ~static_cast<DWORD>(OFN_ENABLESIZING); }

// The program's state at start: the record and the path are zero.
void StartOfRun() {
  gShell.OpenParams = OPENFILENAMEA{};
  std::memset(gInspection.FilePath, 0, sizeof gInspection.FilePath);
}

struct OpenSeen {
  OPENFILENAMEA params{};
  std::string fileName, title;
  int filter = -2;
};

Step Look(OpenSeen* seen, bool cancel = true) {
  return {WindowKind::OpenDialog, [seen, cancel](HWND open) {
            seen->params = gShell.OpenParams;
            seen->fileName = FileNameField(open);
            seen->filter = FilterSelection(open);
            seen->title = WindowTitle(open);
            if (cancel) CancelDialog(open);
          }};
}

void Open(HWND dialog, WPARAM command = CMD_OPEN) { SendMessageA(dialog, WM_COMMAND, command, 0); }

class OpenDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { StartOfRun(); }
  void TearDown() override { StartOfRun(); }
  MainDialog dialog_;
  TempFolder folder_;
};

TEST_F(OpenDialogTest, FirstOpenGetsTheFiveFieldsAndACancelChangesNothing) {
  SetPane(dialog_.hwnd(), "typed before", 3, 5);
  OpenSeen seen;
  {
    WindowScript script({Look(&seen)});
    Open(dialog_.hwnd());
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  }
  const OPENFILENAMEA& p = seen.params;
  EXPECT_EQ(p.lStructSize, kOpenParamsSize);
  ASSERT_NE(p.lpstrFilter, nullptr);
  EXPECT_EQ(std::memcmp(p.lpstrFilter, kFilterBytes, sizeof kFilterBytes), 0);
  EXPECT_EQ(p.lpstrFile, gInspection.FilePath);
  EXPECT_EQ(p.nMaxFile, 512u);
  EXPECT_EQ(WrittenFlags(p), kOpenFlags) << std::hex << p.Flags;
  // Never written: still as at start.
  EXPECT_EQ(p.hwndOwner, nullptr);
  EXPECT_EQ(p.hInstance, nullptr);
  EXPECT_EQ(p.lpstrCustomFilter, nullptr);
  EXPECT_EQ(p.lpstrFileTitle, nullptr);
  EXPECT_EQ(p.lpstrInitialDir, nullptr);
  EXPECT_EQ(p.lpstrTitle, nullptr);
  EXPECT_EQ(p.lpfnHook, nullptr);
  EXPECT_EQ(p.lCustData, 0);
  // What the user sees: the first filter (nFilterIndex was 0; the dialog
  // itself makes that 1 while it runs) and an empty name.
  EXPECT_EQ(seen.filter, 0);
  EXPECT_EQ(seen.fileName, "");
  // A cancel shows nothing and leaves the pane as it was.
  EXPECT_EQ(PaneText(dialog_.hwnd()), "typed before");
  EXPECT_EQ(PaneSelection(dialog_.hwnd()), (Selection{3, 5}));
  EXPECT_EQ(gShell.OpenParams.hwndOwner, nullptr);
  EXPECT_EQ(gInspection.InProgress, 0u);
}

TEST_F(OpenDialogTest, FieldsBeyondTheFiveKeepWhatTheyHeld) {
  OPENFILENAMEA& p = gShell.OpenParams;
  p.lpstrTitle = "Choose a module";
  p.lCustData = 0x5EED;
  // The five are written before every display, whatever they held.
  p.lStructSize = 0;
  p.nMaxFile = 7;
  p.Flags = OFN_ALLOWMULTISELECT;
  OpenSeen seen;
  WindowScript script({Look(&seen)});
  Open(dialog_.hwnd());
  ASSERT_TRUE(script.finished());
  EXPECT_EQ(seen.title, "Choose a module");
  EXPECT_EQ(seen.params.lStructSize, kOpenParamsSize);
  EXPECT_EQ(seen.params.nMaxFile, 512u);
  EXPECT_EQ(WrittenFlags(seen.params), kOpenFlags) << std::hex << seen.params.Flags;
  EXPECT_EQ(gShell.OpenParams.lCustData, 0x5EED);
  EXPECT_STREQ(gShell.OpenParams.lpstrTitle, "Choose a module");
}

TEST_F(OpenDialogTest, AChosenFileIsListedAndTheNextOpenShowsItWithItsFilter) {
  const auto bytes = testing_pe::BuildImage(testing_pe::SimpleRecipe(3)).bytes;
  const std::string path = folder_.Write("first.dll", bytes);
  {
    WindowScript script({{WindowKind::OpenDialog, [&](HWND open) {
                            SelectFilter(open, 1);  // "All Files"
                            ChooseFile(open, path);
                          }}});
    Open(dialog_.hwnd());
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  }
  EXPECT_STRCASEEQ(gInspection.FilePath, path.c_str());
  EXPECT_EQ(PaneText(dialog_.hwnd()), ExpectedListing(bytes, gInspection.FilePath));
  EXPECT_EQ(gShell.OpenParams.nFilterIndex, 2u);
  const std::string listing = PaneText(dialog_.hwnd());

  // The command's high word (an accelerator's 1) is not looked at.
  OpenSeen seen;
  {
    WindowScript script({Look(&seen)});
    Open(dialog_.hwnd(), MAKEWPARAM(CMD_OPEN, 1));
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  }
  EXPECT_EQ(seen.params.nFilterIndex, 2u);
  EXPECT_EQ(seen.filter, 1);
  EXPECT_EQ(seen.params.lpstrFile, gInspection.FilePath);
  // The dialog shows the last file's name in its folder.
  EXPECT_NE(seen.fileName.find("first.dll"), std::string::npos) << seen.fileName;
  EXPECT_EQ(PaneText(dialog_.hwnd()), listing);
}

TEST_F(OpenDialogTest, AListingFarOverTheDefaultLimitIsShownWhole) {
  // About 8 times the edit control's default limit of 32,767 characters.
  const auto bytes = testing_pe::BuildImage(testing_pe::SimpleRecipe(10000)).bytes;
  const std::string path = folder_.Write("many.dll", bytes);
  WindowScript script({{WindowKind::OpenDialog, [&](HWND open) { ChooseFile(open, path); }}});
  Open(dialog_.hwnd());
  ASSERT_TRUE(script.finished());
  const std::string expected = ExpectedListing(bytes, gInspection.FilePath);
  ASSERT_GT(expected.size(), 7u * 32767u);
  const std::string pane = PaneText(dialog_.hwnd());
  EXPECT_EQ(pane.size(), expected.size());
  EXPECT_TRUE(pane == expected);  // not printed: a quarter of a megabyte
  const DWORD end = static_cast<DWORD>(expected.size());
  EXPECT_EQ(PaneSelection(dialog_.hwnd()), (Selection{end, end}));
}

}  // namespace
