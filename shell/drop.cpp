// export-lister-drop takes a file dropped onto its window (the template gives
// the window WS_EX_ACCEPTFILES) and inspects the first one.
#include "drop.h"

#include "build.h"
#include "inspection.h"
#include "main_dialog.h"

DropState gDrop;

bool TakeDroppedPath() {
  if (gDrop.PathIsDropped != 1) return false;
  gDrop.PathIsDropped = 0;
  return true;
}

INT_PTR OnDropFiles(HWND dialog, HDROP drop) {
  // A drop while an inspection runs (onto the window during the Open
  // dialog's own message loop) would overwrite the path that inspection is
  // about to use; it is released and ignored.
  if (gInspection.InProgress) {
    DragFinish(drop);
    return TRUE;
  }
  gDrop.PathIsDropped = 1;
  DragQueryFileA(drop, 0, gInspection.FilePath, kFilePathSize);
  DragFinish(drop);
  InspectIntoPane(dialog);
  return TRUE;
}
