// The output pane as the inspection logic sees it. The shell supplies the
// operations; the core never learns how the text is shown.
#pragma once

#include <cstddef>

struct OutputSink {
  void* dialog;  // the window that owns the pane; opaque to the core
  // The pane's text becomes empty.
  void (*Clear)(void* dialog);
  // `text` (NUL-terminated, `length` bytes) and a line break go at the end of
  // the listing.
  void (*AppendLine)(void* dialog, const char* text, size_t length);
  // One of the fixed failure messages.
  void (*ShowFailure)(void* dialog, const char* message);
};
