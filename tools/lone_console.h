// A console program started by a double-click gets a console made for it,
// which closes the moment the program ends: a usage message would flash and
// vanish before it could be read.
#pragma once

// Call it when the command line names nothing. When this process is the only
// one attached to its console (GetConsoleProcessList counts 1, as for a
// console Explorer made for a double-click) and that console is its standard
// input and output, writes to it what the program is and how it is run from
// a prompt, waits for a key (not a modifier alone) and returns true: the
// caller then ends, with the exit code of a command line that names no file.
// Otherwise (a console shared with a shell, output or input redirected, no
// console) returns false at once, having written and read nothing.
bool ExplainToLoneConsole();

// Its two steps: whether this process is alone on a console that is its
// standard input and output; and writing the explanation, then waiting for
// the key.
bool IsAloneOnItsConsole();
void ExplainAndWaitForAKey();
