// Choosing the file: the Open dialog, or a path a drop has already stored.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <cstddef>

// The shell's part of the program's one record. The core keeps FilePath and
// the handles but cannot hold an OPENFILENAMEA: it never includes windows.h.
struct ShellState {
  // Zero at start. Only five fields are written before each display; the
  // rest keep what the Open dialog last left in them (notably nFilterIndex).
  OPENFILENAMEA OpenParams;
};

extern ShellState gShell;

// The Open dialog's filter: description and pattern pairs, ended by an extra
// NUL. kOpenFilterSize counts every byte, the final NULs included.
extern const char kOpenFilter[];
extern const size_t kOpenFilterSize;

// Puts the path to inspect into FilePath; false when there is none (the user
// cancelled the Open dialog).
bool ObtainPath();
