// --diff of ARM64X images, view by view: the native views as any two tables
// are compared, and the EC views (what x64 and ARM64EC callers link to) the
// same way, an image without one counting as one whose EC view exports
// nothing. An export removed from either view breaks its callers. Where a
// side cannot tell (a .def holds one view), the EC views are not compared;
// a .def that says it holds an EC view is compared with the other's EC view.
#pragma once

#include <optional>
#include <string>

#include "export_diff.h"
#include "export_model.h"

struct ViewDiff {
  ExportDiff native;
  std::optional<ExportDiff> ec;  // both sides say whether they have an EC view, and one has
  bool ecBefore = false, ecAfter = false;

  bool Breaks() const { return native.Breaks() || (ec && ec->Breaks()); }
};

ViewDiff DiffViews(const DiffSide& before, const DiffSide& after, bool ignoreOrdinals);
inline ViewDiff DiffViews(const ExportModel& before, const ExportModel& after, bool ignoreOrdinals) {
  return DiffViews(DiffSide(before), DiffSide(after), ignoreOrdinals);
}

// The native view's lines as AppendDiffText writes them, then the EC view's,
// each line starting "EC view: ", with a line when an image gained or lost
// its EC view.
void AppendViewDiffText(std::string* out, const ViewDiff& diff, bool demangle);
// AppendDiffJson's object with "breaks" for both views and, when the EC
// views were compared, "ec_view": the same fields for them.
void AppendViewDiffJson(std::string* out, const char* oldPath, const char* newPath, const ViewDiff& diff,
                        bool demangle);
