// Pane fill benchmark, run under Wine on a display by scripts/bench.sh.
//
// Creates the real main dialog of export-lister-drop (its dialog template,
// menu and manifest, and MainDialogProc, which raises the pane's text limit)
// and times, inside this one process, how long a listing takes from its start
// to the pane holding all of it, painted:
//
//   sink     InspectFile with the program's batched pane sink, exactly as
//            File > Open runs it;
//   naive    InspectFile with one EM_REPLACESEL of the text, one of "\r\n"
//            and EM_SETSEL -1,0 per line (the shell's AppendPaneLine), stopped
//            once one run has taken longer than the budget;
//   settext  one WM_SETTEXT of the final text, recorded beforehand: the
//            platform's floor, with no listing work at all.
//
// After each run the pane's text is read back and compared with the recorded
// listing, and its selection with what line-by-line appends leave (the caret
// after the last line, nothing selected).
//
// usage: pane_fill.exe RESULTS RUNS NAIVE_BUDGET_SECONDS DLL...
// RESULTS gets one line per fact:
//   info KEY VALUE...
//   time ROWS VARIANT MILLISECONDS COMPLETE(1/0) LINES_APPENDED
//   check ROWS VARIANT SAME_TEXT(1/0) SAME_SELECTION(1/0) TEXT_BYTES
//   error TEXT...
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build.h"
#include "ids.h"
#include "inspection.h"
#include "main_dialog.h"
#include "pane_sink.h"

namespace {

FILE* gResults = nullptr;
const char* gBenchPath = nullptr;
LARGE_INTEGER gFrequency;

void Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(gResults, format, args);
  va_end(args);
  std::fputc('\n', gResults);
  std::fflush(gResults);
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(gFrequency.QuadPart);
}

bool TakeBenchPath() {
  PutFilePath(gBenchPath, std::strlen(gBenchPath));
  return true;
}

// The listing as the pane must end up holding it.
struct Recording {
  std::string text;
  std::string failure;
  unsigned lines = 0;
};

void RecordClear(void* r) { static_cast<Recording*>(r)->text.clear(); }
void RecordLine(void* r, const char* text, size_t length) {
  Recording* recording = static_cast<Recording*>(r);
  recording->text.append(text, length);
  recording->text.append("\r\n", 2);
  ++recording->lines;
}
void RecordFailure(void* r, const char* message) { static_cast<Recording*>(r)->failure = message; }

// One EM_REPLACESEL per line, under a time budget: past it, the remaining
// lines are dropped and the run counts as stopped.
struct Naive {
  HWND dialog;
  LARGE_INTEGER start;
  double budget;
  unsigned lines;
  bool stopped;
};

void NaiveClear(void* n) { ClearPane(static_cast<Naive*>(n)->dialog); }
void NaiveLine(void* n, const char* text, size_t length) {
  Naive* naive = static_cast<Naive*>(n);
  if (naive->stopped) return;
  AppendPaneLine(naive->dialog, text, length);
  ++naive->lines;
  if (naive->lines % 64 == 0) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (Seconds(naive->start, now) > naive->budget) naive->stopped = true;
  }
}
void NaiveFailure(void* n, const char* message) { ShowFailure(static_cast<Naive*>(n)->dialog, message); }

void Pump() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

enum Variant { kSink, kNaive, kSetText, kVariants };
const char* const kVariantNames[kVariants] = {"sink", "naive", "settext"};

struct Outcome {
  double ms;
  bool complete;
  unsigned lines;
};

Outcome RunOnce(HWND dialog, Variant variant, const Recording& expected, double budget,
                unsigned rows) {
  HWND pane = GetDlgItem(dialog, EDIT_OUTPUT);
  // Every run starts from an empty, painted pane.
  ClearPane(dialog);
  UpdateWindow(pane);
  Pump();

  Outcome outcome{0, true, expected.lines};
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  switch (variant) {
    case kSink: {
      PaneBatch batch;
      OutputSink sink = StartPaneBatch(&batch, dialog);
      InspectFile(sink, &TakeBenchPath);
      FinishPaneBatch(&batch);
      break;
    }
    case kNaive: {
      Naive naive{dialog, start, budget, 0, false};
      OutputSink sink{&naive, &NaiveClear, &NaiveLine, &NaiveFailure};
      InspectFile(sink, &TakeBenchPath);
      outcome.complete = !naive.stopped;
      outcome.lines = naive.lines;
      break;
    }
    default:
      SendMessageA(pane, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(expected.text.c_str()));
      break;
  }
  UpdateWindow(pane);
  QueryPerformanceCounter(&end);
  outcome.ms = Seconds(start, end) * 1000.0;
  Report("time %u %s %.3f %d %u", rows, kVariantNames[variant], outcome.ms, outcome.complete ? 1 : 0,
         outcome.lines);

  // What the pane holds now: all of the listing, or the part a stopped run
  // got to, with the caret after it and nothing selected.
  int length = GetWindowTextLengthA(pane);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int got = GetWindowTextA(pane, &text[0], length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  bool sameText = outcome.complete ? text == expected.text
                                   : expected.text.compare(0, text.size(), text) == 0;
  DWORD selStart = 0, selEnd = 0;
  SendMessageA(pane, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  bool sameSelection = selStart == static_cast<DWORD>(length) && selEnd == static_cast<DWORD>(length);
  if (variant == kSetText) sameSelection = true;  // not a listing; its caret is the platform's
  Report("check %u %s %d %d %u", rows, kVariantNames[variant], sameText ? 1 : 0, sameSelection ? 1 : 0,
         static_cast<unsigned>(text.size()));
  return outcome;
}

const char* WineVersion() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  using Fn = const char*(__cdecl*)();
  Fn fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                : nullptr;
  return fn ? fn() : "none";
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (__argc < 5) return 2;
  gResults = std::fopen(__argv[1], "w");
  if (gResults == nullptr) return 2;
  const int runs = std::atoi(__argv[2]);
  const double budget = std::atof(__argv[3]);
  QueryPerformanceFrequency(&gFrequency);

  HWND dialog = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(DLG_MAIN), nullptr,
                                   &MainDialogProc, 0);
  if (dialog == nullptr) {
    Report("error the main dialog could not be created (%lu)", GetLastError());
    return 1;
  }
  ShowWindow(dialog, SW_SHOW);
  UpdateWindow(dialog);
  Pump();
  Report("info dialog DLG_MAIN of export-lister-drop with MainDialogProc");
  Report("info runs %d", runs);
  Report("info wine %s", WineVersion());

  int status = 0;
  bool naiveStoppedBefore = false;
  for (int f = 4; f < __argc; ++f) {
    gBenchPath = __argv[f];
    Recording expected;
    OutputSink recorder{&expected, &RecordClear, &RecordLine, &RecordFailure};
    InspectFile(recorder, &TakeBenchPath);
    if (!expected.failure.empty()) {
      Report("error %s: %s", gBenchPath, expected.failure.c_str());
      status = 1;
      continue;
    }
    const unsigned rows = expected.lines - 3;  // after the path, the header block, the column header
    Report("info rows %u %s", rows, gBenchPath);
    // The naive way is repeated only while its runs at this size have taken
    // less than the budget in all; once it has been stopped, one more stopped
    // run at each larger size says enough.
    int naiveRuns = naiveStoppedBefore ? 1 : runs;
    double naiveSpent = 0;
    for (int r = 0; r < runs; ++r) {
      for (int k = 0; k < kVariants; ++k) {
        Variant v = static_cast<Variant>((r + k) % kVariants);
        if (v != kNaive) {
          RunOnce(dialog, v, expected, budget, rows);
          continue;
        }
        if (naiveRuns == 0 || naiveSpent > budget * 1000.0) continue;
        --naiveRuns;
        Outcome naive = RunOnce(dialog, v, expected, budget, rows);
        naiveSpent += naive.ms;
        if (!naive.complete) {
          naiveRuns = 0;
          naiveStoppedBefore = true;
        }
      }
    }
  }
  DestroyWindow(dialog);
  std::fclose(gResults);
  return status;
}
