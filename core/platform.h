// The few services of the platform that InspectFile needs. One file per
// platform implements them: Win32 for the programs, POSIX for host builds.
#pragma once

#include "inspection.h"

bool OpenForReading(const char* path, PlatformHandle* file);
bool CreateReadOnlyMapping(PlatformHandle file, PlatformHandle* mapping);
// Maps the whole file and reports where and how long the view is.
bool MapWholeView(PlatformHandle file, PlatformHandle mapping, View* view);
void UnmapView(const View& view);
void CloseHandleOf(PlatformHandle handle);

// Runs CheckSignatures with a fault guard around it: whatever is raised while
// it runs ends the check with gInspection.IsValidPe at 0.
void GuardedSignatureCheck();

// Runs `examine(context)` under a guard for the reads of the current view
// (gInspection.ViewBase and ViewSize): when one of them faults because the
// file lost pages under the mapping (see view_fault.h), `examine` ends there
// and the result is false. Any other fault is left to whoever handled it
// before. The resume skips the frames of `examine` without running their
// destructors, so whatever they allocate must be owned by the caller, and no
// C++ exception may leave `examine`.
bool GuardedViewReads(void (*examine)(void* context), void* context);

// Copies bytes of the current view to `out`, inside GuardedViewReads. A
// file being read (below) has the pages not read yet read straight into
// `out`, so that a file copied whole is held once, not in the buffer too.
bool CopyViewBytes(const View& view, uint64_t offset, uint64_t length, uint8_t* out);

#if !defined(_WIN32)
// For a process that inspects many files (list-exports on Linux): each file
// is read into a buffer as the reads of its view ask for its pages, instead
// of being mapped; every outcome stays that of the mapping, a file that
// shrinks while it is read included.
void ReadFilesInsteadOfMapping(bool read);
// Whether the file being read has become shorter than its view, asked after
// standard output waited: the pages it lost end the listing at their next read.
void RecheckReadFile();
// The fault handlers, once installed, stay for the rest of the process
// instead of going after each inspection (until it is asked again with false).
void KeepFaultHandlersInstalled(bool keep);
#endif
