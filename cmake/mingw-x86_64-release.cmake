# The 64-bit programs as released, built with mingw-w64's win32 thread model:
# they start no threads, and the posix model would link winpthreads (its
# imports, a TLS callback and a licence notice owed) into each of them.
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
