# The 32-bit programs as released, built with mingw-w64's win32 thread model:
# they start no threads, and the posix model would link winpthreads (its
# imports, a TLS callback and a licence notice owed) into each of them.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
