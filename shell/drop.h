// Dropped files (export-lister-drop only).
#pragma once

#include <cstdint>

struct DropState {
  // 1 from a drop until the ObtainPath of the inspection it starts: FilePath
  // then already holds the dropped path, and the Open dialog is not shown.
  uint32_t PathIsDropped;
};

extern DropState gDrop;
