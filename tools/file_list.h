// @LIST: the files named in a list, as find, a script or an editor writes one.
#pragma once

#include <string>
#include <vector>

// Appends the names the list's bytes hold to `files`:
// - names separated by NUL bytes (find -print0, xargs -0) when the list has
//   any NUL, each name exactly its bytes;
// - otherwise one name a line (LF or CR LF), empty lines left out, in UTF-8
//   (a byte order mark at the start is not part of a name) or in UTF-16 LE
//   or BE after its byte order mark (what Windows PowerShell 5.1 writes).
// False, with `error` saying which line, when the list is text in some other
// encoding: its names would not be the files meant.
bool ParseFileList(const std::string& bytes, std::vector<std::string>* files, std::string* error);
