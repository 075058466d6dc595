// The main dialog: the whole user interface.
#pragma once

#include <windows.h>

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// One inspection into the dialog's pane: what File > Open and a drop start.
void InspectIntoPane(HWND dialog);
