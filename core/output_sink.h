// The output pane as the inspection logic sees it. The shell supplies the
// operations; the core never learns how the text is shown.
#pragma once

#include <cstddef>
#include <cstdint>

struct OutputSink {
  void* dialog;  // the window that owns the pane; opaque to the core
  // The pane's text becomes empty.
  void (*Clear)(void* dialog);
  // `text` (NUL-terminated, `length` bytes) and a line break go at the end of
  // the listing.
  void (*AppendLine)(void* dialog, const char* text, size_t length);
  // One of the fixed failure messages.
  void (*ShowFailure)(void* dialog, const char* message);
  // Optional: a row of the listing, the line FormatRow makes of these fields
  // and a line break, written by the sink itself with no line in between.
  // False when it takes no row this way (this one or any); the row then
  // comes to AppendLine as its line.
  bool (*AppendRow)(void* dialog, uint32_t functionRva, uint32_t ordinal, const char* name,
                    size_t length) = nullptr;
};
