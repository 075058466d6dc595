// Helpers for driving the real main dialog in-process: temporary files, the
// pane's state, real drop handles, and a script that deals with the windows
// that nested message loops (the Open dialog, a failure box) put up.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace shell_testing {

using testing_pe::TempFolder;

// The main dialog from this executable's resources, modeless so that the test
// can send it messages one at a time. Destroyed at the end of the test.
class MainDialog {
 public:
  MainDialog();
  ~MainDialog();
  MainDialog(const MainDialog&) = delete;
  MainDialog& operator=(const MainDialog&) = delete;
  HWND hwnd() const { return hwnd_; }
  HWND pane() const;

 private:
  HWND hwnd_;
};

std::string PaneText(HWND dialog);
struct Selection {
  DWORD start = 0, end = 0;
  bool operator==(const Selection& o) const { return start == o.start && end == o.end; }
};
Selection PaneSelection(HWND dialog);
// Puts `text` into the pane and selects [start, end), as a user could.
void SetPane(HWND dialog, const std::string& text, DWORD start, DWORD end);

// Counts the EM_REPLACESEL messages the pane receives while it lives.
class ReplaceSelCounter {
 public:
  explicit ReplaceSelCounter(HWND pane);
  ~ReplaceSelCounter();
  int count() const;
};

// A real drop handle (DROPFILES in global memory) naming `paths`, as the
// shell hands one over with WM_DROPFILES.
HDROP MakeDrop(const std::vector<std::string>& paths);
// Whether the global memory behind `drop` has been freed (by DragFinish).
bool DropReleased(HDROP drop);

// Windows that a nested message loop shows.
enum class WindowKind { OpenDialog, MessageBox };

struct Step {
  WindowKind kind;
  // Looks at the window and must dismiss it (see the actions below).
  std::function<void(HWND)> act;
};

// Runs `steps` in order as the windows come up, from a thread timer (timers
// fire inside every nested message loop). A window that no step expects, or
// one that an action left up, is recorded in problems() and dismissed, so a
// faulty shell fails the test instead of hanging it. Ignores the main
// dialogs (captions starting "Tarvesk's Quillmere").
class WindowScript {
 public:
  explicit WindowScript(std::vector<Step> steps);
  ~WindowScript();
  WindowScript(const WindowScript&) = delete;
  WindowScript& operator=(const WindowScript&) = delete;
  bool finished() const;
  const std::vector<std::string>& problems() const;
};

// Actions on the Open dialog.
std::string FileNameField(HWND openDialog);
int FilterSelection(HWND openDialog);  // index in the type filter combo box
void SelectFilter(HWND openDialog, int index);
void ChooseFile(HWND openDialog, const std::string& path);  // types the path and presses Open
void CancelDialog(HWND openDialog);

// Actions on a message box.
std::string BoxText(HWND box);
std::string WindowTitle(HWND window);
bool BoxShowsErrorIcon(HWND box);
void PressOk(HWND box);

// The program's record as it is at start: the Open dialog's record, the path
// and (in the drop build) the drop flag all zero.
void ResetRecord();

// The pane text that a listing of `bytes` at `path` must give, from the core
// alone (InspectionState is left as it was).
std::string ExpectedListing(const std::vector<uint8_t>& bytes, const std::string& path);

// Lists into the pane of `dialog`, through the pane sink as InspectIntoPane
// does, an image of 3,000 exports held in pages whose tail, from a page inside
// the names on, cannot be read: the view of a file that lost its end while it
// was listed. Returns the pane text that the rows before the fault make.
std::string ListImageWithUnreadableTail(HWND dialog);

// Top-level windows of this thread that are visible now, the main dialogs
// excepted.
std::vector<HWND> OtherVisibleWindows();

}  // namespace shell_testing
