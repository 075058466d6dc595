// The main dialog as both programs create it from their real resources, and
// the rows of its dialog procedure, driven with real messages.
#include <gtest/gtest.h>

#include <string>

#include "dialog_driver.h"
#include "ids.h"
#include "main_dialog.h"

namespace {

using namespace shell_testing;

constexpr bool kDropBuild = SHELL_TEST_DROP_BUILD != 0;

TEST(MainDialog, ComesFromTheProgramsTemplateWithItsMenuAndPane) {
  MainDialog dialog;
  ASSERT_NE(dialog.hwnd(), nullptr);
  EXPECT_EQ(WindowTitle(dialog.hwnd()),
            kDropBuild ? "Tarvesk's Quillmere  + drag'n'drop" : "Tarvesk's Quillmere");

  // Live windows carry more bits than their template (WS_VISIBLE, WS_CLIPSIBLINGS
  // and others), so these are the bits that tell the builds apart.
  const LONG style = GetWindowLongA(dialog.hwnd(), GWL_STYLE);
  const LONG exStyle = GetWindowLongA(dialog.hwnd(), GWL_EXSTYLE);
  EXPECT_EQ(style & WS_POPUP, WS_POPUP);
  EXPECT_EQ(style & WS_SYSMENU, WS_SYSMENU);
  EXPECT_EQ((style & WS_MINIMIZEBOX) != 0, kDropBuild) << std::hex << style;
  EXPECT_EQ((style & WS_MAXIMIZEBOX) != 0, false);
  EXPECT_EQ((exStyle & WS_EX_TOPMOST) != 0, kDropBuild) << std::hex << exStyle;
  EXPECT_EQ((exStyle & WS_EX_ACCEPTFILES) != 0, kDropBuild) << std::hex << exStyle;

  // The template names the menu and the menu's items are checked on the
  // built programs (programs_test.cpp); here, that the dialog really has it.
  EXPECT_NE(GetMenu(dialog.hwnd()), nullptr);

  HWND pane = dialog.pane();
  ASSERT_NE(pane, nullptr);
  char className[16] = {};
  GetClassNameA(pane, className, sizeof className);
  EXPECT_STREQ(className, "Edit");
  const LONG paneStyle = GetWindowLongA(pane, GWL_STYLE);
  for (LONG bit : {WS_VSCROLL, WS_TABSTOP, static_cast<LONG>(ES_MULTILINE), static_cast<LONG>(ES_AUTOHSCROLL),
                   static_cast<LONG>(ES_WANTRETURN)}) {
    EXPECT_EQ(paneStyle & bit, bit) << std::hex << paneStyle << " lacks " << bit;
  }
  EXPECT_EQ(paneStyle & (ES_READONLY | WS_HSCROLL), 0) << std::hex << paneStyle;
  EXPECT_EQ(PaneText(dialog.hwnd()), "");
}

TEST(MainDialog, InitDialogGivesTheWindowTheProgramsIconAtBothSizes) {
  // What the taskbar and Alt-Tab show; without it, the generic icon.
  MainDialog dialog;
  const struct {
    WPARAM which;
    int width;
  } sizes[] = {{ICON_BIG, GetSystemMetrics(SM_CXICON)}, {ICON_SMALL, GetSystemMetrics(SM_CXSMICON)}};
  HICON mine = static_cast<HICON>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(ICON_MAIN), IMAGE_ICON,
                                             sizes[0].width, sizes[0].width, LR_SHARED));
  ASSERT_NE(mine, nullptr);
  for (const auto& size : sizes) {
    HICON icon = reinterpret_cast<HICON>(SendMessageA(dialog.hwnd(), WM_GETICON, size.which, 0));
    ASSERT_NE(icon, nullptr) << size.which;
    ICONINFO info = {};
    BITMAP bitmap = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    GetObjectA(info.hbmColor, sizeof bitmap, &bitmap);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    EXPECT_EQ(bitmap.bmWidth, size.width) << size.which;
  }
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(dialog.hwnd(), WM_GETICON, ICON_BIG, 0)), mine);
}

TEST(MainDialog, InitDialogRaisesThePanesLimitToThePlatformMaximum) {
  // The edit control's default, for comparison.
  HWND plain = CreateWindowExA(0, "EDIT", "", WS_POPUP | ES_MULTILINE, 0, 0, 10, 10, nullptr, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
  const auto defaultLimit = static_cast<DWORD>(SendMessageA(plain, EM_GETLIMITTEXT, 0, 0));
  DestroyWindow(plain);

  MainDialog dialog;
  const auto limit = static_cast<DWORD>(SendMessageA(dialog.pane(), EM_GETLIMITTEXT, 0, 0));
  EXPECT_LE(defaultLimit, 32767u);
  EXPECT_GE(limit, 0x7FFFFFFEu) << "default " << defaultLimit;
}

// One row of the dialog procedure's table, sent to a modal dialog run by
// DialogBoxParamA. A dialog that the row does not end is ended by the test
// with a sentinel result, so the result tells which happened.
struct RowCase {
  const char* name;
  UINT message;
  WPARAM wParam;
  bool fromPane;  // lParam is the pane's handle rather than 0
  INT_PTR returns;
  bool closes;
};

const RowCase kRows[] = {
    {"WM_INITDIALOG", WM_INITDIALOG, 0, false, TRUE, false},
    {"WM_CLOSE", WM_CLOSE, 0, false, TRUE, true},
    {"File > Exit", WM_COMMAND, CMD_EXIT, false, TRUE, true},
    {"File > Exit with a high word (accelerator)", WM_COMMAND, MAKEWPARAM(CMD_EXIT, 1), false, TRUE, true},
    {"another command id without lParam", WM_COMMAND, 12345, false, TRUE, true},
    {"IDCANCEL, as Escape sends it", WM_COMMAND, IDCANCEL, false, TRUE, true},
    {"a notification from the pane", WM_COMMAND, MAKEWPARAM(EDIT_OUTPUT, EN_CHANGE), true, TRUE, false},
    {"the Exit id with lParam", WM_COMMAND, CMD_EXIT, true, TRUE, false},
    {"the Open id with lParam", WM_COMMAND, CMD_OPEN, true, TRUE, false},
    {"a message the procedure does not handle", WM_USER + 7, 0, false, FALSE, false},
    {"WM_SIZE", WM_SIZE, 0, false, FALSE, false},
};

constexpr INT_PTR kNotClosed = 0x5E47;
constexpr INT_PTR kStuck = 0x57C4;  // still up two seconds after the row

struct RowRun {
  const RowCase* row = nullptr;
  HWND dialog = nullptr;
  INT_PTR returned = -1;
  std::string paneBefore, paneAfter;
  bool sent = false;
  int ticksAfter = 0;
};
RowRun gRun;

BOOL CALLBACK FindMain(HWND window, LPARAM) {
  char caption[64] = {};
  GetWindowTextA(window, caption, sizeof caption);
  if (std::string(caption).rfind("Tarvesk's Quillmere", 0) == 0) {
    gRun.dialog = window;
    return FALSE;
  }
  return TRUE;
}

void CALLBACK SendRow(HWND, UINT, UINT_PTR, DWORD) {
  if (gRun.sent) {
    // A dialog that neither the row nor the test ended would hang the test.
    if (++gRun.ticksAfter == 100 && IsWindow(gRun.dialog)) EndDialog(gRun.dialog, kStuck);
    return;
  }
  EnumThreadWindows(GetCurrentThreadId(), &FindMain, 0);
  // The modal loop shows its dialog only once the queue is first idle; the
  // visibility test below needs it shown.
  if (gRun.dialog == nullptr || !IsWindowVisible(gRun.dialog)) return;
  gRun.sent = true;
  const HWND pane = GetDlgItem(gRun.dialog, EDIT_OUTPUT);
  SetWindowTextA(pane, "typed by the user");
  gRun.paneBefore = PaneText(gRun.dialog);
  const RowCase& row = *gRun.row;
  gRun.returned = MainDialogProc(gRun.dialog, row.message, row.wParam,
                                 row.fromPane ? reinterpret_cast<LPARAM>(pane) : 0);
  gRun.paneAfter = PaneText(gRun.dialog);
  // EndDialog hides the dialog at once; one still shown was not ended.
  if (IsWindowVisible(gRun.dialog)) EndDialog(gRun.dialog, kNotClosed);
}

TEST(MainDialog, EachRowOfTheProcedureDoesWhatItsMessageAsks) {
  for (const RowCase& row : kRows) {
    SCOPED_TRACE(row.name);
    gRun = RowRun();
    gRun.row = &row;
    WindowScript noOtherWindows({});
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, &SendRow);
    const INT_PTR result =
        DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(DLG_MAIN), nullptr, &MainDialogProc, 0);
    KillTimer(nullptr, timer);
    ASSERT_TRUE(gRun.sent);
    EXPECT_EQ(gRun.returned, row.returns);
    EXPECT_EQ(result, row.closes ? 0 : kNotClosed);
    if (!row.closes) {
      EXPECT_EQ(gRun.paneAfter, gRun.paneBefore);
    }
    EXPECT_TRUE(noOtherWindows.problems().empty()) << noOtherWindows.problems().front();
    EXPECT_FALSE(IsWindow(gRun.dialog));
  }
}

}  // namespace
