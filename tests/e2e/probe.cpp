// Probe: looks at the running programs from outside, the way a user's eyes and
// hands would, for the end-to-end harness (tests/e2e/probe_client.py is its
// one client). One probe runs for a whole case: it reads one command at a
// time on standard input and answers each on standard output, in order, as
// soon as it has its answer, so its client reads answers as they come and
// never waits for the output to end (Wine's background processes may hold it
// open long after the probe has gone).
//
//   probe            (no arguments)
//
// A command is one line, its fields separated by tabs. A command that takes
// text (the ones marked TEXT below) names its size in bytes as its last field,
// and exactly that many bytes follow the line. An answer is one line
// "code=N size=L" and then L bytes: the pane's raw text for the pane commands,
// "key=value" lines otherwise. Every wait happens here against a deadline that
// comes with the command, and ends as soon as the state it waits for holds.
//
// Commands:
//   ping                              answers at once (the probe is up)
//   main KIND TIMEOUT_MS              wait for the main window; caption, styles, pid, X window
//   pane KIND                         the pane's text, byte for byte (in UTF-8)
//   pane-equals KIND TIMEOUT_MS TEXT  wait until the pane holds TEXT; the pane's text
//   pane-top KIND TIMEOUT_MS          wait until the pane shows its first line, the caret
//                                     at the start
//   redraw KIND                       have the main window draw itself anew, frame and all
//   settle KIND TIMEOUT_MS            wait until the program has handled every message posted
//                                     to it before this command; then the dialogs its thread
//                                     has, shown or still hidden: boxes=N open=N open_shown=N
//   post KIND MSG WPARAM LPARAM       post a message to the main window
//   menu KIND open|closed TIMEOUT_MS  wait until the program is in a menu, or out of it
//   gone KIND TIMEOUT_MS              wait until the main window is gone
//   hold KIND                         hold the main window's process, for exit-code
//   exit-code TIMEOUT_MS              wait for the held process to end; its exit code
//   terminate KIND TIMEOUT_MS         end the main window's process (cleanup after a failure)
//   msgbox TIMEOUT_MS                 wait for the "Quillmere" box; its text and icon
//   msgbox-ok TIMEOUT_MS              press OK on it and wait until it is gone
//   open TIMEOUT_MS [TEXT]            wait for the Open dialog; its fields. TEXT, "key=value"
//                                     lines, names what the fields must hold first (a key given
//                                     twice: either value)
//   open-set TEXT                     put TEXT into its file-name field; the field then
//   open-press ok|cancel TIMEOUT_MS   press Open or Cancel; wait until the dialog is gone
//                                     (outcome=gone) or shows a warning box of its own
//                                     (outcome=refusal, text=...)
//   open-refusal-ok TIMEOUT_MS        press OK on that warning box; wait until it is gone
//   open-gone TIMEOUT_MS              wait until no Open dialog is shown
//   list                              every visible top-level window: class, owner, caption, text
//   quit                              end the probe (so does the end of standard input)
//
// Texts read from windows are written in UTF-8, read in wide form whatever
// this probe's code page. KIND is "drop" or "plain". Exit codes are fixed: 0
// done, 1 usage, 2 timed out or not found, 3 a platform call failed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

enum Exit { kDone = 0, kUsage = 1, kNotFound = 2, kFailed = 3 };

const char kDropCaption[] = "Tarvesk's Quillmere  + drag'n'drop";
const char kPlainCaption[] = "Tarvesk's Quillmere";
const char kBoxTitle[] = "Quillmere";
const char kDialogClass[] = "#32770";
const int kPaneId = 1000;
const int kFileNameCombo = 1148;  // cmb13 under Wine, not edt1
const int kFilterCombo = 1136;    // cmb1
const int kReadOnlyCheck = 1040;  // chx1
const int kBoxTextId = 0xFFFF;
const DWORD kPollMs = 20;
const DWORD kSendMs = 5000;  // a sent message that takes longer: the program hangs

// What the command being run has found so far; sent with its exit code.
std::string gAnswer;

bool WriteOut(const std::string& bytes) {
  gAnswer = bytes;
  return true;
}

// One write per answer, unbuffered, so it is there as soon as it is made.
bool SendAnswer(int code) {
  const std::string text = "code=" + std::to_string(code) + " size=" + std::to_string(gAnswer.size()) +
                           "\n" + gAnswer;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD piece = static_cast<DWORD>(text.size() - done < 65536 ? text.size() - done : 65536);
    if (!WriteFile(out, text.data() + done, piece, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

std::string Hex(unsigned long long value) {  // wide enough for a 64-bit handle
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", value);
  return text;
}

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int wideLength = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, wideLength, &utf8[0], size, nullptr, nullptr);
  return utf8;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = static_cast<int>(utf8.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &wide[0], size);
  return wide;
}

// A window's text as the user sees it, in UTF-8: read in wide form, since
// this probe's own code page cannot hold every character.
std::string WindowText(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendMs, &length))
    return std::string();
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kSendMs, &copied))
    return std::string();
  return Utf8(buffer.data(), copied);
}

const char* CaptionOf(const char* kind) {
  if (std::strcmp(kind, "drop") == 0) return kDropCaption;
  if (std::strcmp(kind, "plain") == 0) return kPlainCaption;
  return nullptr;
}

// Polls until ready() gives a true value (a window, true) and returns it, or
// an empty one when the time is up. The probe's one clock: it only bounds a
// hang, since an answer comes as soon as ready() holds.
template <typename Ready>
auto WaitFor(Ready ready, DWORD timeoutMs) -> decltype(ready()) {
  DWORD start = GetTickCount();
  for (;;) {
    auto got = ready();
    if (got) return got;
    if (GetTickCount() - start >= timeoutMs) return {};
    Sleep(kPollMs);
  }
}

HWND FindMain(const char* caption) { return FindWindowA(kDialogClass, caption); }

bool IsDialog(HWND hwnd) {
  char cls[32] = {};
  GetClassNameA(hwnd, cls, sizeof cls);
  return std::strcmp(cls, kDialogClass) == 0;
}

bool HasTitle(HWND hwnd, const char* title) {
  char text[256] = {};
  GetWindowTextA(hwnd, text, sizeof text);
  return std::strcmp(text, title) == 0;
}

bool IsOpenDialog(HWND hwnd) { return IsDialog(hwnd) && GetDlgItem(hwnd, kFileNameCombo) != nullptr; }

struct DialogSearch {
  const char* title;  // match by caption, or an Open dialog
  HWND found;
};

BOOL CALLBACK VisitTopLevel(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  if (!IsDialog(hwnd) || !IsWindowVisible(hwnd)) return TRUE;
  if (search->title ? HasTitle(hwnd, search->title) : IsOpenDialog(hwnd)) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND FindShown(const char* title) {
  DialogSearch search{title, nullptr};
  EnumWindows(VisitTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND FindBox() { return FindShown(kBoxTitle); }
HWND FindOpenDialog() { return FindShown(nullptr); }

BOOL CALLBACK ListTopLevel(HWND hwnd, LPARAM param) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  auto* out = reinterpret_cast<std::string*>(param);
  char cls[64] = {}, title[256] = {};
  GetClassNameA(hwnd, cls, sizeof cls);
  GetWindowTextA(hwnd, title, sizeof title);
  HWND text = GetDlgItem(hwnd, kBoxTextId);
  *out += "window=" + Hex(reinterpret_cast<ULONG_PTR>(hwnd)) + " class=" + cls + " owner=" +
          Hex(reinterpret_cast<ULONG_PTR>(GetWindow(hwnd, GW_OWNER))) + " caption=" + title +
          (text ? " text=" + WindowText(text) : std::string()) + "\n";
  return TRUE;
}

bool Idle(HWND hwnd, DWORD timeoutMs) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &result) != 0;
}

bool WaitGone(HWND hwnd, DWORD timeoutMs) {
  return WaitFor([&] { return !IsWindow(hwnd) || !IsWindowVisible(hwnd); }, timeoutMs);
}

DWORD ParseNumber(const char* text) { return static_cast<DWORD>(std::strtoul(text, nullptr, 0)); }

int Usage() {
  WriteOut("usage: see the probe's source for the commands\n");
  return kUsage;
}

int CmdMain(const char* caption, DWORD timeoutMs) {
  HWND hwnd = WaitFor([&] { return FindMain(caption); }, timeoutMs);
  if (!hwnd) return kNotFound;
  if (!Idle(hwnd, timeoutMs)) return kNotFound;
  HWND pane = GetDlgItem(hwnd, kPaneId);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  char text[256] = {};
  GetWindowTextA(hwnd, text, sizeof text);
  std::string out;
  out += "hwnd=" + Hex(reinterpret_cast<ULONG_PTR>(hwnd)) + "\n";
  out += std::string("caption=") + text + "\n";
  out += "style=" + Hex(static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE))) + "\n";
  out += "exstyle=" + Hex(static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE))) + "\n";
  out += "pane=" + std::string(pane ? "yes" : "no") + "\n";
  if (pane) {
    out += "pane_style=" + Hex(static_cast<DWORD>(GetWindowLongA(pane, GWL_STYLE))) + "\n";
    out += "pane_exstyle=" + Hex(static_cast<DWORD>(GetWindowLongA(pane, GWL_EXSTYLE))) + "\n";
  }
  out += "pid=" + std::to_string(pid) + "\n";
  // The X window Wine made for it, which Wine names in a property of the window.
  out += "xid=" + Hex(reinterpret_cast<ULONG_PTR>(GetPropA(hwnd, "__wine_x11_whole_window"))) + "\n";
  return WriteOut(out) ? kDone : kFailed;
}

int CmdPane(const char* caption) {
  HWND hwnd = FindMain(caption);
  if (!hwnd) return kNotFound;
  HWND pane = GetDlgItem(hwnd, kPaneId);
  if (!pane) return kNotFound;
  if (!Idle(hwnd, kSendMs)) return kNotFound;
  return WriteOut(WindowText(pane)) ? kDone : kFailed;
}

// Waits until the pane holds exactly `want`; answers with the pane's text as
// last read, so a mismatch can be shown.
int CmdPaneEquals(const char* caption, DWORD timeoutMs, const std::string& want) {
  std::string last;
  const bool equal = WaitFor(
      [&] {
        HWND hwnd = FindMain(caption);
        HWND pane = hwnd ? GetDlgItem(hwnd, kPaneId) : nullptr;
        if (!pane || !Idle(hwnd, kSendMs)) return false;
        last = WindowText(pane);
        return last == want;
      },
      timeoutMs);
  WriteOut(last);
  return equal ? kDone : kNotFound;
}

int CmdPaneTop(const char* caption, DWORD timeoutMs) {
  HWND hwnd = FindMain(caption);
  HWND pane = hwnd ? GetDlgItem(hwnd, kPaneId) : nullptr;
  if (!pane) return kNotFound;
  return WaitFor(
             [&] {
               DWORD_PTR first = 1, selection = 1;
               return SendMessageTimeoutW(pane, EM_GETFIRSTVISIBLELINE, 0, 0, SMTO_ABORTIFHUNG, kSendMs,
                                          &first) &&
                      SendMessageTimeoutW(pane, EM_GETSEL, 0, 0, SMTO_ABORTIFHUNG, kSendMs, &selection) &&
                      first == 0 && selection == 0;
             },
             timeoutMs)
             ? kDone
             : kNotFound;
}

struct ThreadDialogs {
  HWND main;
  int boxes, open, openShown;
};

BOOL CALLBACK CountThreadDialogs(HWND hwnd, LPARAM param) {
  auto* count = reinterpret_cast<ThreadDialogs*>(param);
  if (hwnd == count->main || !IsDialog(hwnd)) return TRUE;
  if (HasTitle(hwnd, kBoxTitle)) ++count->boxes;
  if (IsOpenDialog(hwnd)) {
    ++count->open;
    if (IsWindowVisible(hwnd)) ++count->openShown;
  }
  return TRUE;
}

// The witness that a program has handled what it was sent before: a message
// posted to its pane after them comes out of the same queue after them. The
// message sets the edit control's input-method status word, which nothing
// else here reads or writes (there is no input method on the test display),
// to a value it does not hold; once the pane reports that value, every message
// posted earlier has been handled, up to a modal loop it may have entered.
// The word is then given back. Input (keys, the pointer) is not in that queue:
// checks that follow input wait for the state the input brings.
int CmdSettle(const char* caption, DWORD timeoutMs) {
  HWND hwnd = FindMain(caption);
  HWND pane = hwnd ? GetDlgItem(hwnd, kPaneId) : nullptr;
  if (!pane) return kNotFound;
  auto status = [&](DWORD_PTR* value) {
    return SendMessageTimeoutW(pane, EM_GETIMESTATUS, EMSIS_COMPOSITIONSTRING, 0, SMTO_ABORTIFHUNG, kSendMs,
                               value) != 0;
  };
  DWORD_PTR before = 0;
  if (!status(&before)) return kNotFound;
  static WORD marker = 0x100;
  if (++marker == before) ++marker;
  if (!PostMessageW(pane, EM_SETIMESTATUS, EMSIS_COMPOSITIONSTRING, marker)) return kFailed;
  const bool handled = WaitFor(
      [&] {
        DWORD_PTR now = 0;
        return status(&now) && now == marker;
      },
      timeoutMs);
  if (!handled) return kNotFound;
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(pane, EM_SETIMESTATUS, EMSIS_COMPOSITIONSTRING, before, SMTO_ABORTIFHUNG, kSendMs,
                      &ignored);
  ThreadDialogs count{hwnd, 0, 0, 0};
  EnumThreadWindows(GetWindowThreadProcessId(hwnd, nullptr), CountThreadDialogs,
                    reinterpret_cast<LPARAM>(&count));
  return WriteOut("boxes=" + std::to_string(count.boxes) + "\nopen=" + std::to_string(count.open) +
                  "\nopen_shown=" + std::to_string(count.openShown) + "\n")
             ? kDone
             : kFailed;
}

int CmdMenu(const char* caption, const char* state, DWORD timeoutMs) {
  const bool wantOpen = std::strcmp(state, "open") == 0;
  if (!wantOpen && std::strcmp(state, "closed") != 0) return Usage();
  HWND hwnd = FindMain(caption);
  if (!hwnd) return kNotFound;
  const DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  return WaitFor(
             [&] {
               GUITHREADINFO info{};
               info.cbSize = sizeof info;
               if (!GetGUIThreadInfo(thread, &info)) return false;
               return ((info.flags & GUI_INMENUMODE) != 0) == wantOpen;
             },
             timeoutMs)
             ? kDone
             : kNotFound;
}

// The process of the main window, held open from "hold" to "exit-code" so its
// exit code can still be read after it ended.
HANDLE gHeld = nullptr;

int CmdHold(const char* caption) {
  HWND hwnd = FindMain(caption);
  if (!hwnd) return kNotFound;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (gHeld) CloseHandle(gHeld);
  gHeld = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  return gHeld ? kDone : kFailed;
}

int CmdExitCode(DWORD timeoutMs) {
  if (!gHeld) return kUsage;
  DWORD waited = WaitForSingleObject(gHeld, timeoutMs);
  if (waited == WAIT_TIMEOUT) return kNotFound;
  DWORD code = 0;
  bool got = waited == WAIT_OBJECT_0 && GetExitCodeProcess(gHeld, &code);
  CloseHandle(gHeld);
  gHeld = nullptr;
  if (!got) return kFailed;
  return WriteOut("exit=" + std::to_string(code) + "\n") ? kDone : kFailed;
}

int CmdTerminate(const char* caption, DWORD timeoutMs) {
  HWND hwnd = FindMain(caption);
  if (!hwnd) return kNotFound;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return kFailed;
  bool ended = TerminateProcess(process, 1) && WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended ? kDone : kFailed;
}

int CmdMsgbox(DWORD timeoutMs) {
  HWND box = WaitFor(FindBox, timeoutMs);
  if (!box) return kNotFound;
  HWND text = GetDlgItem(box, kBoxTextId);
  // The error icon is a static with an icon; Wine gives it id 1088, Windows 20.
  HWND icon = GetDlgItem(box, 1088);
  if (!icon) icon = GetDlgItem(box, 20);
  bool hasIcon = icon && SendMessageA(icon, STM_GETICON, 0, 0) != 0;
  HWND owner = GetWindow(box, GW_OWNER);
  std::string out;
  out += "text=" + (text ? WindowText(text) : std::string()) + "\n";
  out += std::string("icon=") + (hasIcon ? "yes" : "no") + "\n";
  out += std::string("owner=") + (owner ? "yes" : "no") + "\n";
  out += "ok_button=" + std::string(GetDlgItem(box, IDOK) ? "yes" : "no") + "\n";
  return WriteOut(out) ? kDone : kFailed;
}

int PressOk(HWND box, DWORD timeoutMs) {
  HWND ok = GetDlgItem(box, IDOK);
  if (!ok) return kNotFound;
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  return WaitGone(box, timeoutMs) ? kDone : kNotFound;
}

int CmdMsgboxOk(DWORD timeoutMs) {
  HWND box = WaitFor(FindBox, timeoutMs);
  return box ? PressOk(box, timeoutMs) : kNotFound;
}

// The Open dialog's fields, "key=value" a line, in a fixed order.
std::vector<std::pair<std::string, std::string>> OpenFields(HWND dialog) {
  std::vector<std::pair<std::string, std::string>> fields;
  char title[256] = {};
  GetWindowTextA(dialog, title, sizeof title);
  fields.emplace_back("title", title);
  fields.emplace_back("file", WindowText(GetDlgItem(dialog, kFileNameCombo)));
  HWND filter = GetDlgItem(dialog, kFilterCombo);
  fields.emplace_back("filter", WindowText(filter));
  std::string filters;
  DWORD_PTR count = 0;
  SendMessageTimeoutW(filter, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, kSendMs, &count);
  for (DWORD_PTR i = 0; i < count && count != static_cast<DWORD_PTR>(CB_ERR); ++i) {
    // Wide: Wine gives another process's ANSI CB_GETLBTEXT only the first
    // character of a Unicode combo box's item.
    wchar_t wide[256] = {};
    DWORD_PTR length = 0;
    if (SendMessageTimeoutW(filter, CB_GETLBTEXTLEN, i, 0, SMTO_ABORTIFHUNG, kSendMs, &length) && length < 255) {
      DWORD_PTR ignored = 0;
      SendMessageTimeoutW(filter, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wide), SMTO_ABORTIFHUNG, kSendMs,
                          &ignored);
    }
    filters += (i ? "|" : "") + Utf8(wide, std::wcslen(wide));
  }
  fields.emplace_back("filters", filters);
  HWND readOnly = GetDlgItem(dialog, kReadOnlyCheck);
  fields.emplace_back("readonly_visible", readOnly && IsWindowVisible(readOnly) ? "yes" : "no");
  fields.emplace_back("owner", GetWindow(dialog, GW_OWNER) ? "yes" : "no");
  // Where the keyboard is: "file" (the file-name box), "filter", or the
  // focused control's id; keys that move it have been taken once it is there.
  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  std::string focus = "none";
  if (GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread) && thread.hwndFocus) {
    HWND control = thread.hwndFocus;
    if (GetParent(control) != dialog && GetParent(GetParent(control)) == dialog) control = GetParent(control);
    const int id = GetDlgCtrlID(control);
    focus = id == kFileNameCombo ? "file" : id == kFilterCombo ? "filter" : std::to_string(id);
  }
  fields.emplace_back("focus", focus);
  return fields;
}

// Waits for the Open dialog and, when `expected` names fields ("key=value"
// lines), until each of them holds one of the values given for it: typed
// keys reach the dialog some time after the typing program has sent them.
int CmdOpen(DWORD timeoutMs, const std::string& expected) {
  std::map<std::string, std::vector<std::string>> want;
  size_t start = 0;
  while (start < expected.size()) {
    size_t end = expected.find('\n', start);
    if (end == std::string::npos) end = expected.size();
    const std::string line = expected.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return Usage();
    want[line.substr(0, equals)].push_back(line.substr(equals + 1));
    start = end + 1;
  }
  HWND dialog = WaitFor(FindOpenDialog, timeoutMs);
  if (!dialog) return kNotFound;
  std::vector<std::pair<std::string, std::string>> fields;
  const bool matched = WaitFor(
      [&] {
        if (!IsWindow(dialog) || !Idle(dialog, kSendMs)) return false;
        fields = OpenFields(dialog);
        for (const auto& field : fields) {
          auto wanted = want.find(field.first);
          if (wanted == want.end()) continue;
          bool any = false;
          for (const auto& value : wanted->second) any = any || value == field.second;
          if (!any) return false;
        }
        return true;
      },
      timeoutMs);
  std::string out;
  for (const auto& field : fields) out += field.first + "=" + field.second + "\n";
  WriteOut(out);
  return matched ? kDone : kNotFound;
}

// Sets the file-name field in wide form, so any character arrives as it is.
int CmdOpenSet(const std::string& utf8) {
  HWND dialog = FindOpenDialog();
  if (!dialog) return kNotFound;
  HWND combo = GetDlgItem(dialog, kFileNameCombo);
  const std::wstring text = Wide(utf8);
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                           kSendMs, &result))
    return kFailed;
  return WriteOut("file=" + WindowText(combo) + "\n") ? kDone : kFailed;
}

struct OwnedSearch {
  HWND owner, found;
};

BOOL CALLBACK VisitOwned(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<OwnedSearch*>(param);
  if (IsDialog(hwnd) && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == search->owner) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// A box that the Open dialog itself raises, for example for a missing file.
HWND FindOwnedBy(HWND owner) {
  OwnedSearch search{owner, nullptr};
  EnumWindows(VisitOwned, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int CmdOpenPress(const char* which, DWORD timeoutMs) {
  int id = std::strcmp(which, "ok") == 0 ? IDOK : std::strcmp(which, "cancel") == 0 ? IDCANCEL : 0;
  if (!id) return Usage();
  HWND dialog = FindOpenDialog();
  if (!dialog) return kNotFound;
  HWND button = GetDlgItem(dialog, id);
  if (!button) return kNotFound;
  // Posted, not sent: after Open the main window runs the whole inspection
  // before anything returns.
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  HWND refusal = nullptr;
  const bool ended = WaitFor(
      [&] {
        if (!IsWindow(dialog) || !IsWindowVisible(dialog)) return true;
        refusal = FindOwnedBy(dialog);
        return refusal != nullptr;
      },
      timeoutMs);
  if (!ended) return kNotFound;
  if (!refusal) return WriteOut("outcome=gone\n") ? kDone : kFailed;
  HWND text = GetDlgItem(refusal, kBoxTextId);
  return WriteOut("outcome=refusal\ntext=" + (text ? WindowText(text) : std::string()) + "\n") ? kDone
                                                                                               : kFailed;
}

int CmdOpenRefusalOk(DWORD timeoutMs) {
  HWND dialog = FindOpenDialog();
  if (!dialog) return kNotFound;
  HWND box = WaitFor([&] { return FindOwnedBy(dialog); }, timeoutMs);
  return box ? PressOk(box, timeoutMs) : kNotFound;
}

// One command, its fields already split; `text` is the bytes that followed
// the line, for the commands that take text.
int Run(const std::vector<std::string>& fields, const std::string& text) {
  if (fields.empty()) return Usage();
  const std::string& cmd = fields[0];
  const int n = static_cast<int>(fields.size()) - 1;
  std::vector<const char*> args;
  for (size_t i = 1; i < fields.size(); ++i) args.push_back(fields[i].c_str());
  const char* const* a = args.data();

  if (cmd == "main" || cmd == "pane" || cmd == "pane-equals" || cmd == "pane-top" || cmd == "redraw" ||
      cmd == "settle" || cmd == "post" || cmd == "menu" || cmd == "gone" || cmd == "hold" ||
      cmd == "terminate") {
    if (n < 1) return Usage();
    const char* caption = CaptionOf(a[0]);
    if (!caption) return Usage();
    if (cmd == "main" && n == 2) return CmdMain(caption, ParseNumber(a[1]));
    if (cmd == "pane" && n == 1) return CmdPane(caption);
    if (cmd == "pane-equals" && n == 3) return CmdPaneEquals(caption, ParseNumber(a[1]), text);
    if (cmd == "pane-top" && n == 2) return CmdPaneTop(caption, ParseNumber(a[1]));
    if (cmd == "settle" && n == 2) return CmdSettle(caption, ParseNumber(a[1]));
    if (cmd == "redraw" && n == 1) {
      HWND hwnd = FindMain(caption);
      if (!hwnd) return kNotFound;
      const UINT all = RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN;
      return RedrawWindow(hwnd, nullptr, nullptr, all) ? kDone : kFailed;
    }
    if (cmd == "post" && n == 4) {
      HWND hwnd = FindMain(caption);
      if (!hwnd) return kNotFound;
      return PostMessageA(hwnd, ParseNumber(a[1]), ParseNumber(a[2]), ParseNumber(a[3])) ? kDone
                                                                                          : kFailed;
    }
    if (cmd == "menu" && n == 3) return CmdMenu(caption, a[1], ParseNumber(a[2]));
    if (cmd == "gone" && n == 2) {
      return WaitFor([&] { return !FindMain(caption); }, ParseNumber(a[1])) ? kDone : kNotFound;
    }
    if (cmd == "hold" && n == 1) return CmdHold(caption);
    if (cmd == "terminate" && n == 2) return CmdTerminate(caption, ParseNumber(a[1]));
    return Usage();
  }
  if (cmd == "ping" && n == 0) return kDone;
  if (cmd == "exit-code" && n == 1) return CmdExitCode(ParseNumber(a[0]));
  if (cmd == "msgbox" && n == 1) return CmdMsgbox(ParseNumber(a[0]));
  if (cmd == "msgbox-ok" && n == 1) return CmdMsgboxOk(ParseNumber(a[0]));
  if (cmd == "open" && (n == 1 || n == 2)) return CmdOpen(ParseNumber(a[0]), text);
  if (cmd == "open-set" && n == 1) return CmdOpenSet(text);
  if (cmd == "open-press" && n == 2) return CmdOpenPress(a[0], ParseNumber(a[1]));
  if (cmd == "open-refusal-ok" && n == 1) return CmdOpenRefusalOk(ParseNumber(a[0]));
  if (cmd == "open-gone" && n == 1) {
    return WaitFor([] { return !FindOpenDialog(); }, ParseNumber(a[0])) ? kDone : kNotFound;
  }
  if (cmd == "list" && n == 0) {
    std::string out;
    EnumWindows(ListTopLevel, reinterpret_cast<LPARAM>(&out));
    return WriteOut(out) ? kDone : kFailed;
  }
  return Usage();
}

// The commands whose last field is the size of the text after the line.
bool TakesText(const std::vector<std::string>& fields) {
  const std::string& cmd = fields[0];
  return cmd == "pane-equals" || cmd == "open-set" || (cmd == "open" && fields.size() == 3);
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return kUsage;
  // Text after a command is taken byte for byte, CR LF and all.
  _setmode(_fileno(stdin), _O_BINARY);
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::vector<std::string> fields(1);
    for (char ch : line) {
      if (ch == '\t') fields.emplace_back();
      else fields.back() += ch;
    }
    line.clear();
    if (fields.size() == 1 && fields[0] == "quit") break;
    std::string text;
    if (TakesText(fields)) {
      text.resize(ParseNumber(fields.back().c_str()));
      if (!text.empty() && std::fread(&text[0], 1, text.size(), stdin) != text.size()) return kFailed;
    }
    gAnswer.clear();
    const int code = Run(fields, text);
    if (!SendAnswer(code)) return kFailed;
  }
  if (gHeld) CloseHandle(gHeld);
  return kDone;
}
