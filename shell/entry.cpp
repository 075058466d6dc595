// Program entry of both programs: run the main dialog, then end with exit
// code 0 whatever the dialog returned. The command line is not read.
#include <windows.h>

#include "ids.h"
#include "main_dialog.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(DLG_MAIN), nullptr, &MainDialogProc, 0);
  ExitProcess(0);
}
