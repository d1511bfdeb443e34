// Every failure that ends the process goes through die() (or end_process, after its message),
// so that each exit path can be found with one search and stdout is always flushed before the
// process goes.
#pragma once

#include <cstdio>

// Exit statuses of the program. A status of -1 reaches the shell as 255.
constexpr int exit_ok = 0;      // success
constexpr int exit_usage = 1;   // a command-line mistake (after the usage text)
constexpr int exit_input = 1;   // input, layout, packing and verification errors
constexpr int exit_link = -1;   // serial port, programmer and target operation failures

// Called by an exit handler before work that may fail: from then on the process ends with
// _exit, since calling exit() again while the exit handlers run is undefined.
void die_inside_exit_handler();

#ifdef __MINGW32__
// mingw's own printf (the one C++ code calls) takes the C99 forms such as %zu.
#define ZARVIK_PRINTF gnu_printf
#else
#define ZARVIK_PRINTF printf
#endif
// Flushes stdout, prints the printf-formatted message on `stream` and ends the process with
// `status` (end_process).
[[noreturn]] void die(int status, std::FILE *stream, const char *format, ...)
    __attribute__((format(ZARVIK_PRINTF, 3, 4)));

// Ends the process with `status`: through exit(), so that the exit handlers run, or with _exit
// inside them. For a failure whose message has gone out already (warn).
[[noreturn]] void end_process(int status);

// A warning that lets the run go on: flushes stdout and prints the printf-formatted message
// on stderr.
void warn(const char *format, ...) __attribute__((format(ZARVIK_PRINTF, 1, 2)));

// stdout holds a line still to be continued (the Memory line while the TTF files are read,
// the progress line) from line_opened until line_closed. A message of die or warn, or one
// printed after end_open_line, then starts on a line of its own: the open line is ended with
// a newline on stdout first, unless the message itself begins with one.
void line_opened();
void line_closed();
void end_open_line();

// What the run's end tells its record: the status the process ends with (exit_ok until
// end_process or note_status sets another), and the first line of the run's first error
// message without the newlines and blanks before it, empty while none came. die notes its
// message; a failure whose message went out before end_process counts by it: noted with
// note_error or print_error. last_warning_line: the first line of the last warning, in the
// same form (empty while none came), for a failure that only warned on its way out.
void note_error(const char *text);
// Prints the printf-formatted message on `stream` and notes it (note_error), ending nothing.
void print_error(std::FILE *stream, const char *format, ...)
    __attribute__((format(ZARVIK_PRINTF, 2, 3)));
void note_status(int status);
int process_status();
const char *first_error_line();
const char *last_warning_line();
