// export-lister-drop shows a failure in the pane: the message replaces the
// whole text, the previous listing included.
#include "build.h"
#include "ids.h"

void ShowFailure(HWND dialog, const char* message) { SetDlgItemTextA(dialog, EDIT_OUTPUT, message); }
