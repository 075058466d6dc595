#include "view_diff.h"

#include <cstring>

ViewDiff DiffViews(const DiffSide& before, const DiffSide& after, bool ignoreOrdinals) {
  ViewDiff d;
  // A .def of an EC view stands for that view alone: it is compared with
  // what x64 code links to on the other side, or with the other side where
  // that says nothing of views (another .def).
  if (before.EcViewOnly() != after.EcViewOnly()) {
    const DiffSide& other = before.EcViewOnly() ? after : before;
    const DiffSide none;
    // What x64 callers link to: an ARM64X image's EC view, an x64 image's table.
    const std::optional<uint32_t> machine = other.Machine();
    const bool x64 = machine && *machine == 0x8664;
    const DiffSide otherEc =
        !other.ViewsKnown() || (!other.HasEc() && x64) ? other : !other.HasEc() ? none : other.Ec();
    d.native = before.EcViewOnly() ? DiffSides(before, otherEc, ignoreOrdinals) : DiffSides(otherEc, after, ignoreOrdinals);
    return d;
  }
  d.native = DiffSides(before, after, ignoreOrdinals);
  if (!before.ViewsKnown() || !after.ViewsKnown()) return d;
  d.ecBefore = before.HasEc();
  d.ecAfter = after.HasEc();
  if (!d.ecBefore && !d.ecAfter) return d;
  const DiffSide none;
  d.ec = DiffSides(d.ecBefore ? before.Ec() : none, d.ecAfter ? after.Ec() : none, ignoreOrdinals);
  return d;
}

namespace {

constexpr char kEcPrefix[] = "EC view: ";
constexpr char kBreakMark[] = "! ";

}  // namespace

void AppendViewDiffText(std::string* out, const ViewDiff& d, bool demangle) {
  if (!d.ec) {
    AppendDiffText(out, d.native, demangle);
    return;
  }
  AppendDiffLines(out, d.native, demangle);
  if (d.ecBefore != d.ecAfter) {
    out->append(kEcPrefix);
    out->append(d.ecBefore ? "gone: the new image is not ARM64X\n" : "new: the new image is ARM64X\n");
  }
  std::string lines;
  AppendDiffLines(&lines, *d.ec, demangle);
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    end = end == std::string::npos ? lines.size() : end + 1;
    // A line that breaks still starts with its mark, for grep '^! '.
    const bool breaks = lines.compare(at, sizeof kBreakMark - 1, kBreakMark) == 0;
    if (breaks) {
      out->append(kBreakMark);
      at += sizeof kBreakMark - 1;
    }
    out->append(kEcPrefix);
    out->append(lines, at, end - at);
    at = end;
  }
  // One last line, as for any two tables: the changes of both views.
  AppendDiffSummary(out, d.native.Changes() + d.ec->Changes(), d.native.Breaking() + d.ec->Breaking());
}

void AppendViewDiffJson(std::string* out, const char* oldPath, const char* newPath, const ViewDiff& d,
                        bool demangle) {
  if (!d.ec) {
    AppendDiffJson(out, oldPath, newPath, d.native, demangle);
    return;
  }
  // The record's "breaks", "changes" and "breaking" count both views; the
  // EC view's object has its own.
  std::string native;
  AppendDiffJson(&native, oldPath, newPath, d.native, demangle, &*d.ec);
  std::string ec;
  AppendDiffJson(&ec, oldPath, newPath, *d.ec, demangle);
  // {"old":...,"new":...,"ignore_ordinals":..., then the EC view's fields;
  // strings in the object are escaped, so the first ,"breaks": is the field.
  const char kBreaks[] = ",\"breaks\":";
  size_t fields = ec.find(kBreaks);
  native.resize(native.size() - 2);  // "}\n"
  out->append(native);
  out->append(",\"ec_view\":{\"old_has_one\":");
  out->append(d.ecBefore ? "true" : "false");
  out->append(",\"new_has_one\":");
  out->append(d.ecAfter ? "true" : "false");
  out->append(ec, fields, ec.size() - fields - 2);
  out->append("}}\n");
}
