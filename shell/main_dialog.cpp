#include "main_dialog.h"

#include "build.h"
#include "ids.h"
#include "inspection.h"
#include "obtain_path.h"
#include "pane_sink.h"

namespace {

INT_PTR OnInitDialog(HWND dialog) {
  // The edit control's default limit (32,767 characters) would cut a long
  // listing short; 0 raises it to the platform's maximum.
  SendDlgItemMessageA(dialog, EDIT_OUTPUT, EM_LIMITTEXT, 0, 0);
  // A dialog has no icon of its own, so the taskbar and Alt-Tab would show
  // the generic one; the program's icon at the sizes the system asks for.
  HINSTANCE self = GetModuleHandleA(nullptr);
  const struct {
    WPARAM which;
    int width, height;
  } icons[] = {{ICON_BIG, SM_CXICON, SM_CYICON}, {ICON_SMALL, SM_CXSMICON, SM_CYSMICON}};
  for (const auto& icon : icons) {
    HANDLE image = LoadImageA(self, MAKEINTRESOURCEA(ICON_MAIN), IMAGE_ICON, GetSystemMetrics(icon.width),
                              GetSystemMetrics(icon.height), LR_SHARED);
    SendMessageA(dialog, WM_SETICON, icon.which, reinterpret_cast<LPARAM>(image));
  }
  return TRUE;
}

INT_PTR OnClose(HWND dialog) {
  EndDialog(dialog, 0);
  return TRUE;
}

INT_PTR OnOpen(HWND dialog) {
  // The main dialog stays enabled while a failure box or the Open dialog of
  // a running inspection is shown. A second File > Open from there would
  // reuse the handle slots the first still holds, so it is ignored.
  if (!gInspection.InProgress) InspectIntoPane(dialog);
  return TRUE;
}

INT_PTR OnCommand(HWND dialog, WPARAM wParam, LPARAM lParam) {
  if (lParam != 0) return TRUE;  // a notification from the pane
  if (LOWORD(wParam) == CMD_OPEN) return OnOpen(dialog);
  // File > Exit, and any other command that no control sent, closes the
  // window the way its close box does.
  SendMessageA(dialog, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

void InspectIntoPane(HWND dialog) {
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, dialog);
  InspectFile(sink, &ObtainPath);
  FinishPaneBatch(&batch);
}

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog(dialog);
    case WM_CLOSE:
      return OnClose(dialog);
    case WM_DROPFILES:
      return OnDropFiles(dialog, reinterpret_cast<HDROP>(wParam));
    case WM_COMMAND:
      return OnCommand(dialog, wParam, lParam);
    default:
      return FALSE;
  }
}
