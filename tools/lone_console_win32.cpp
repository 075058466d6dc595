// What a double-click on list-exports.exe shows (lone_console.h).
#include "lone_console.h"

#include <windows.h>

namespace {

const char kExplanation[] =
    "list-exports lists the export table of DLLs and programs (.dll, .exe).\r\n"
    "It runs in a Command Prompt or PowerShell, given the files to list:\r\n"
    "\r\n"
    "  list-exports C:\\Windows\\System32\\version.dll       (Command Prompt)\r\n"
    "  .\\list-exports C:\\Windows\\System32\\version.dll     (PowerShell)\r\n"
    "\r\n"
    "To open a Command Prompt in this folder, type cmd in Explorer's address\r\n"
    "bar and press Enter. list-exports --help tells the options, README.txt\r\n"
    "beside it the rest; export-lister-drop.exe shows a file in a window.\r\n"
    "\r\n"
    "Press any key to close this window.\r\n";

// These keys send key-down records of their own, so without this test pressing Shift or Caps Lock
// would already close the window.
bool IsModifier(WORD key) {
  return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_LWIN || key == VK_RWIN ||
         key == VK_CAPITAL || key == VK_NUMLOCK || key == VK_SCROLL;
}

}  // namespace

bool IsAloneOnItsConsole() {
  DWORD processes[2];
  // Two slots are enough: with more processes attached the call returns how many it needed room
  // for, and 0 when it fails, so just a count of 1 passes.
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  DWORD mode = 0;
  // GetConsoleMode fails for a handle that is a file or a pipe, so redirecting either side, as
  // with > out.txt, gives false.
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

void ExplainAndWaitForAKey() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD written = 0, inMode = 0;
  WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), kExplanation, sizeof kExplanation - 1, &written, nullptr);
  // A key pressed before the text showed does not close it; keys come one at
  // a time, not as a line, and Ctrl-C still ends the program.
  GetConsoleMode(in, &inMode);
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, ENABLE_PROCESSED_INPUT);
  INPUT_RECORD record;
  DWORD read = 0;
  // A failed read ends the wait too. Key releases, such as that of the Enter that started the
  // program, are read and passed over.
  while (ReadConsoleInputA(in, &record, 1, &read) && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        !IsModifier(record.Event.KeyEvent.wVirtualKeyCode)) {
      break;
    }
  }
  SetConsoleMode(in, inMode);
}

bool ExplainToLoneConsole() {
  if (!IsAloneOnItsConsole()) return false;
  ExplainAndWaitForAKey();
  return true;
}
