// @LIST: the files named in a list, as find, a script or an editor writes one.
#pragma once

#include <string>
#include <vector>

// Appends the names the list's bytes hold to `files`:
// - one name a line (LF or CR LF), empty lines left out, each name exactly
//   its bytes (a UTF-8 byte order mark at the start is not part of a name):
//   on Linux a name is any bytes; on Windows the lister turns away a name
//   that is not UTF-8 when it comes to it, that name alone;
// - in UTF-16 LE or BE after its byte order mark (what Windows PowerShell
//   5.1 writes), or without one when the list starts with two characters
//   below U+0080 (a path's first two in any script), as UTF-8;
// - otherwise names separated by NUL bytes (find -print0, xargs -0) when
//   the list has any NUL.
// False, with `error` saying which line, when UTF-16 is not valid UTF-16 (a
// lone surrogate, a NUL character, an odd byte at the end).
bool ParseFileList(const std::string& bytes, std::vector<std::string>* files, std::string* error);
