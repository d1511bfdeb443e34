// The last word of a run that ends before its own end: what stopped it and what the chip now
// holds, so that nobody takes a half-programmed chip for a finished or an untouched one.
#pragma once

#include "run/run_state.h"

// Prints on stderr, behind the failure's own message: "Stopped by %s.\n" when a stop request
// (`stop_name`, null when none) ended the run; then, unless the run finished, what the chip
// holds: in write mode once the erase was accepted "The chip is erased and not programmed.\n"
// before the pass began or "The chip is erased; verified so far: %s.\n" with the verified
// ranges as the Memory line writes them; in verify-only mode once the chip was identified
// "The chip was not changed.\n". Prints nothing for a finished run that no stop ended.
void report_early_end(const run_state_t &run, const char *stop_name);

// A stop request (`stop_name`, null when none) that came while the exit ran, after
// report_early_end had nothing to name: "Stopped by %s.\n" on stderr, before the process ends
// by it.
void report_late_stop(const char *stop_name);
