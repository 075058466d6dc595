// --diff's merge of two tables' names and ordinals, where its edges are:
// names that differ in one byte, name arrays out of strcmp's order, a name
// on two ordinals, empty tables, and a baseline whose names come in another
// order than the PE file's. Each case is run with its sides as baselines'
// models and as PE files' recorded tables, whose names the merge takes in
// their name arrays' order, sorted or not.
#include "export_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "export_table.h"
#include "name_order.h"

namespace {

struct Row {
  uint32_t ordinal;
  std::vector<std::string> names;
  std::optional<std::string> forwarder = std::nullopt;
  bool data = false;
};

ExportModel Model(const std::vector<Row>& rows) {
  ExportModel m;
  m.haveDirectory = true;
  m.viewsKnown = true;
  for (const Row& r : rows) {
    ModelExport e;
    e.ordinal = r.ordinal;
    e.names = r.names;
    e.forwarder = r.forwarder;
    e.data = r.data;
    m.exports.push_back(e);
  }
  return m;
}

enum class ArrayOrder { kSorted, kAsListed, kReversed };

// The rows as the walk records a PE file: exports in ordinal order, each
// with its names, and each name's row in a name array of the given order.
ExportTable Table(const std::vector<Row>& rows, ArrayOrder order) {
  ExportTable t;
  t.keepRows = true;
  t.haveDirectory = true;
  struct Placed {
    std::string name;
    size_t at;
  };
  std::vector<Placed> array;
  for (const Row& r : rows) {
    RecordedExport e{r.ordinal, 0x1000, static_cast<uint32_t>(t.names.size()),
                     static_cast<uint32_t>(r.names.size()), 0, 0, r.data ? 0x40000040u : 0x60000020u, false};
    for (const std::string& name : r.names) {
      array.push_back({name, t.names.size()});
      t.names.emplace_back(t.pool.size(), name.size());
      t.pool += name;
    }
    if (r.forwarder) {
      e.forwarded = true;
      e.forwarderAt = t.pool.size();
      e.forwarderLength = r.forwarder->size();
      t.pool += *r.forwarder;
    }
    t.exports.push_back(e);
  }
  if (order == ArrayOrder::kSorted) {
    std::stable_sort(array.begin(), array.end(), [](const Placed& a, const Placed& b) {
      return CompareNames(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
    });
  } else if (order == ArrayOrder::kReversed) {
    std::reverse(array.begin(), array.end());
  }
  t.nameRows.assign(t.names.size(), 0);
  for (size_t row = 0; row < array.size(); ++row) t.nameRows[array[row].at] = static_cast<uint32_t>(row);
  return t;
}

std::string Text(const ExportDiff& d) {
  std::string out;
  AppendDiffText(&out, d, false);
  return out;
}

const std::string kNoChange = "0 changes: 0 break programs linked to OLD, 0 do not\n";

TEST(ExportDiffMerge, EdgesOfTheMergeGiveTheSameLinesFromModelsAndTables) {
  const struct {
    const char* what;
    std::vector<Row> before, after;
    bool ignoreOrdinals;
    std::string text;
  } cases[] = {
      {"names equal up to their last byte, and a prefix of another",
       {{1, {"Func"}}, {2, {"Func2"}}, {3, {"Funcs"}}},
       {{1, {"Func"}}, {2, {"Func3"}}, {3, {"Funcs"}}, {4, {"Fun"}}},
       false,
       "! removed Func2 @2\nadded Fun @4\nadded Func3 @2\n"
       "3 changes: 1 breaks programs linked to OLD, 2 do not\n"},
      {"bytes past ASCII sort after every ASCII byte, as strcmp has them",
       {{1, {"a\x7F"}}, {2, {"a\x80"}}, {3, {"a\xFF"}}},
       {{3, {"a\x80"}}},
       false,
       "! removed a\\x7F @1\n! removed a\xFF @3\n! renumbered a\x80 @2 -> @3\n"
       "3 changes: 3 break programs linked to OLD, 0 do not\n"},
      {"ordinals out of name order on both sides",
       {{1, {"Zeta"}}, {2, {"Alpha"}}, {3, {"Mid"}}},
       {{1, {"Mid"}}, {2, {"Alpha"}}, {3, {"Zeta"}}},
       false,
       "! renumbered Mid @3 -> @1\n! renumbered Zeta @1 -> @3\n"
       "2 changes: 2 break programs linked to OLD, 0 do not\n"},
      {"the same names on other ordinals, with --ignore-ordinals",
       {{1, {"Zeta"}}, {2, {"Alpha"}}, {3, {"Mid"}}},
       {{1, {"Mid"}}, {2, {"Alpha"}}, {3, {"Zeta"}}},
       true,
       kNoChange},
      {"a name on two ordinals is compared at the lower",
       {{1, {"Twice"}}, {2, {"Twice"}}, {3, {"Other"}}},
       {{2, {"Twice"}}, {3, {"Other"}}},
       false,
       "! renumbered Twice @1 -> @2\n1 change: 1 breaks programs linked to OLD, 0 do not\n"},
      {"an alias lost, its export kept under its first name",
       {{1, {"First", "Alias"}}, {2, {"Next"}}},
       {{1, {"First"}}, {2, {"Next"}}},
       false,
       "! removed Alias @1\n1 change: 1 breaks programs linked to OLD, 0 do not\n"},
      {"both tables empty", {}, {}, false, kNoChange},
      {"every name removed",
       {{1, {"B"}}, {2, {"A"}}},
       {},
       false,
       "! removed A @2\n! removed B @1\n2 changes: 2 break programs linked to OLD, 0 do not\n"},
      {"every name added",
       {},
       {{1, {"B"}}, {2, {"A"}}},
       false,
       "added A @2\nadded B @1\n2 changes: 0 break programs linked to OLD, 2 do not\n"},
      {"ordinal-only exports beside names: gone, new, retargeted",
       {{1, {}}, {2, {"Named"}}, {3, {}, "other.F"}, {5, {}}},
       {{2, {"Named"}}, {3, {}, "other.G"}, {4, {}}, {5, {"NowNamed"}}},
       false,
       "! removed ordinal-only @1\n! retargeted ordinal-only @3 other.F -> other.G\n"
       "added NowNamed @5\nadded ordinal-only @4\n"
       "4 changes: 2 break programs linked to OLD, 2 do not\n"},
      {"a forwarder begun and code turned into data",
       {{1, {"Fwd"}}, {2, {"Var"}}},
       {{1, {"Fwd"}, "other.Fwd"}, {2, {"Var"}, std::nullopt, true}},
       false,
       "! retargeted Fwd (not forwarded) -> other.Fwd\n! kind Var code -> data\n"
       "2 changes: 2 break programs linked to OLD, 0 do not\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportModel before = Model(c.before), after = Model(c.after);
    EXPECT_EQ(Text(DiffModels(before, after, c.ignoreOrdinals)), c.text);
    for (ArrayOrder order : {ArrayOrder::kSorted, ArrayOrder::kAsListed, ArrayOrder::kReversed}) {
      SCOPED_TRACE(static_cast<int>(order));
      const ExportTable old = Table(c.before, order), now = Table(c.after, order);
      EXPECT_EQ(Text(DiffSides(DiffSide(old), DiffSide(now), c.ignoreOrdinals)), c.text);
      // A baseline against the PE file, its names in ordinal order.
      EXPECT_EQ(Text(DiffSides(DiffSide(before), DiffSide(now), c.ignoreOrdinals)), c.text);
      EXPECT_EQ(Text(DiffSides(DiffSide(old), DiffSide(after), c.ignoreOrdinals)), c.text);
    }
  }
}

// The comparison as maps of every name and ordinal say it, for tables too
// large to write out: the merge must find the same changes.
ExportDiff ByMaps(const ExportModel& a, const ExportModel& b) {
  ExportDiff d;
  auto index = [](const ExportModel& m, std::map<std::string, const ModelExport*>* names,
                  std::map<uint32_t, const ModelExport*>* ordinals) {
    for (const ModelExport& e : m.exports) {
      ordinals->emplace(e.ordinal, &e);
      for (const std::string& n : e.names) names->emplace(n, &e);
    }
  };
  std::map<std::string, const ModelExport*> an, bn;
  std::map<uint32_t, const ModelExport*> ao, bo;
  index(a, &an, &ao);
  index(b, &bn, &bo);
  for (const auto& [name, e] : an) {
    auto f = bn.find(name);
    if (f == bn.end()) {
      d.removed.push_back({name, e->ordinal, 0, true});
    } else if (f->second->ordinal != e->ordinal) {
      d.renumbered.push_back({name, e->ordinal, f->second->ordinal});
    }
  }
  for (const auto& [name, e] : bn) {
    if (an.count(name) == 0) d.added.push_back({name, e->ordinal, 0, true});
  }
  for (const auto& [ordinal, e] : ao) {
    if (e->names.empty() && bo.count(ordinal) == 0) d.removedOrdinals.push_back(ordinal);
  }
  for (const auto& [ordinal, e] : bo) {
    if (e->names.empty() && ao.count(ordinal) == 0) d.addedOrdinals.push_back(ordinal);
  }
  return d;
}

TEST(ExportDiffMerge, LargeShuffledTablesAgreeWithMapsOfTheirNames) {
  std::mt19937 random(20240611);
  // Short names from a small alphabet: many share long prefixes, and some
  // are names of two ordinals. After a prefix all share, they differ first
  // within the sort's first sixteen bytes, across its two numbers, or
  // past them.
  const char* kPrefixes[] = {"", "SharedPr", "SharedPrefix", "SharedPrefixOfSixteen"};
  const char* prefix = "";
  auto name = [&random, &prefix] {
    std::string n(1 + random() % 6, 'a');
    for (char& c : n) c = "ab\x80_"[random() % 4];
    return prefix + n;
  };
  for (int round = 0; round < 8; ++round) {
    prefix = kPrefixes[round % 4];
    SCOPED_TRACE(std::to_string(round) + ", after '" + prefix + "'");
    std::vector<Row> before, after;
    for (uint32_t ordinal = 1; ordinal <= 3000; ++ordinal) {
      Row r{ordinal, {}};
      for (auto k = random() % 3; k > 0; --k) r.names.push_back(name());
      if (random() % 4 != 0) before.push_back(r);
      if (random() % 5 == 0) r.ordinal = 3000 + ordinal;  // moved past the rest
      if (random() % 6 == 0) r.names.push_back(name());
      if (random() % 4 != 0) after.push_back(r);
    }
    std::sort(after.begin(), after.end(), [](const Row& x, const Row& y) { return x.ordinal < y.ordinal; });
    const ExportDiff expected = ByMaps(Model(before), Model(after));
    ASSERT_FALSE(expected.removed.empty());
    ASSERT_FALSE(expected.renumbered.empty());
    const ExportTable old = Table(before, round / 4 == 0 ? ArrayOrder::kSorted : ArrayOrder::kAsListed);
    const ExportTable now = Table(after, ArrayOrder::kSorted);
    for (const ExportDiff& got : {DiffModels(Model(before), Model(after), false),
                                  DiffSides(DiffSide(old), DiffSide(now), false)}) {
      EXPECT_EQ(Text(got), Text(expected));
    }
  }
}

}  // namespace
