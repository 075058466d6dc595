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

#include "export_model.h"

// The first line of the .def of either view of an ARM64X image, saying which
// it holds (lld-link takes the native one as /defArm64Native:, the EC one as
// /def:); ReadDef knows an EC view's .def by its line.
extern const char kDefNativeViewLine[];
extern const char kDefEcViewLine[];

// The name a .def gives an export by ordinal alone: "ord" and the ordinal,
// with "_2", "_3" ... after it while a real name of the table is spelt so.
std::string NonameName(const ExportModel& model, uint32_t ordinal);

// Appends the .def of `model` to *out (LF line ends). Returns how many
// strings (names, forwarders, the module) had to be written as "cannot
// hold" comments: 0 means the file rebuilds the whole table.
size_t AppendDef(std::string* out, const ExportModel& model);

// Reads a .def: what AppendDef writes, and the same syntax written by hand
// (LIBRARY or NAME, EXPORTS, comments, NONAME DATA PRIVATE CONSTANT). Every
// entry needs its @ordinal. False with *error ("line 3: ...") when the text
// is not such a file.
bool ReadDef(const char* text, size_t length, ExportModel* model, std::string* error);
