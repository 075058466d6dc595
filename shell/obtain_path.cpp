#include "obtain_path.h"

#include <cstddef>

#include "build.h"
#include "inspection.h"

ShellState gShell;

const char kOpenFilter[] =
    "Executable Files (*.exe, *.dll)\0*.exe;*.dll\0"
    "All Files\0*.*\0";  // the literal's own NUL ends the list
const size_t kOpenFilterSize = sizeof(kOpenFilter);

// The record up to lpTemplateName, the size every Open dialog knows; the
// fields that later versions appended stay unused. Its pointers make it 76
// bytes on x86 and 136 on x64.
constexpr DWORD kOpenParamsSize = sizeof(void*) == 8 ? 136 : 76;
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == kOpenParamsSize,
              "OPENFILENAMEA up to lpTemplateName");

bool ObtainPath() {
  if (TakeDroppedPath()) return true;
  OPENFILENAMEA& params = gShell.OpenParams;
  params.lStructSize = kOpenParamsSize;
  params.lpstrFilter = kOpenFilter;
  params.lpstrFile = gInspection.FilePath;
  params.nMaxFile = kFilePathSize;
  params.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_LONGNAMES;
  return GetOpenFileNameA(&params) == TRUE;
}
