// Every failure that ends the stand-in goes through die(), so that each exit path can be found
// with one search.
#pragma once

constexpr int exit_ok = 0;        // served until told to stop, or the line was hung up
constexpr int exit_failure = 1;   // the pty, a file or the state directory failed
constexpr int exit_usage = 2;     // the command line is wrong

// Prints "zarvik-sim: " and the printf-formatted message on stderr and ends the process with
// `status`.
[[noreturn]] void die(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
