// What a Windows process still holds, for tests that check releases. Wine 8's
// GetProcessHandleCount always answers 0, so handles are counted from the
// system's handle table instead, which Wine does keep.
#pragma once

#include <cstddef>

// The number of handles this process has open, or -1 when it cannot be read.
int OwnHandleCount();

// Whether `address` still lies in a mapped view of a file.
bool IsInMappedView(const void* address);

// From a walk of the address space, since Wine 8 answers 0 for PrivateUsage:
// the mapped views of files, and the committed private memory in bytes.
struct AddressSpaceFigures {
  int mappedViews = 0;
  size_t committedPrivate = 0;
};
AddressSpaceFigures WalkAddressSpace();

// Bytes of the C runtime's heap in blocks that are in use.
size_t CrtHeapInUse();

// The head of this thread's exception chain (fs:[0]), or null where the
// platform has none (x64 handles exceptions from tables).
void* ExceptionChainHead();
