// Probe: looks at the running programs from outside, the way a user's eyes and
// hands would, for the end-to-end harness. One probe runs for a whole case: it
// reads one command a line from standard input (fields separated by tabs) and
// answers each in a file of its own, OUTDIR\N for the Nth command, written
// whole and then renamed into place, since Wine's background processes may
// keep a pipe on standard output open. An answer is the command's exit code on
// the first line ("code=N"), then its findings: raw bytes for the pane,
// "key=value" lines otherwise. Waits happen here, against a deadline given
// with the command, so no look at a program costs a process start.
//
//   probe OUTDIR
//
// Commands:
//   main KIND TIMEOUT_MS            wait for the main window; caption, styles, pid
//   pane KIND                       the pane's text, byte for byte (in UTF-8)
//   pane-equals KIND FILE TIMEOUT_MS
//                                   wait until the pane holds FILE's bytes; the pane's text
//   idle KIND TIMEOUT_MS            wait until the main window answers a sent message
//   post KIND MSG WPARAM LPARAM     post a message to the main window
//   gone KIND TIMEOUT_MS            wait until the main window is gone
//   hold KIND                       hold the main window's process, for exit-code
//   exit-code TIMEOUT_MS            wait for the held process to end; its exit code
//   terminate KIND TIMEOUT_MS       end the main window's process (cleanup after a failure)
//   msgbox TIMEOUT_MS               wait for the "Quillmere" box; its text and icon
//   msgbox-ok TIMEOUT_MS            press OK on it and wait until it is gone
//   open TIMEOUT_MS                 wait for the Open dialog; its fields
//   open-set TEXT                   put TEXT into its file-name field
//   open-set-hex HEX                the same with the UTF-8 bytes that HEX spells, for
//                                   characters a command line may not carry
//   open-press ok|cancel TIMEOUT_MS press Open or Cancel; wait until the dialog is gone
//   open-refusal TIMEOUT_MS         wait for the Open dialog's own warning box; its text;
//                                   dismiss it (the Open dialog stays)
//   open-gone TIMEOUT_MS            wait until no Open dialog is shown
//   list                            every visible top-level window: class, owner, caption, text
//   count TITLE                     how many top-level dialogs carry TITLE
//   quit                            end the probe (so does the end of standard input)
//
// Texts read from windows are written in UTF-8, read in wide form whatever
// this probe's code page. KIND is "drop" or "plain". Exit codes are fixed: 0 done, 1 usage, 2 timed
// out or not found, 3 a platform call failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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
const DWORD kPollMs = 50;

// What the command being run has found so far; sent with its exit code.
std::string gAnswer;

bool WriteOut(const std::string& bytes) {
  gAnswer = bytes;
  return true;
}

// The answer file appears whole or not at all: written beside it, then renamed.
bool SendAnswer(const std::string& folder, unsigned long number, int code) {
  const std::string path = folder + "\\" + std::to_string(number);
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return false;
  const std::string text = "code=" + std::to_string(code) + "\n" + gAnswer;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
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
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
    return std::string();
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, 5000, &copied))
    return std::string();
  return Utf8(buffer.data(), copied);
}

// "d0b1..." to the bytes it spells; empty on anything else.
std::string FromHex(const char* hex) {
  std::string bytes;
  const size_t length = std::strlen(hex);
  if (length % 2 != 0) return std::string();
  for (size_t i = 0; i < length; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    if (end != pair + 2) return std::string();
    bytes += static_cast<char>(value);
  }
  return bytes;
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

struct DialogSearch {
  const char* title;  // match by caption, or
  int childId;        // by a child control with this id
  HWND found;
  int count;
};

BOOL CALLBACK VisitTopLevel(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  char cls[32] = {};
  GetClassNameA(hwnd, cls, sizeof cls);
  if (std::strcmp(cls, kDialogClass) != 0 || !IsWindowVisible(hwnd)) return TRUE;
  bool match = false;
  if (search->title) {
    char text[256] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    match = std::strcmp(text, search->title) == 0;
  } else {
    match = GetDlgItem(hwnd, search->childId) != nullptr;
  }
  if (match) {
    if (!search->found) search->found = hwnd;
    ++search->count;
  }
  return TRUE;
}

DialogSearch Search(const char* title, int childId) {
  DialogSearch search{title, childId, nullptr, 0};
  EnumWindows(VisitTopLevel, reinterpret_cast<LPARAM>(&search));
  return search;
}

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

HWND FindBox() { return Search(kBoxTitle, 0).found; }
HWND FindOpenDialog() { return Search(nullptr, kFileNameCombo).found; }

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
  return WriteOut(out) ? kDone : kFailed;
}

int CmdPane(const char* caption) {
  HWND hwnd = FindMain(caption);
  if (!hwnd) return kNotFound;
  HWND pane = GetDlgItem(hwnd, kPaneId);
  if (!pane) return kNotFound;
  if (!Idle(hwnd, 10000)) return kNotFound;
  return WriteOut(WindowText(pane)) ? kDone : kFailed;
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

// Waits until the pane holds exactly the bytes of the file; answers with the
// pane's text as last read, so a mismatch can be shown.
int CmdPaneEquals(const char* caption, const char* wantPath, DWORD timeoutMs) {
  FILE* f = std::fopen(wantPath, "rb");
  if (!f) return kFailed;
  std::string want;
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) want.append(chunk, got);
  std::fclose(f);
  std::string last;
  const bool equal = WaitFor(
      [&] {
        HWND hwnd = FindMain(caption);
        HWND pane = hwnd ? GetDlgItem(hwnd, kPaneId) : nullptr;
        if (!pane || !Idle(hwnd, 10000)) return false;
        last = WindowText(pane);
        return last == want;
      },
      timeoutMs);
  WriteOut(last);
  return equal ? kDone : kNotFound;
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
  out += "count=" + std::to_string(Search(kBoxTitle, 0).count) + "\n";
  return WriteOut(out) ? kDone : kFailed;
}

int CmdMsgboxOk(DWORD timeoutMs) {
  HWND box = WaitFor(FindBox, timeoutMs);
  if (!box) return kNotFound;
  HWND ok = GetDlgItem(box, IDOK);
  if (!ok) return kNotFound;
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  return WaitGone(box, timeoutMs) ? kDone : kNotFound;
}

int CmdOpen(DWORD timeoutMs) {
  HWND dialog = WaitFor(FindOpenDialog, timeoutMs);
  if (!dialog) return kNotFound;
  if (!Idle(dialog, timeoutMs)) return kNotFound;
  char title[256] = {};
  GetWindowTextA(dialog, title, sizeof title);
  HWND readOnly = GetDlgItem(dialog, kReadOnlyCheck);
  HWND owner = GetWindow(dialog, GW_OWNER);
  std::string out;
  out += std::string("title=") + title + "\n";
  out += "file=" + WindowText(GetDlgItem(dialog, kFileNameCombo)) + "\n";
  HWND filter = GetDlgItem(dialog, kFilterCombo);
  out += "filter=" + WindowText(filter) + "\n";
  std::string filters;
  LRESULT count = SendMessageA(filter, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    // Wide: Wine gives another process's ANSI CB_GETLBTEXT only the first
    // character of a Unicode combo box's item.
    wchar_t wide[256] = {};
    if (SendMessageW(filter, CB_GETLBTEXTLEN, i, 0) < 255) {
      SendMessageW(filter, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wide));
    }
    filters += (i ? "|" : "") + Utf8(wide, std::wcslen(wide));
  }
  out += "filters=" + filters + "\n";
  out += std::string("readonly_visible=") + (readOnly && IsWindowVisible(readOnly) ? "yes" : "no") + "\n";
  out += std::string("owner=") + (owner ? "yes" : "no") + "\n";
  return WriteOut(out) ? kDone : kFailed;
}

// Sets the file-name field in wide form, so any character arrives as it is.
int CmdOpenSet(const std::string& utf8) {
  HWND dialog = FindOpenDialog();
  if (!dialog) return kNotFound;
  HWND combo = GetDlgItem(dialog, kFileNameCombo);
  const std::wstring text = Wide(utf8);
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                           5000, &result))
    return kFailed;
  return WriteOut("file=" + WindowText(combo) + "\n") ? kDone : kFailed;
}

BOOL CALLBACK VisitOwned(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  char cls[32] = {};
  GetClassNameA(hwnd, cls, sizeof cls);
  if (std::strcmp(cls, kDialogClass) == 0 && IsWindowVisible(hwnd) &&
      GetWindow(hwnd, GW_OWNER) == search->found) {
    search->childId = 1;
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// A box that the Open dialog itself raises, for example for a missing file.
HWND FindOwnedBy(HWND owner) {
  DialogSearch search{nullptr, 0, owner, 0};
  EnumWindows(VisitOwned, reinterpret_cast<LPARAM>(&search));
  return search.childId ? search.found : nullptr;
}

int CmdOpenRefusal(DWORD timeoutMs) {
  HWND dialog = FindOpenDialog();
  if (!dialog) return kNotFound;
  HWND box = WaitFor([&] { return FindOwnedBy(dialog); }, timeoutMs);
  if (!box) return kNotFound;
  HWND text = GetDlgItem(box, kBoxTextId);
  std::string out = "text=" + (text ? WindowText(text) : std::string()) + "\n";
  HWND ok = GetDlgItem(box, IDOK);
  if (!ok) return kNotFound;
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  if (!WaitGone(box, timeoutMs)) return kNotFound;
  out += std::string("open_dialog_stays=") + (IsWindowVisible(dialog) ? "yes" : "no") + "\n";
  return WriteOut(out) ? kDone : kFailed;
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
  return WaitGone(dialog, timeoutMs) ? kDone : kNotFound;
}

// One command, its fields already split.
int Run(const std::vector<std::string>& fields) {
  if (fields.empty()) return Usage();
  const std::string& cmd = fields[0];
  const int n = static_cast<int>(fields.size()) - 1;
  std::vector<const char*> args;
  for (size_t i = 1; i < fields.size(); ++i) args.push_back(fields[i].c_str());
  const char* const* a = args.data();

  if (cmd == "main" || cmd == "pane" || cmd == "pane-equals" || cmd == "idle" || cmd == "post" ||
      cmd == "gone" || cmd == "hold" || cmd == "terminate") {
    if (n < 1) return Usage();
    const char* caption = CaptionOf(a[0]);
    if (!caption) return Usage();
    if (cmd == "main" && n == 2) return CmdMain(caption, ParseNumber(a[1]));
    if (cmd == "pane" && n == 1) return CmdPane(caption);
    if (cmd == "pane-equals" && n == 3) return CmdPaneEquals(caption, a[1], ParseNumber(a[2]));
    if (cmd == "idle" && n == 2) {
      HWND hwnd = FindMain(caption);
      return hwnd && Idle(hwnd, ParseNumber(a[1])) ? kDone : kNotFound;
    }
    if (cmd == "post" && n == 4) {
      HWND hwnd = FindMain(caption);
      if (!hwnd) return kNotFound;
      return PostMessageA(hwnd, ParseNumber(a[1]), ParseNumber(a[2]), ParseNumber(a[3])) ? kDone
                                                                                          : kFailed;
    }
    if (cmd == "gone" && n == 2) {
      return WaitFor([&] { return !FindMain(caption); }, ParseNumber(a[1])) ? kDone : kNotFound;
    }
    if (cmd == "hold" && n == 1) return CmdHold(caption);
    if (cmd == "terminate" && n == 2) {
      HWND hwnd = FindMain(caption);
      if (!hwnd) return kNotFound;
      DWORD pid = 0;
      GetWindowThreadProcessId(hwnd, &pid);
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      if (!process) return kFailed;
      bool ended = TerminateProcess(process, 1) &&
                   WaitForSingleObject(process, ParseNumber(a[1])) == WAIT_OBJECT_0;
      CloseHandle(process);
      return ended ? kDone : kFailed;
    }
    return Usage();
  }
  if (cmd == "exit-code" && n == 1) return CmdExitCode(ParseNumber(a[0]));
  if (cmd == "msgbox" && n == 1) return CmdMsgbox(ParseNumber(a[0]));
  if (cmd == "msgbox-ok" && n == 1) return CmdMsgboxOk(ParseNumber(a[0]));
  if (cmd == "open" && n == 1) return CmdOpen(ParseNumber(a[0]));
  if (cmd == "open-set" && n == 1) return CmdOpenSet(a[0]);
  if (cmd == "open-set-hex" && n == 1) {
    const std::string text = FromHex(a[0]);
    return text.empty() ? Usage() : CmdOpenSet(text);
  }
  if (cmd == "open-press" && n == 2) return CmdOpenPress(a[0], ParseNumber(a[1]));
  if (cmd == "open-refusal" && n == 1) return CmdOpenRefusal(ParseNumber(a[0]));
  if (cmd == "open-gone" && n == 1) {
    return WaitFor([] { return !FindOpenDialog(); }, ParseNumber(a[0])) ? kDone : kNotFound;
  }
  if (cmd == "list" && n == 0) {
    std::string out;
    EnumWindows(ListTopLevel, reinterpret_cast<LPARAM>(&out));
    return WriteOut(out) ? kDone : kFailed;
  }
  if (cmd == "count" && n == 1) {
    return WriteOut("count=" + std::to_string(Search(a[0], 0).count) + "\n") ? kDone : kFailed;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return kUsage;
  const std::string folder = argv[1];
  std::string line;
  unsigned long number = 0;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields(1);
    for (char ch : line) {
      if (ch == '\t') fields.emplace_back();
      else fields.back() += ch;
    }
    line.clear();
    if (fields.size() == 1 && fields[0] == "quit") break;
    gAnswer.clear();
    const int code = Run(fields);
    if (!SendAnswer(folder, ++number, code)) return kFailed;
  }
  if (gHeld) CloseHandle(gHeld);
  return kDone;
}
