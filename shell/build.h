// The few things the two programs do differently. Each program links exactly
// one implementation of each: export-lister-drop drop.cpp and
// failure_pane.cpp, export-lister no_drop.cpp and failure_box.cpp.
#pragma once

#include <windows.h>
#include <shellapi.h>  // HDROP

// Presents one of the fixed failure messages.
void ShowFailure(HWND dialog, const char* message);

// The WM_DROPFILES row of the dialog procedure; its result is the row's.
INT_PTR OnDropFiles(HWND dialog, HDROP drop);

// The first step of ObtainPath: true when a dropped path waits in FilePath,
// which it then takes (the wait ends).
bool TakeDroppedPath();
