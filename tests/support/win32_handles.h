// What a Windows process still holds, for tests that check releases. Wine 8's
// GetProcessHandleCount always answers 0, so handles are counted from the
// system's handle table instead, which Wine does keep.
#pragma once

// The number of handles this process has open, or -1 when it cannot be read.
int OwnHandleCount();

// Whether `address` still lies in a mapped view of a file.
bool IsInMappedView(const void* address);
