// list-exports --format=def: a module-definition file that rebuilds the
// same export table with mingw-w64's dlltool and ld, and the reader that
// takes such a file back as a --diff baseline. docs/list-exports.md gives the
// rules; in short:
//
//   ; machine 0x14C (i386)                          what the image was built for
//   LIBRARY kernel32.dll
//   EXPORTS
//     AcquireSRWLockExclusive = NTDLL.RtlAcquireSRWLockExclusive @1
//     Beep @2
//   ; alias of @2                                   a second name of @2: ld gives no
//     MessageBeepAlias = Beep                       ordinal two names, so its own ordinal
//     "??0bad_cast@@QAE@ABV0@@Z" @3                 quoted unless plain C
//     ord4 @4 NONAME                                by ordinal alone
//     gData @5 DATA                                 in a section that is not executable
//     ord9 = "other.#9" @9 NONAME                   a forwarder to an ordinal
//   ; cannot hold: @6 name 610162                   a name no .def can hold, as hex
#pragma once

#include <cstddef>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

#include "export_model.h"
#include "export_walk.h"

class RecordOutput;

// The first line of the .def of either view of an ARM64X image, saying which
// it holds (lld-link takes the native one as /defArm64Native:, the EC one as
// /def:); ReadDef knows an EC view's .def by its line.
extern const char kDefNativeViewLine[];
extern const char kDefEcViewLine[];

// The name a .def gives an export by ordinal alone: "ord" and the ordinal,
// with "_2", "_3" ... after it while a real name of the table is spelt so.
std::string NonameName(const ExportModel& model, uint32_t ordinal);

// --decorate: the symbol a name of a function is written as in a .def for a
// 32-bit import library (Name@8, @Name@8, Name), and a comment, written on a
// line of its own before the entry, when it cannot say (empty otherwise).
class DefDecorator {
 public:
  virtual void Decorate(uint32_t ordinal, bool data, std::string_view name, std::string* symbol,
                        std::string* note) = 0;

 protected:
  ~DefDecorator() = default;
};

// What of a table its .def does not rebuild as it was: the "cannot hold"
// comments of each kind, and the aliases, which ld links on an ordinal of
// their own (it numbers no two names alike, and dlltool's export file
// cannot hold them either).
struct DefShortfall {
  size_t names = 0;       // "; cannot hold: @N name ..."
  size_t nonames = 0;     // "; cannot hold: @N noname": an export by ordinal alone
  size_t forwarders = 0;  // "; cannot hold: @N forwarder ..."
  bool module = false;    // "; cannot hold: module ..."
  size_t aliases = 0;     // "; alias of @N" and its entry

  bool Rebuilds() const { return names == 0 && nonames == 0 && forwarders == 0 && !module && aliases == 0; }
  // "3 names and 1 forwarder a .def cannot hold, written as comments; 1
  // alias ld links on an ordinal of its own"; empty when it Rebuilds().
  std::string Text() const;
};

// Appends the .def of `model` to *out (LF line ends), and says what of the
// table it does not rebuild. With a decorator, each entry's name is written
// as it says.
DefShortfall AppendDef(std::string* out, const ExportModel& model, DefDecorator* decorator = nullptr);
// The same of a table recorded from a file's walk, its names read where the
// recording holds them: the .def of ModelOf(table), without the model.
struct ExportTable;
DefShortfall AppendDef(std::string* out, const ExportTable& table, DefDecorator* decorator = nullptr);
// The same, put straight into the record being written.
DefShortfall PutDef(RecordOutput* out, const ExportTable& table, DefDecorator* decorator = nullptr);

// --format=def written as the walk goes, straight into the record: the
// walk gives the entries in ordinal order, each with its names in
// name-array order, which is the .def's order, so nothing of the table is
// kept but the few names a placeholder could be spelt as (views into the
// file, read while it is walked). What it writes is that of AppendDef.
// The caller takes the record back unless the walk was whole. It declines an
// image that may have an EC view (a PE32+ ARM64 one: its .def says which
// view it holds, known only after the walk) and a .def past `mostBytes`,
// writing nothing of them: those are written from a recorded table.
class DefListing final : public ExportVisitor {
 public:
  DefListing(RecordOutput* out, size_t mostBytes);
  bool declined() const { return declined_; }

  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override;
  void Entry(const ExportEntry& entry) override;
  // After a whole walk: an image without an export directory gets its
  // lines; what the .def does not rebuild.
  DefShortfall Finish();

 private:
  struct Work;
  RecordOutput& out_;
  size_t start_, most_;
  bool declined_ = false, haveDirectory_ = false;
  std::optional<uint32_t> machine_;
  std::shared_ptr<Work> work_;
};

// Reads a .def: what AppendDef writes, and the same syntax written by hand
// (LIBRARY or NAME, EXPORTS, comments, NONAME DATA PRIVATE CONSTANT). Every
// entry needs its @ordinal, unless `withoutOrdinals` (--ignore-ordinals):
// then a named entry without one is read with ordinalKnown false, to be
// matched by its name alone. False with *error ("line 3: ...") when the
// text is not such a file.
bool ReadDef(const char* text, size_t length, ExportModel* model, std::string* error, bool withoutOrdinals = false);
