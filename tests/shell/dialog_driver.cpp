/*
 * Lets a test send the main dialog a command that blocks in a nested message loop and still get
 * control back. A WindowScript starts a thread timer, and the nested loop dispatches it to Tick,
 * which gives each visible dialog to the next step or records a problem and dismisses it. The
 * script and the pane counter keep their state in globals, so one of each can be live at a time.
 * Should a loop still not end, a watchdog thread stops the process.
 */
#include "dialog_driver.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "cutting_sink.h"
#if SHELL_TEST_DROP_BUILD
#include "drop.h"
#endif
#include "ids.h"
#include "inspection.h"
#include "main_dialog.h"
#include "obtain_path.h"
#include "pane_sink.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "win32_files.h"

namespace shell_testing {

namespace {

constexpr char kMainCaption[] = "Tarvesk's Quillmere";
// The Open dialog's controls; its file-name field is a combo box.
constexpr int kFileNameCombo = 1148;
constexpr int kFilterCombo = 1136;
// The message box's text, and its icon (Wine's id, then Windows').
constexpr int kBoxText = 0xFFFF;
constexpr int kBoxIconIds[] = {1088, 20};

std::string WindowTextOf(HWND window) {
  int length = GetWindowTextLengthA(window);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int got = GetWindowTextA(window, &text[0], length + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

std::string ClassOf(HWND window) {
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// Compares the first 19 characters, the caption without its NUL, so a longer title still counts. A
// failure box titled "Quillmere" does not match.
bool IsMainDialog(HWND window) {
  return WindowTextOf(window).compare(0, sizeof kMainCaption - 1, kMainCaption) == 0;
}

// The class #32770 is that of standard dialogs, message boxes included. Returning TRUE keeps the
// enumeration going.
BOOL CALLBACK CollectVisible(HWND window, LPARAM out) {
  if (IsWindowVisible(window) && ClassOf(window) == "#32770" && !IsMainDialog(window)) {
    reinterpret_cast<std::vector<HWND>*>(out)->push_back(window);
  }
  return TRUE;
}

WindowKind KindOf(HWND window) {
  return GetDlgItem(window, kFileNameCombo) != nullptr ? WindowKind::OpenDialog : WindowKind::MessageBox;
}

const char* NameOf(WindowKind kind) { return kind == WindowKind::OpenDialog ? "Open dialog" : "message box"; }

void Command(HWND window, int id, WORD code) {
  SendMessageA(window, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

void Dismiss(HWND window) {
  if (KindOf(window) == WindowKind::OpenDialog) {
    CancelDialog(window);
  } else {
    PressOk(window);
  }
}

struct ScriptState {
  std::vector<Step> steps;
  size_t next = 0;
  bool inStep = false;
  HWND lastActedOn = nullptr;
  std::vector<std::string> problems;
  UINT_PTR timer = 0;
};

ScriptState* gScript = nullptr;

// Runs inside whichever message loop is pumping. For the steps Choose, Box, the tick that sees the
// Open dialog moves next from 0 to 1, and a later one that sees the box moves it to 2.
void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  ScriptState* s = gScript;
  // KillTimer does not remove a WM_TIMER already queued, so a tick may arrive after the script is
  // gone.
  if (s == nullptr) return;
  for (HWND window : OtherVisibleWindows()) {
    const WindowKind kind = KindOf(window);
    const std::string what = std::string(NameOf(kind)) + " \"" + WindowTextOf(window) + "\"";
    if (s->inStep) {
      // Timers fire inside every nested loop, this one's too.
      s->problems.push_back(what + " came up while a step was handling another window");
      Dismiss(window);
    } else if (window == s->lastActedOn) {
      // Tested before the next step is matched, so a leftover window cannot use up a step of the
      // same kind.
      s->problems.push_back(what + " stayed up after its step");
      s->lastActedOn = nullptr;
      Dismiss(window);
    } else if (s->next < s->steps.size() && s->steps[s->next].kind == kind) {
      // Set before act runs, since act can enter a nested loop that calls Tick again.
      s->inStep = true;
      s->lastActedOn = window;
      Step& step = s->steps[s->next++];
      step.act(window);
      s->inStep = false;
    } else {
      s->problems.push_back("unexpected " + what);
      Dismiss(window);
    }
  }
}

WNDPROC gPaneProc = nullptr;
int gReplaceSels = 0;

LRESULT CALLBACK CountingPaneProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == EM_REPLACESEL) ++gReplaceSels;
  // The value SetWindowLongPtrA returned may be a handle rather than a plain address, so it has to
  // go through CallWindowProcA.
  return CallWindowProcA(gPaneProc, window, message, wParam, lParam);
}

HWND gCountedPane = nullptr;

// A nested message loop that nobody ends would hang the test program until
// ctest kills it, and output buffered in the pipe would be lost with it.
// Output goes out unbuffered, and a test that runs far longer than any of
// these should is named and ended here.
constexpr DWORD kTestDeadlineMs = 90 * 1000;

// Watches from a thread of its own, because the test's thread is the one that hangs. OnTestStart
// sets running_ last, so that timing starts once the name and start time are in place.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    CreateThread(nullptr, 0, &Watch, this, 0, nullptr);
  }

 private:
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::snprintf(name_, sizeof name_, "%s.%s", test.test_suite_name(), test.name());
    started_ = GetTickCount();
    running_ = 1;
  }
  void OnTestEnd(const ::testing::TestInfo&) override { running_ = 0; }
  static DWORD WINAPI Watch(void* self) {
    auto* w = static_cast<Watchdog*>(self);
    for (;;) {
      Sleep(1000);
      // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is
      // 0x200, or 512 ms.
      if (w->running_ && GetTickCount() - w->started_ > kTestDeadlineMs) {
        std::fprintf(stderr, "%s has run for %lu s: ended as hung\n", w->name_, kTestDeadlineMs / 1000);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
      }
    }
  }
  char name_[256] = {};
  volatile DWORD started_ = 0;
  volatile LONG running_ = 0;
};

// Initialised before main, so main needs no call. Append hands the listener to googletest, which
// deletes it.
const bool kWatching = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace

MainDialog::MainDialog()
    : hwnd_(CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(DLG_MAIN), nullptr, &MainDialogProc, 0)) {
  ShowWindow(hwnd_, SW_SHOW);
}

MainDialog::~MainDialog() { DestroyWindow(hwnd_); }

HWND MainDialog::pane() const { return GetDlgItem(hwnd_, EDIT_OUTPUT); }

std::string PaneText(HWND dialog) { return WindowTextOf(GetDlgItem(dialog, EDIT_OUTPUT)); }

Selection PaneSelection(HWND dialog) {
  Selection s;
  // Pointers are passed because the message's return value holds just 16 bits for each position,
  // too few for a long listing.
  SendDlgItemMessageA(dialog, EDIT_OUTPUT, EM_GETSEL, reinterpret_cast<WPARAM>(&s.start),
                      reinterpret_cast<LPARAM>(&s.end));
  return s;
}

void SetPane(HWND dialog, const std::string& text, DWORD start, DWORD end) {
  SetDlgItemTextA(dialog, EDIT_OUTPUT, text.c_str());
  SendDlgItemMessageA(dialog, EDIT_OUTPUT, EM_SETSEL, start, static_cast<LPARAM>(end));
}

// Subclasses the pane through globals, so use one counter at a time; it has to be destroyed while
// the pane still exists.
ReplaceSelCounter::ReplaceSelCounter(HWND pane) {
  gCountedPane = pane;
  gReplaceSels = 0;
  gPaneProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(pane, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingPaneProc)));
}

ReplaceSelCounter::~ReplaceSelCounter() {
  SetWindowLongPtrA(gCountedPane, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(gPaneProc));
}

int ReplaceSelCounter::count() const { return gReplaceSels; }

// For one path of 4 characters, chars is 1 + 5 = 6: the path, its NUL and the closing NUL. The
// loop does not write that last one; GMEM_ZEROINIT supplies it.
HDROP MakeDrop(const std::vector<std::string>& paths) {
  size_t chars = 1;  // the empty string that ends the list
  for (const std::string& p : paths) chars += p.size() + 1;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars);
  auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = FALSE;
  char* at = reinterpret_cast<char*>(header + 1);
  for (const std::string& p : paths) {
    std::memcpy(at, p.c_str(), p.size() + 1);
    at += p.size() + 1;
  }
  GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

bool DropReleased(HDROP drop) { return GlobalSize(drop) == 0; }

WindowScript::WindowScript(std::vector<Step> steps) {
  gScript = new ScriptState;
  gScript->steps = std::move(steps);
  // With no window the requested id is ignored and a new one returned, which KillTimer needs.
  gScript->timer = SetTimer(nullptr, 0, 25, &Tick);
}

WindowScript::~WindowScript() {
  KillTimer(nullptr, gScript->timer);
  delete gScript;
  gScript = nullptr;
}

// True once the last step has started; it does not say that the step's window has closed.
bool WindowScript::finished() const { return gScript->next == gScript->steps.size(); }

const std::vector<std::string>& WindowScript::problems() const { return gScript->problems; }

std::string FileNameField(HWND openDialog) { return WindowTextOf(GetDlgItem(openDialog, kFileNameCombo)); }

int FilterSelection(HWND openDialog) {
  return static_cast<int>(SendDlgItemMessageA(openDialog, kFilterCombo, CB_GETCURSEL, 0, 0));
}

void SelectFilter(HWND openDialog, int index) {
  // CB_SETCURSEL sends no notification by itself, so the dialog is told separately.
  SendDlgItemMessageA(openDialog, kFilterCombo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // What a user's pick in the drop-down list sends.
  Command(openDialog, kFilterCombo, CBN_SELCHANGE);
  Command(openDialog, kFilterCombo, CBN_SELENDOK);
}

void ChooseFile(HWND openDialog, const std::string& path) {
  SetDlgItemTextA(openDialog, kFileNameCombo, path.c_str());
  Command(openDialog, IDOK, BN_CLICKED);
}

void CancelDialog(HWND openDialog) { Command(openDialog, IDCANCEL, BN_CLICKED); }

std::string BoxText(HWND box) { return WindowTextOf(GetDlgItem(box, kBoxText)); }

std::string WindowTitle(HWND window) { return WindowTextOf(window); }

// System icons are shared, so loading the same one gives the same handle and comparing handles is
// enough.
bool BoxShowsErrorIcon(HWND box) {
  HICON error = LoadIconA(nullptr, MAKEINTRESOURCEA(32513));  // IDI_HAND, which MB_ICONERROR shows
  for (int id : kBoxIconIds) {
    HWND icon = GetDlgItem(box, id);
    if (icon != nullptr && reinterpret_cast<HICON>(SendMessageA(icon, STM_GETICON, 0, 0)) == error) return true;
  }
  return false;
}

void PressOk(HWND box) { Command(box, IDOK, BN_CLICKED); }

void ResetRecord() {
  gShell.OpenParams = OPENFILENAMEA{};
  std::memset(gInspection.FilePath, 0, sizeof gInspection.FilePath);
#if SHELL_TEST_DROP_BUILD
  gDrop.PathIsDropped = 0;
#endif
}

// The core run changes gInspection, hence the copy and the restore. A failure comes back as text
// starting "failure: ", so a mismatch shows its reason.
std::string ExpectedListing(const std::vector<uint8_t>& bytes, const std::string& path) {
  const InspectionState saved = gInspection;
  testing_pe::Recording r = testing_pe::ExamineBytes(bytes, path.c_str());
  gInspection = saved;
  return r.failures.empty() ? r.pane : "failure: " + r.failures.front();
}

std::string ListImageWithUnreadableTail(HWND dialog) {
  const char* path = "C:\\test\\cut short.dll";
  const testing_pe::CutPlan plan = testing_pe::PlanCuts(path, 4096);
  const testing_pe::CutCase& inNames = plan.cases.back();
  // Dividing the cut size by the page size turns it into whole pages: a cut at 81920 bytes gives
  // 20. The divisor has to match the 4096 given to PlanCuts.
  UnreadableTail view(plan.image.bytes, static_cast<size_t>(inNames.cut.size / 4096));
  EXPECT_NE(nullptr, view.base());
  testing_pe::SetFilePath(path);
  gInspection.ViewBase = view.base();
  gInspection.ViewSize = view.size();
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, dialog);
  ExamineView(sink);
  FinishPaneBatch(&batch);
  return inNames.pane;
}

std::vector<HWND> OtherVisibleWindows() {
  std::vector<HWND> windows;
  EnumThreadWindows(GetCurrentThreadId(), &CollectVisible, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

}  // namespace shell_testing
