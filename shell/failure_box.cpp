// export-lister shows a failure in a message box and leaves the pane, and the
// listing in it, alone. The box has no owner, so the main dialog stays
// enabled while it is shown (see OnOpen for what that means).
#include "build.h"

void ShowFailure(HWND, const char* message) { MessageBoxA(nullptr, message, "Quillmere", MB_ICONERROR); }
