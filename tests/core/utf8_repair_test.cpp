// The pane's rule for text that is not valid UTF-8, fed whole and in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8_cases.h"
#include "utf8_repair.h"

namespace {

using testing_pe::Utf8Case;
using testing_pe::Utf8Cases;

// What the rule hands over for `in` fed as pieces cut at `cuts`, and whether
// every call's output was well-formed by itself (no sequence split between
// two calls: the rule's own output passes through it unchanged).
struct Fed {
  std::string shown;
  bool piecesWhole = true;
};

Fed FeedInPieces(const std::string& in, const std::vector<size_t>& cuts) {
  Fed fed;
  Utf8Carry carry;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : in.size();
    std::string out((to - from + 3) * 3, '#');
    const size_t n = RepairUtf8(&carry, in.data() + from, to - from, i == cuts.size(), &out[0]);
    out.resize(n);
    Utf8Carry fresh;
    std::string again(n * 3, '#');
    again.resize(RepairUtf8(&fresh, out.data(), out.size(), true, &again[0]));
    if (again != out) fed.piecesWhole = false;
    fed.shown += out;
    from = to;
  }
  EXPECT_EQ(0u, carry.count) << "nothing is held after the end";
  return fed;
}

TEST(Utf8Repair, EachByteOutsideAWellFormedSequenceBecomesOneReplacement) {
  for (const Utf8Case& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    Utf8Carry counting, writing;
    const size_t counted = RepairUtf8(&counting, c.in.data(), c.in.size(), true, nullptr);
    std::string out(c.in.size() * 3, '#');
    const size_t written = RepairUtf8(&writing, c.in.data(), c.in.size(), true, &out[0]);
    EXPECT_EQ(counted, c.shown.size());
    ASSERT_EQ(written, c.shown.size());
    EXPECT_EQ(out.substr(0, written), c.shown);
    EXPECT_EQ(out.substr(written), std::string(out.size() - written, '#'));  // nothing beyond
  }
}

TEST(Utf8Repair, PiecesCutAnywhereGiveWhatTheWholeTextGives) {
  std::string all, allShown;
  for (const Utf8Case& c : Utf8Cases()) {
    all += c.in;
    allShown += c.shown;
  }
  // Every cut into two pieces, then one byte a piece, of the whole table run
  // together: sequences and stray bytes meet every piece boundary.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    const Fed fed = FeedInPieces(all, {cut});
    ASSERT_EQ(allShown, fed.shown) << "cut at " << cut;
    ASSERT_TRUE(fed.piecesWhole) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < all.size(); ++i) everyByte.push_back(i);
  const Fed bytewise = FeedInPieces(all, everyByte);
  EXPECT_EQ(allShown, bytewise.shown);
  EXPECT_TRUE(bytewise.piecesWhole);
}

TEST(Utf8Repair, AnUnfinishedSequenceWaitsForTheNextPieceOrTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the last one ends the text
    std::vector<std::string> shown;   // what each call hands over
  };
  const std::string& R = testing_pe::kReplacementBytes;
  const std::vector<Case> cases = {
      {"finished by the next piece", {"a\xE6", "\x97", "\xA5z"}, {"a", "", "\xE6\x97\xA5z"}},
      {"ended by the text's end", {"\xF0\x9F\x98", ""}, {"", R + R + R}},
      {"broken by the next piece", {"\xF0\x9F", "\x98" "A"}, {"", R + R + R + "A"}},
      {"an empty piece changes nothing", {"\xC3", "", "\xA9"}, {"", "", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Carry carry;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      std::string out(16, '#');
      const std::string& piece = c.pieces[i];
      out.resize(RepairUtf8(&carry, piece.data(), piece.size(), i + 1 == c.pieces.size(), &out[0]));
      EXPECT_EQ(c.shown[i], out) << "piece " << i;
    }
    EXPECT_EQ(0u, carry.count);
  }
}

}  // namespace
