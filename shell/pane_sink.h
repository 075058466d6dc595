// The output pane (edit control 1000 of the main dialog) as an OutputSink.
//
// Line by line, every AppendLine is three messages to the edit control:
// EM_REPLACESEL of the text, EM_REPLACESEL of "\r\n", EM_SETSEL -1,0. Each
// EM_REPLACESEL costs time in proportion to the text already in the control,
// so a listing of many rows costs the square of its rows (under Wine 8,
// 20,000 rows took 45 s). The batched sink gathers the lines instead and hands
// them over in one EM_REPLACESEL (or a few large chunks) followed by one
// EM_SETSEL -1,0, which leaves exactly the text, caret and selection that the
// three messages per line would have left: every insertion lands at the caret
// the previous one left, and nothing runs in between to move it.
#pragma once

#include <windows.h>

#include <cstddef>

#include "output_sink.h"
#include "utf8_repair.h"

// Where the process's code page is UTF-8 (the manifest asks for it), the pane
// is handed each line under the rule of utf8_repair.h; where it is another,
// the bytes go as they are.
bool PaneTextIsUtf8();  // GetACP() == CP_UTF8

// The two pane operations, one line at a time.
void ClearPane(HWND dialog);
void AppendPaneLine(HWND dialog, const char* text, size_t length);

// An OutputSink over `dialog` that writes each line at once (the three
// messages per line) and shows failures the way this program does.
OutputSink LineByLinePaneSink(HWND dialog);

// The lines gathered for one inspection. Held text reaches the pane before
// every Clear and ShowFailure, at every chunk boundary, and at the end.
struct PaneBatch {
  HWND dialog;
  char* text;       // held lines, each ending in CR LF; NUL-terminated when sent
  size_t length;    // bytes held
  size_t capacity;  // bytes allocated
  size_t chunkLimit;  // held text is sent before it would grow beyond this
  // Grows the buffer; behaves like realloc (null leaves the block as it was)
  // and the block is released with free. Tests make it fail on purpose.
  void* (*reallocate)(void* block, size_t size);
  bool repairUtf8;  // the rule above applies: PaneTextIsUtf8() when started
};

// Under Wine 8 a chunk costs little beyond its own text (1.6 MB sent in 100
// chunks took 20% longer than in one), so chunks keep the buffer small at
// almost no cost while still sending a listing in a handful of calls.
constexpr size_t kPaneChunkLimit = size_t{4} << 20;

// Starts an empty batch for `dialog` and returns the sink that fills it.
// Where memory to gather lines is short, the sink sends what it holds and
// goes on line by line: the pane ends the same either way.
OutputSink StartPaneBatch(PaneBatch* batch, HWND dialog);

// Sends what is held to the pane.
void FlushPaneBatch(PaneBatch* batch);

// Sends what is held and releases the buffer. The shell calls it when
// InspectFile returns.
void FinishPaneBatch(PaneBatch* batch);
