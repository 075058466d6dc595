// Numeric identifiers shared by the resource scripts and the code. Plain
// #defines only: the resource compiler reads this file too.
#pragma once

#define ICON_MAIN 1  // the lowest id: the one Explorer shows
#define DLG_MAIN 101
#define MENU_MAIN 102
#define EDIT_OUTPUT 1000
#define CMD_OPEN 40001
#define CMD_EXIT 40003
