// Verbosity of the run, one step per -D: 0 normal output only; 1 adds the board report and the
// notes of the run; 2 adds frame traces and per-page lines; 3 adds a line per buffered byte.
#pragma once

extern int debug;
