/*
 * Holds a table of inputs and expected texts that pins down one rule: valid characters pass
 * unchanged, and every byte outside a valid sequence becomes its own U+FFFD. The table is built on
 * the first call and shared afterwards.
 */
#include "utf8_cases.h"

namespace testing_pe {

const std::string kReplacementBytes = "\xEF\xBF\xBD";

const std::vector<Utf8Case>& Utf8Cases() {
  // This string is a global of this file, so a static initialiser elsewhere that calls in too
  // early could find it not yet constructed.
  const std::string& R = kReplacementBytes;
  // Replacement goes by bytes, not by broken sequences: E6 97 before a tab gives two marks and the
  // tab survives. Some literals are split in two because a hex escape swallows every hex digit
  // after it, letters such as A or b included.
  static const std::vector<Utf8Case> cases = {
    {"ASCII with tabs", "1000\t1\tName", "1000\t1\tName"},
    {"two-byte sequences, lowest and highest", "caf\xC3\xA9 \xC2\x80\xDF\xBF", "caf\xC3\xA9 \xC2\x80\xDF\xBF"},
    {"three-byte sequences around the surrogates",
     "\xE6\x97\xA5\xE6\x9C\xAC \xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
     "\xE6\x97\xA5\xE6\x9C\xAC \xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
    {"four-byte sequences up to U+10FFFF", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"overlong two-byte forms", "a\xC0\x80" "b\xC1\xBF", "a" + R + R + "b" + R + R},
    {"overlong three- and four-byte forms", "\xE0\x80\x80\xE0\x9F\xBF\xF0\x8F\xBF\xBF",
     R + R + R + R + R + R + R + R + R + R},
    {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", R + R + R + R + R + R + R + R},
    {"bytes that start nothing", "\xF8\xFE\xFF", R + R + R},
    {"lone continuation bytes", "a\x80\xBF" "b", "a" + R + R + "b"},
    {"a sequence cut short before a tab", "cut\xE6\x97\tnext", "cut" + R + R + "\tnext"},
    {"a sequence cut short at the end of the text", "end\xF0\x9F\x98", "end" + R + R + R},
    {"a lead byte alone before a letter", "\xE0" "A", R + "A"},
    {"a lead byte followed by a whole sequence", "\xE6\xE6\x97\xA5", R + "\xE6\x97\xA5"},
    {"valid characters among stray bytes", "\xC3\xA9\xFF\xE6\x97\xA5\x80", "\xC3\xA9" + R + "\xE6\x97\xA5" + R},
    {"a four-byte sequence cut short before a three-byte one", "\xF0\x9F\xE6\x97\xA5", R + R + "\xE6\x97\xA5"},
    {"a sequence cut short by a letter, then a stray byte", "\xE6\x97" "A\x80", R + R + "A" + R},
    {"a lone lead byte at the end", "\xE0", R},
  };
  return cases;
}

}  // namespace testing_pe
