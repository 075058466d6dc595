/*
 * Compares two export tables and writes the differences as text or JSON. Either table may be a
 * parsed model or a recorded walk, and DiffSide hides which. DiffSides first walks both sides'
 * names in sorted order side by side, then their ordinals for exports that had no name, and fills
 * an ExportDiff whose strings are copies. The writers below only read that result and never go
 * back to the tables. The name walk and the lookups in SideIndex rest on one byte order, that of
 * CompareNames, so sorting and searching must keep using the same comparison.
 */
#include "export_diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "demangle.h"
#include "export_kind.h"
#include "export_table.h"
#include "json_text.h"
#include "name_order.h"

// A side with neither a model nor a table counts as empty. The accessors that take an export index
// rely on this: with no model they use the table unchecked, so the index must be below Count().
size_t DiffSide::Count() const {
  return model_ != nullptr ? model_->exports.size() : table_ != nullptr ? table_->exports.size() : 0;
}

uint32_t DiffSide::Ordinal(size_t i) const {
  return model_ != nullptr ? model_->exports[i].ordinal : table_->exports[i].ordinal;
}

bool DiffSide::OrdinalKnown(size_t i) const { return model_ != nullptr ? model_->exports[i].ordinalKnown : true; }

uint32_t DiffSide::NameCount(size_t i) const {
  return model_ != nullptr ? static_cast<uint32_t>(model_->exports[i].names.size()) : table_->exports[i].nameCount;
}

// The view points into the model's string or the table's pool, so it holds only while that storage
// lives and is not changed. In a table, an export's names lie together in the names array,
// starting at firstName.
std::string_view DiffSide::Name(size_t i, uint32_t k) const {
  if (model_ != nullptr) return model_->exports[i].names[k];
  const auto& at = table_->names[table_->exports[i].firstName + k];
  return std::string_view(table_->pool.data() + at.first, at.second);
}

// Rows are usable only when there is exactly one for each recorded name, since Row() indexes
// nameRows with a position in names. Call Row() only after this returned true.
bool DiffSide::RowsKnown() const {
  return table_ != nullptr && table_->keepRows && table_->nameRows.size() == table_->names.size();
}

uint32_t DiffSide::Row(size_t i, uint32_t k) const { return table_->nameRows[table_->exports[i].firstName + k]; }

bool DiffSide::Forwarded(size_t i) const {
  return model_ != nullptr ? model_->exports[i].forwarder.has_value() : table_->exports[i].forwarded;
}

// Call only when Forwarded(i) is true: the model branch dereferences the optional without a check.
std::string_view DiffSide::Forwarder(size_t i) const {
  if (model_ != nullptr) return *model_->exports[i].forwarder;
  const RecordedExport& e = table_->exports[i];
  return std::string_view(table_->pool.data() + e.forwarderAt, e.forwarderLength);
}

// As ModelOf has them: an RVA in no section says nothing of what it is.
bool DiffSide::KindKnown(size_t i) const {
  if (model_ != nullptr) return model_->exports[i].kindKnown;
  const RecordedExport& e = table_->exports[i];
  // A forwarder needs no section to be known for what it is, so zero characteristics leave the
  // kind open only for an export that is not forwarded.
  return e.forwarded || e.sectionCharacteristics != 0;
}

bool DiffSide::Data(size_t i) const {
  if (model_ != nullptr) return model_->exports[i].data;
  const RecordedExport& e = table_->exports[i];
  return KindOf(e.forwarded, e.sectionCharacteristics) == ExportKind::kData;
}

std::optional<uint32_t> DiffSide::Machine() const {
  if (model_ != nullptr) return model_->machine;
  if (table_ != nullptr && table_->image.haveMachine) return table_->image.machine;
  return std::nullopt;
}

std::optional<std::string_view> DiffSide::Module() const {
  if (model_ != nullptr) {
    if (!model_->module) return std::nullopt;
    return std::string_view(*model_->module);
  }
  // A table read back from a record says itself whether it knows the module name; one from a walk
  // knows it exactly when the image had an export directory. The name can then still be empty,
  // which is not the same as unknown.
  if (table_ != nullptr && (table_->fromRecord ? table_->moduleKnown : table_->haveDirectory)) {
    return std::string_view(table_->pool.data() + table_->moduleAt, table_->moduleLength);
  }
  return std::nullopt;
}

bool DiffSide::ViewsKnown() const {
  // A table that was walked knows its views; one from a record knows them only if the record says
  // so. A side with nothing behind it answers false.
  return model_ != nullptr ? model_->viewsKnown : table_ != nullptr && (!table_->fromRecord || table_->viewsKnown);
}

bool DiffSide::EcViewOnly() const { return model_ != nullptr && model_->ecViewOnly; }

bool DiffSide::HasEc() const {
  return model_ != nullptr ? !model_->ecView.empty() : table_ != nullptr && table_->ec != nullptr;
}

// Call only after HasEc(): otherwise this indexes an empty vector or dereferences a null pointer.
DiffSide DiffSide::Ec() const { return model_ != nullptr ? DiffSide(model_->ecView[0]) : DiffSide(*table_->ec); }

namespace {

using NameAt = SideIndex::NameAt;

int Compare(std::string_view a, std::string_view b) { return CompareNames(a.data(), a.size(), b.data(), b.size()); }

// A PE file's names (in ordinal order) put in the order of its name array,
// each row in its place; as they were when the rows are not each a name's
// own, or too sparse for a place each.
std::vector<NameAt> InArrayOrder(const DiffSide& side, std::vector<NameAt> names) {
  // The counter n numbers the names in the same nested order in which SortedNames collected them,
  // so names must arrive here unsorted and with nothing dropped.
  uint32_t last = 0;
  for (size_t i = 0, n = 0; i < side.Count(); ++i) {
    for (uint32_t k = 0; k < side.NameCount(i); ++k, ++n) last = std::max(last, side.Row(i, k));
  }
  // Limits the place table to about twice the number of names. With 3 names, a largest row of 7
  // passes (7 / 2 is 3) and makes 8 places, while 8 gives 4 and leaves the order alone. The caller
  // sorts afterwards if needed, so giving up here costs time, not correctness.
  if (names.empty() || last / 2 > names.size()) return names;
  constexpr uint32_t kEmpty = UINT32_MAX;
  // The row is widened before the 1 is added, so the sum is not computed in 32 bits.
  std::vector<uint32_t> place(size_t{last} + 1, kEmpty);
  size_t n = 0;
  for (size_t i = 0; i < side.Count(); ++i) {
    for (uint32_t k = 0; k < side.NameCount(i); ++k, ++n) {
      uint32_t& slot = place[side.Row(i, k)];
      // Two names that claim one row cannot both be placed, and overwriting the slot would lose a
      // name.
      if (slot != kEmpty) return names;
      slot = static_cast<uint32_t>(n);
    }
  }
  std::vector<NameAt> inOrder;
  inOrder.reserve(names.size());
  for (uint32_t at : place) {
    // Empty places are rows that no recorded name has. Each name got a slot of its own above, so
    // the result holds as many names as came in.
    if (at != kEmpty) inOrder.push_back(names[at]);
  }
  return inOrder;
}

// The names in strcmp's order, ties by export. Each is sorted by its first
// sixteen bytes as two numbers first (big-endian, zeros past its end: an
// order that agrees with strcmp's wherever two such numbers differ), which
// settles most comparisons without reading the names again, scattered as
// they are in memory; sixteen, since the names of one library often share
// a prefix longer than eight.
void SortNames(std::vector<NameAt>* names) {
  // The index leads back to the full name for ties, and to the entry to copy once the order is
  // settled.
  struct Keyed {
    uint64_t key, next;
    uint32_t index;
  };
  std::vector<Keyed> keyed(names->size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    const std::string_view name = (*names)[i].name;
    uint64_t key = 0, next = 0;
    for (size_t k = 0; k < 8; ++k) {
      // The cast to unsigned char matters: a byte of 0x80 or more in a signed char would spread
      // ones over the higher bytes of the key. Zero filling puts a prefix first, so "Beep"
      // (0x4265657000000000) comes before "Beeps", whose fifth byte is 0x73.
      key = key << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
      next = next << 8 | (k + 8 < name.size() ? static_cast<unsigned char>(name[k + 8]) : 0u);
    }
    keyed[i] = {key, next, static_cast<uint32_t>(i)};
  }
  const std::vector<NameAt>& all = *names;
  std::sort(keyed.begin(), keyed.end(), [&all](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    // "AcquireSRWLockExclusive" and "AcquireSRWLockShared" share the key of "AcquireS", and the
    // second number, "RWLockEx" against "RWLockSh", decides. Only names alike in all sixteen bytes
    // reach the full comparison.
    if (a.next != b.next) return a.next < b.next;
    const NameAt &x = all[a.index], &y = all[b.index];
    int c = Compare(x.name, y.name);
    return c < 0 || (c == 0 && x.at < y.at);
  });
  std::vector<NameAt> sorted;
  sorted.reserve(keyed.size());
  for (const Keyed& k : keyed) sorted.push_back(all[k.index]);
  // The comparison and the copy loop both read the old vector through a reference, so it may be
  // replaced only now.
  names->swap(sorted);
}

// Every name of the side once, in strcmp's order, each with the first
// export (in the side's order: the lowest ordinal) that has it.
std::vector<NameAt> SortedNames(const DiffSide& side) {
  std::vector<NameAt> names;
  size_t total = 0;
  for (size_t i = 0; i < side.Count(); ++i) total += side.NameCount(i);
  names.reserve(total);
  for (size_t i = 0; i < side.Count(); ++i) {
    for (uint32_t k = 0, n = side.NameCount(i); k < n; ++k) names.push_back({side.Name(i, k), static_cast<uint32_t>(i)});
  }
  // Only a change of starting order, made so that the check below can find the names sorted and
  // skip the sort.
  if (side.RowsKnown()) names = InArrayOrder(side, std::move(names));
  auto before = [](const NameAt& a, const NameAt& b) {
    int c = Compare(a.name, b.name);
    return c < 0 || (c == 0 && a.at < b.at);
  };
  // A PE file's name array is in order already (the loader's binary search
  // needs it), and a baseline's names nearly always are when its ordinals
  // follow them, as linkers number them: a sort only for one that is not.
  if (!std::is_sorted(names.begin(), names.end(), before)) SortNames(&names);
  // Equal names are neighbours now and the lowest export index leads each run, so unique keeps
  // that one. The tie rule in the check is what ensures it: a name listed for export 4 and then
  // for export 2 counts as unsorted and goes through SortNames.
  names.erase(std::unique(names.begin(), names.end(),
                          [](const NameAt& a, const NameAt& b) { return a.name == b.name; }),
              names.end());
  return names;
}

// The exports whose ordinals the side knows, in ordinal order, each ordinal
// once (the first export at it).
std::vector<uint32_t> SortedOrdinals(const DiffSide& side, bool everyOrdinal) {
  std::vector<uint32_t> at;
  at.reserve(side.Count());
  for (size_t i = 0; i < side.Count(); ++i) {
    // With everyOrdinal, exports whose ordinal the side does not know are kept too and take part
    // under whatever Ordinal() returns for them.
    if (everyOrdinal || side.OrdinalKnown(i)) at.push_back(static_cast<uint32_t>(i));
  }
  auto before = [&side](uint32_t a, uint32_t b) { return side.Ordinal(a) < side.Ordinal(b); };
  // The sort must be stable: among exports with the same ordinal the first one has to stay in
  // front, because unique keeps the front one.
  if (!std::is_sorted(at.begin(), at.end(), before)) std::stable_sort(at.begin(), at.end(), before);
  at.erase(std::unique(at.begin(), at.end(),
                       [&side](uint32_t a, uint32_t b) { return side.Ordinal(a) == side.Ordinal(b); }),
           at.end());
  return at;
}

// Copies the target, so that the diff does not depend on the side's storage. No value means not
// forwarded, which is distinct from an empty target.
std::optional<std::string> Target(const DiffSide& side, size_t i) {
  if (!side.Forwarded(i)) return std::nullopt;
  return std::string(side.Forwarder(i));
}

// Two exports that are not forwarded count as the same target, wherever their addresses lie.
// Forwarders are compared byte for byte, so a difference in letter case alone is a change. The
// order of the tests keeps Forwarder() from being called on an export that has none.
bool SameTarget(const DiffSide& a, size_t i, const DiffSide& b, size_t j) {
  bool forwarded = a.Forwarded(i);
  return forwarded == b.Forwarded(j) && (!forwarded || a.Forwarder(i) == b.Forwarder(j));
}

// Code on one side and data on the other, where both sides say which.
bool KindChanged(const DiffSide& a, size_t i, const DiffSide& b, size_t j) {
  // A forwarder has no kind to compare. An export that becomes one, or stops being one, is
  // therefore reported as retargeted and never as a change of kind as well.
  return !a.Forwarded(i) && !b.Forwarded(j) && a.KindKnown(i) && b.KindKnown(j) && a.Data(i) != b.Data(j);
}

}  // namespace

// Keeps a pointer to the side, and views into its names, so the side must outlive the index and
// stay unchanged.
SideIndex::SideIndex(const DiffSide& side, bool everyOrdinal)
    : names(SortedNames(side)), ordinals(SortedOrdinals(side, everyOrdinal)), side_(&side) {}

// Returns the export's index on the side, or -1. The wider signed result keeps -1 apart from every
// 32-bit index.
int64_t SideIndex::FindName(std::string_view name) const {
  auto found = std::lower_bound(names.begin(), names.end(), name,
                                [](const NameAt& a, std::string_view b) { return Compare(a.name, b) < 0; });
  if (found == names.end() || found->name != name) return -1;
  return found->at;
}

int64_t SideIndex::FindOrdinal(uint32_t ordinal) const {
  const DiffSide& side = *side_;
  auto found = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal,
                                [&side](uint32_t a, uint32_t o) { return side.Ordinal(a) < o; });
  // The search gives the first ordinal not below the one asked for, which may be a later one:
  // asking for 5 among 3 and 7 lands on 7 and must answer -1.
  if (found == ordinals.end() || side.Ordinal(*found) != ordinal) return -1;
  return *found;
}

ExportDiff DiffSides(const DiffSide& before, const DiffSide& after, bool ignoreOrdinals) {
  ExportDiff d;
  d.ignoreOrdinals = ignoreOrdinals;
  std::optional<uint32_t> machineBefore = before.Machine(), machineAfter = after.Machine();
  // A value that one side does not know is no change, so a baseline without a machine or module
  // line yields no difference here.
  if (machineBefore && machineAfter && *machineBefore != *machineAfter) {
    d.machine = std::make_pair(*machineBefore, *machineAfter);
  }
  std::optional<std::string_view> moduleBefore = before.Module(), moduleAfter = after.Module();
  if (moduleBefore && moduleAfter && *moduleBefore != *moduleAfter) {
    d.module = std::make_pair(std::string(*moduleBefore), std::string(*moduleAfter));
  }
  {
    const SideIndex was(before, false), is(after, false);
    const std::vector<NameAt>&a = was.names, &b = is.names;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      // A side that has run out counts as larger, so what remains of the other is all removed or
      // all added. With Beep and Close before, Beep and Open after: Beep matches, Close sorts
      // first and is removed, then Open is added.
      int c = i == a.size() ? 1 : j == b.size() ? -1 : Compare(a[i].name, b[j].name);
      if (c < 0) {
        const uint32_t old = a[i].at;
        // The 0 fills the new ordinal, which means something only for a renumbered name.
        d.removed.push_back({std::string(a[i].name), before.Ordinal(old), 0, before.OrdinalKnown(old)});
        ++i;
        continue;
      }
      if (c > 0) {
        const uint32_t now = b[j].at;
        d.added.push_back({std::string(b[j].name), after.Ordinal(now), 0, after.OrdinalKnown(now)});
        ++j;
        continue;
      }
      // The name is on both sides, each standing for the first export that carries it. One name
      // can give two records, renumbered plus either retargeted or a changed kind, but never all
      // three, since the last two exclude each other.
      const uint32_t old = a[i].at, now = b[j].at;
      const uint32_t ordinal = before.Ordinal(old);
      // Without --ignore-ordinals both sides know every ordinal (ReadDef).
      if (after.Ordinal(now) != ordinal && !ignoreOrdinals) {
        d.renumbered.push_back({std::string(a[i].name), ordinal, after.Ordinal(now)});
      }
      if (!SameTarget(before, old, after, now)) {
        d.retargeted.push_back({std::string(a[i].name), ordinal, Target(before, old), Target(after, now)});
      }
      if (KindChanged(before, old, after, now)) {
        d.rekinded.push_back({std::string(a[i].name), ordinal, before.OrdinalKnown(old), before.Data(old)});
      }
      ++i;
      ++j;
    }
  }
  // An export by ordinal alone is gone when nothing is exported at that
  // ordinal any more; one given a name keeps working for programs linked to
  // it, as long as it is still what it forwarded to.
  const std::vector<uint32_t> a = SortedOrdinals(before, false), b = SortedOrdinals(after, false);
  // This pass also runs under ignoreOrdinals, as an export without a name can be matched by
  // nothing else. Exports whose ordinal is unknown were left out of both lists.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The bounds are tested before the ordinals are read. When neither flag is set, both lists
    // still have an entry and the ordinals are equal.
    const bool onlyBefore = j == b.size() || (i < a.size() && before.Ordinal(a[i]) < after.Ordinal(b[j]));
    const bool onlyAfter = !onlyBefore && (i == a.size() || after.Ordinal(b[j]) < before.Ordinal(a[i]));
    if (onlyBefore) {
      // An export that had a name was already judged by the name walk, so reporting it here would
      // count it twice.
      if (before.NameCount(a[i]) == 0) d.removedOrdinals.push_back(before.Ordinal(a[i]));
      ++i;
    } else if (onlyAfter) {
      if (after.NameCount(b[j]) == 0) d.addedOrdinals.push_back(after.Ordinal(b[j]));
      ++j;
    } else {
      const uint32_t old = a[i], now = b[j];
      // Only the old side must be nameless. If @4 had no name and is now Foo @4, the name walk
      // reports Foo as added, and this pass adds a record only if the target or kind changed.
      if (before.NameCount(old) == 0) {
        if (!SameTarget(before, old, after, now)) {
          d.retargetedOrdinals.push_back({std::string(), before.Ordinal(old), Target(before, old), Target(after, now)});
        } else if (KindChanged(before, old, after, now)) {
          // The ordinal is known by construction, because SortedOrdinals was asked for known ones
          // only. The empty name is what tells the writers that this is an export by ordinal
          // alone.
          d.rekindedOrdinals.push_back({std::string(), before.Ordinal(old), true, before.Data(old)});
        }
      }
      ++i;
      ++j;
    }
  }
  return d;
}

namespace {

// Strings in the text of --diff: control bytes as \xHH, so that no name can
// make a line of its own.
void AppendShown(std::string* out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  // Read as unsigned char so that the shift gives an index from 0 to 15. A line feed comes out as
  // \x0A, while bytes from 0x80 up pass unchanged, which leaves UTF-8 text whole.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out->append(escape, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

void AppendShownName(std::string* out, const std::string& name, bool demangle) {
  std::string text;
  // Falls back to the raw name when demangling is off or fails. Demangled text is escaped just
  // like a raw name.
  AppendShown(out, demangle && Demangle(name.data(), name.size(), &text) ? text : name);
}

// What a side forwards to, in the text.
void AppendTarget(std::string* out, const std::optional<std::string>& forwarder) {
  if (forwarder) {
    AppendShown(out, *forwarder);
  } else {
    out->append("(not forwarded)");
  }
}

void AppendMachine(std::string* out, uint32_t machine) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(machine));
  out->append(number);
  // A machine without a known name is shown by its number alone; 0x14C with its name reads "0x14C
  // (i386)".
  if (const char* name = MachineName(machine)) {
    out->append(" (");
    out->append(name);
    out->push_back(')');
  }
}

// Before each line of a change that breaks: what `grep '^!'` finds.
const char kBreaks[] = "! ";

// "WORD NAME @N", or "WORD NAME @N -> @M" for a renumbered name; "WORD NAME"
// for a name of a .def without its ordinal.
void AppendNameLines(std::string* out, const char* word, const std::vector<ExportDiff::Name>& names,
                     bool renumbered, bool demangle, bool breaks) {
  for (const auto& n : names) {
    if (breaks) out->append(kBreaks);
    out->append(word);
    AppendShownName(out, n.name, demangle);
    if (n.ordinalKnown) {
      out->append(" @");
      json_text::AppendNumber(out, n.ordinal);
    }
    if (renumbered) {
      out->append(" -> @");
      json_text::AppendNumber(out, n.newOrdinal);
    }
    out->push_back('\n');
  }
}

void AppendOrdinalLines(std::string* out, const char* word, const std::vector<uint32_t>& ordinals, bool breaks) {
  for (uint32_t ordinal : ordinals) {
    if (breaks) out->append(kBreaks);
    // The word brings its own "@" at the end, so the number follows directly.
    out->append(word);
    json_text::AppendNumber(out, ordinal);
    out->push_back('\n');
  }
}

void AppendRetargetLines(std::string* out, const std::vector<ExportDiff::Retarget>& changes, bool demangle) {
  for (const auto& r : changes) {
    out->append(kBreaks);
    // An empty name marks an export by ordinal alone. Only then is the ordinal printed, since it
    // is the only thing that identifies the export.
    if (r.name.empty()) {
      out->append("retargeted ordinal-only @");
      json_text::AppendNumber(out, r.ordinal);
    } else {
      out->append("retargeted ");
      AppendShownName(out, r.name, demangle);
    }
    out->push_back(' ');
    AppendTarget(out, r.before);
    out->append(" -> ");
    AppendTarget(out, r.after);
    out->push_back('\n');
  }
}

const char* KindName(bool data) { return data ? "data" : "code"; }

// "kind NAME code -> data", "kind ordinal-only @N data -> code".
void AppendKindLines(std::string* out, const std::vector<ExportDiff::Rekind>& changes, bool demangle) {
  for (const auto& k : changes) {
    out->append(kBreaks);
    if (k.name.empty()) {
      out->append("kind ordinal-only @");
      json_text::AppendNumber(out, k.ordinal);
    } else {
      out->append("kind ");
      AppendShownName(out, k.name, demangle);
    }
    out->push_back(' ');
    out->append(KindName(k.wasData));
    out->append(" -> ");
    // Only the old kind is stored. A record exists only where the kinds differ, so the new one is
    // its opposite.
    out->append(KindName(!k.wasData));
    out->push_back('\n');
  }
}

// Both forms carry the words and punctuation that follow the number, so 1 gives "1 change: " and 0
// gives "0 changes: ".
void AppendCount(std::string* out, size_t n, const char* one, const char* many) {
  json_text::AppendNumber(out, n);
  out->append(n == 1 ? one : many);
}

}  // namespace

void AppendDiffText(std::string* out, const ExportDiff& d, bool demangle) {
  AppendDiffLines(out, d, demangle);
  AppendDiffSummary(out, d.Changes(), d.Breaking());
}

// Needs breaking to be no larger than changes, or the unsigned subtraction wraps round. For 3 and
// 1 it writes "3 changes: 1 breaks programs linked to OLD, 2 do not".
void AppendDiffSummary(std::string* out, size_t changes, size_t breaking) {
  AppendCount(out, changes, " change: ", " changes: ");
  AppendCount(out, breaking, " breaks programs linked to OLD, ", " break programs linked to OLD, ");
  AppendCount(out, changes - breaking, " does not\n", " do not\n");
}

// Writes nothing for an empty diff. Which lines get the "! " mark is fixed here by kind of change,
// while the summary's number comes from Breaking(), so the two must agree when a kind is added or
// reclassified.
void AppendDiffLines(std::string* out, const ExportDiff& d, bool demangle) {
  if (d.machine) {
    out->append(kBreaks);
    out->append("machine ");
    AppendMachine(out, d.machine->first);
    out->append(" -> ");
    AppendMachine(out, d.machine->second);
    out->push_back('\n');
  }
  if (d.module) {
    out->append("module ");
    AppendShown(out, d.module->first);
    out->append(" -> ");
    AppendShown(out, d.module->second);
    out->push_back('\n');
  }
  AppendNameLines(out, "removed ", d.removed, false, demangle, true);
  AppendOrdinalLines(out, "removed ordinal-only @", d.removedOrdinals, true);
  AppendNameLines(out, "renumbered ", d.renumbered, true, demangle, true);
  AppendRetargetLines(out, d.retargeted, demangle);
  AppendRetargetLines(out, d.retargetedOrdinals, demangle);
  AppendKindLines(out, d.rekinded, demangle);
  AppendKindLines(out, d.rekindedOrdinals, demangle);
  AppendNameLines(out, "added ", d.added, false, demangle, false);
  AppendOrdinalLines(out, "added ordinal-only @", d.addedOrdinals, false);
}

namespace {

// The key is written without escaping, so it must be plain text such as the literals used below.
void AppendKey(std::string* out, const char* key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

// "key":"..." and, when the bytes are not UTF-8, ,"key_hex":"...".
void AppendStringField(std::string* out, const char* key, const std::string& bytes) {
  AppendKey(out, key);
  // AppendString writes a string value even when it returns false, so the hex field can simply
  // follow after a comma.
  if (json_text::AppendString(out, bytes.data(), bytes.size())) return;
  out->push_back(',');
  AppendKey(out, (std::string(key) + "_hex").c_str());
  json_text::EncodeHex(bytes.data(), bytes.size(), [out](const char* b, size_t n) { out->append(b, n); });
}

void AppendOptionalStringField(std::string* out, const char* key, const std::optional<std::string>& bytes) {
  if (bytes) {
    AppendStringField(out, key, *bytes);
  } else {
    // Null says that the export is not forwarded; an empty forwarder would be written as an empty
    // string.
    AppendKey(out, key);
    out->append("null");
  }
}

// "name":... and, with `demangle`, "demangled": the text, or null.
void AppendNameFields(std::string* out, const std::string& name, bool demangle) {
  AppendStringField(out, "name", name);
  if (!demangle) return;
  std::string text;
  out->push_back(',');
  if (Demangle(name.data(), name.size(), &text)) {
    AppendStringField(out, "demangled", text);
  } else {
    AppendKey(out, "demangled");
    out->append("null");
  }
}

void AppendNames(std::string* out, const char* key, const std::vector<ExportDiff::Name>& names,
                 bool renumbered, bool demangle) {
  // The list writers begin with a comma, so they can only follow an earlier field of the same
  // object. An empty list still gives its key with [], so readers find the same keys in every
  // result.
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out->push_back(',');
    out->push_back('{');
    AppendNameFields(out, names[i].name, demangle);
    out->append(renumbered ? ",\"old_ordinal\":" : ",\"ordinal\":");
    // Null stands for an entry of a .def read without its ordinal, so that it is not taken for a
    // real number.
    if (names[i].ordinalKnown) {
      json_text::AppendNumber(out, names[i].ordinal);
    } else {
      out->append("null");
    }
    if (renumbered) {
      out->append(",\"new_ordinal\":");
      json_text::AppendNumber(out, names[i].newOrdinal);
    }
    out->push_back('}');
  }
  out->push_back(']');
}

void AppendRetargets(std::string* out, const char* key, const std::vector<ExportDiff::Retarget>& changes,
                     bool demangle) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < changes.size(); ++i) {
    const ExportDiff::Retarget& r = changes[i];
    if (i) out->push_back(',');
    out->push_back('{');
    // An export by ordinal alone gets no "name" key at all, rather than an empty string.
    if (r.name.empty()) {
      AppendKey(out, "ordinal");
    } else {
      AppendNameFields(out, r.name, demangle);
      out->push_back(',');
      AppendKey(out, "ordinal");
    }
    json_text::AppendNumber(out, r.ordinal);
    out->push_back(',');
    AppendOptionalStringField(out, "old_forwarder", r.before);
    out->push_back(',');
    AppendOptionalStringField(out, "new_forwarder", r.after);
    out->push_back('}');
  }
  out->push_back(']');
}

void AppendKinds(std::string* out, const char* key, const std::vector<ExportDiff::Rekind>& changes, bool demangle) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < changes.size(); ++i) {
    const ExportDiff::Rekind& k = changes[i];
    if (i) out->push_back(',');
    out->push_back('{');
    if (!k.name.empty()) {
      AppendNameFields(out, k.name, demangle);
      out->push_back(',');
    }
    AppendKey(out, "ordinal");
    if (k.ordinalKnown) {
      json_text::AppendNumber(out, k.ordinal);
    } else {
      out->append("null");
    }
    out->append(",\"old_kind\":\"");
    out->append(KindName(k.wasData));
    out->append("\",\"new_kind\":\"");
    out->append(KindName(!k.wasData));
    out->append("\"}");
  }
  out->push_back(']');
}

void AppendOrdinals(std::string* out, const char* key, const std::vector<uint32_t>& ordinals) {
  out->push_back(',');
  AppendKey(out, key);
  out->push_back('[');
  for (size_t i = 0; i < ordinals.size(); ++i) {
    if (i) out->push_back(',');
    json_text::AppendNumber(out, ordinals[i]);
  }
  out->push_back(']');
}

}  // namespace

void AppendDiffJson(std::string* out, const char* oldPath, const char* newPath, const ExportDiff& d,
                    bool demangle, const ExportDiff* countedWith) {
  // The counts of countedWith, when given, go into the totals and into "breaks", but its changes
  // are not listed here. The totals can therefore exceed the number of entries in this object.
  const size_t changes = d.Changes() + (countedWith != nullptr ? countedWith->Changes() : 0);
  const size_t breaking = d.Breaking() + (countedWith != nullptr ? countedWith->Breaking() : 0);
  out->push_back('{');
  AppendStringField(out, "old", oldPath);
  out->push_back(',');
  AppendStringField(out, "new", newPath);
  out->append(",\"ignore_ordinals\":");
  out->append(d.ignoreOrdinals ? "true" : "false");
  out->append(",\"breaks\":");
  out->append(breaking != 0 ? "true" : "false");
  out->append(",\"machine\":");
  if (d.machine) {
    out->append("{\"old\":");
    json_text::AppendNumber(out, d.machine->first);
    out->append(",\"new\":");
    json_text::AppendNumber(out, d.machine->second);
    out->push_back('}');
  } else {
    out->append("null");
  }
  out->append(",\"module\":");
  if (d.module) {
    out->push_back('{');
    AppendStringField(out, "old", d.module->first);
    out->push_back(',');
    AppendStringField(out, "new", d.module->second);
    out->push_back('}');
  } else {
    out->append("null");
  }
  AppendNames(out, "removed", d.removed, false, demangle);
  AppendNames(out, "added", d.added, false, demangle);
  AppendNames(out, "renumbered", d.renumbered, true, demangle);
  AppendRetargets(out, "retargeted", d.retargeted, demangle);
  AppendOrdinals(out, "removed_ordinal_only", d.removedOrdinals);
  AppendOrdinals(out, "added_ordinal_only", d.addedOrdinals);
  AppendRetargets(out, "retargeted_ordinal_only", d.retargetedOrdinals, demangle);
  AppendKinds(out, "kind_changed", d.rekinded, demangle);
  AppendKinds(out, "kind_changed_ordinal_only", d.rekindedOrdinals, demangle);
  out->append(",\"changes\":");
  json_text::AppendNumber(out, changes);
  out->append(",\"breaking\":");
  json_text::AppendNumber(out, breaking);
  // The object ends with its only line feed as long as the strings are escaped as JSON requires,
  // so several results written in a row stay one to a line.
  out->append("}\n");
}
