// The SHA-256 of the file the core has mapped, read through the view's guard.
#pragma once

// The digest of the current view's bytes (gInspection.ViewBase, ViewSize) in
// lowercase hex, read under the guard for the view's reads: false, and no
// digest, when a page of the file could not be read (the file lost it while
// mapped); the program goes on either way.
bool HashCurrentView(char hex[65]);

// The digest of no bytes: an empty file's, which no view holds.
void HashOfNothing(char hex[65]);
