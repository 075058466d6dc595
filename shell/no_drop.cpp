// export-lister takes no dropped files: its window lacks WS_EX_ACCEPTFILES,
// WM_DROPFILES is left unhandled like any other message, and ObtainPath
// always shows the Open dialog.
#include "build.h"

INT_PTR OnDropFiles(HWND, HDROP) { return FALSE; }

bool TakeDroppedPath() { return false; }
