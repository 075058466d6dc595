#include "export_model.h"

#include "export_kind.h"
#include "export_table.h"

ExportModel ModelOf(const ExportTable& t) {
  ExportModel m;
  if (t.image.haveMachine) m.machine = t.image.machine;
  m.haveDirectory = t.haveDirectory;
  if (t.haveDirectory) m.module = t.String(t.moduleAt, t.moduleLength);
  m.exports.reserve(t.exports.size());
  for (const RecordedExport& e : t.exports) {
    ModelExport x;
    x.ordinal = e.ordinal;
    x.rva = e.rva;
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const auto& name = t.names[e.firstName + i];
      x.names.push_back(t.String(name.first, name.second));
    }
    if (e.forwarded) x.forwarder = t.String(e.forwarderAt, e.forwarderLength);
    // An RVA in no section says nothing of what it is: not marked, and of
    // no known kind for --diff.
    x.data = KindOf(e.forwarded, e.sectionCharacteristics) == ExportKind::kData;
    x.kindKnown = e.forwarded || e.sectionCharacteristics != 0;
    m.exports.push_back(std::move(x));
  }
  m.viewsKnown = true;
  if (t.ec) m.ecView.push_back(ModelOf(*t.ec));
  return m;
}
