// What a double-click on list-exports.exe shows (tools/lone_console.h): in a
// console made for it alone the program explains itself and waits for a key;
// with a console shared with another process, or none, it returns at once.
// Each case runs this program again as a child that calls
// ExplainToLoneConsole and ends with 2 when it returned true, 0 when false;
// or, where the test attaches to the child's console (and so is a second
// process on it), takes its two steps and signals an event between them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lone_console.h"

namespace {

const char kRole[] = "--explain-to-lone-console";
const char kStepsRole[] = "--alone-then-explain";
const DWORD kDeadline = 30000;  // ms

struct Child {
  PROCESS_INFORMATION process{};
  bool started = false;
  ~Child() {
    if (!started) return;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The exit code, or STILL_ACTIVE when it has not ended by the deadline.
  DWORD WaitForEnd() const {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, kDeadline) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
};

void Start(Child* child, DWORD flags, STARTUPINFOA* startup, BOOL inherit, const std::string& role = kRole) {
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  std::string command = std::string("\"") + self + "\" " + role;
  child->started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, inherit, flags, nullptr, nullptr, startup,
                                  &child->process) != FALSE;
  ASSERT_TRUE(child->started) << "CreateProcess: error " << GetLastError();
}

// The text of the console this process is attached to, row after row.
std::string ScreenText(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen, &info)) return "";
  std::string text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::string line(static_cast<size_t>(info.dwSize.X), ' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterA(screen, &line[0], static_cast<DWORD>(line.size()), COORD{0, row}, &got);
    line.resize(got);
    text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  }
  return text;
}

TEST(LoneConsole, AConsoleOfItsOwnIsToldHowToRunTheProgramAndClosesAtAKey) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Set once the child has found itself alone on its console.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE alone = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(alone, nullptr);
  Child child;
  Start(&child, CREATE_NEW_CONSOLE, &startup, TRUE,
        std::string(kStepsRole) + " " + std::to_string(reinterpret_cast<uintptr_t>(alone)));
  HANDLE waits[2] = {alone, child.process.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, kDeadline), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the child did not find itself alone on its console (exit code " << child.WaitForEnd() << ")";
  CloseHandle(alone);
  FreeConsole();
  DWORD until = GetTickCount() + kDeadline;
  while (!AttachConsole(child.process.dwProcessId)) {
    ASSERT_LT(static_cast<LONG>(GetTickCount() - until), 0) << "cannot attach to the child's console";
    ASSERT_EQ(WaitForSingleObject(child.process.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child ended before its console could be read";
  }
  HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  HANDLE keys = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  ASSERT_NE(keys, INVALID_HANDLE_VALUE);
  std::string text;
  while ((text = ScreenText(screen)).find("Press any key to close this window.") == std::string::npos) {
    ASSERT_LT(static_cast<LONG>(GetTickCount() - until), 0) << "the console shows:\n" << text;
    ASSERT_EQ(WaitForSingleObject(child.process.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child ended without waiting for a key (exit code " << child.WaitForEnd() << "); the console shows:\n" << text;
  }
  EXPECT_NE(text.find("list-exports C:\\Windows\\System32\\version.dll"), std::string::npos) << text;
  EXPECT_NE(text.find(".\\list-exports"), std::string::npos) << text;
  // Shown, and still waiting; Shift and then Space end it.
  ASSERT_EQ(WaitForSingleObject(child.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  INPUT_RECORD press[3] = {};
  for (INPUT_RECORD& r : press) {
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
  }
  press[0].Event.KeyEvent.wVirtualKeyCode = VK_SHIFT;
  press[1].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
  press[1].Event.KeyEvent.uChar.AsciiChar = ' ';
  press[2] = press[1];
  press[2].Event.KeyEvent.bKeyDown = FALSE;
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(keys, press, 3, &written));
  EXPECT_EQ(child.WaitForEnd(), 3u) << "the child did not end after the key";
  CloseHandle(screen);
  CloseHandle(keys);
  FreeConsole();
}

TEST(LoneConsole, ASharedOrRedirectedConsoleOrNoneReturnsAtOnce) {
  struct Case {
    const char* what;
    DWORD flags;
    bool sharedConsole;
    bool redirected;
  } cases[] = {
      {"a console shared with its parent", 0, true, false},
      {"no console, output to a pipe", DETACHED_PROCESS, false, true},
      {"a console of its own, input and output a pipe", CREATE_NEW_CONSOLE, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreeConsole();
    if (c.sharedConsole) {
      ASSERT_TRUE(AllocConsole());
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (c.redirected) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = writeEnd;
      startup.hStdOutput = writeEnd;
      startup.hStdError = writeEnd;
    }
    DWORD flags = c.flags;
    {
      Child child;
      Start(&child, flags, &startup, c.redirected ? TRUE : FALSE);
      EXPECT_EQ(child.WaitForEnd(), 0u);
    }
    CloseHandle(writeEnd);
    CloseHandle(readEnd);
    FreeConsole();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kRole) == 0) return ExplainToLoneConsole() ? 2 : 0;
  if (argc == 3 && std::strcmp(argv[1], kStepsRole) == 0) {
    if (!IsAloneOnItsConsole()) return 1;
    SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(argv[2]))));
    ExplainAndWaitForAKey();
    return 3;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
