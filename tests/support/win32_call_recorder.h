// The file calls of this test program, watched: while a CallRecorder is
// recording, every call that the program's own code makes to CreateFileA,
// CreateFileMappingA, GetFileSizeEx, MapViewOfFile, UnmapViewOfFile and
// CloseHandle is written down with its arguments, and the one call chosen to
// fail does so the way the platform reports it. Everything else goes to the
// real functions, so the core's real platform layer runs unchanged.
//
// It works by rewriting the program's own import address table, through
// which every statically linked caller (core/platform_win32.cpp included)
// reaches kernel32, and putting it back when the recorder goes.
#pragma once

#include <string>
#include <vector>

namespace win32_testing {

// The calls, named so that no windows.h macro turns them into others.
enum class Call { None, Open, CreateMapping, GetSize, MapView, UnmapView, Close };

class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // Whether every call above was found in the import table and redirected.
  bool installed() const;
  // Forgets what was recorded and starts anew. `fail` is the call that
  // fails, each time it is made: the creating calls return what the
  // platform returns for a failure without creating anything; the
  // releasing calls do release and then report failure, which the caller
  // may not treat as a reason to stop releasing.
  void Start(Call fail = Call::None);
  void Stop();

  // The calls in order, e.g. "CloseHandle(mapping)". The handles and the
  // view are named for the call that made them: file, mapping, view; any
  // other value is "other".
  const std::vector<std::string>& calls() const;
};

}  // namespace win32_testing
