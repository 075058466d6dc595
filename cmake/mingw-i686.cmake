# 32-bit Windows programs and their tests, built with mingw-w64's posix
# thread model (GoogleTest needs std::mutex).
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
