// One run, from the command line to the lock bits: the program's whole job.
#pragma once

// Runs the sequence and returns the exit status of a successful run (0); every failure ends
// the process on the spot with its own status.
int run_zarvik(int argc, char **argv);
