// The modem control lines of an open serial line, as the POSIX port layer (serial_posix.cpp)
// reaches them: it raises RTS in serial_set_state and, when RTS was low at serial_save_state,
// lowers it again in serial_close. Every control-line call of the port layer goes through
// serial_modem_lines, so that a test can watch them; a pseudo-terminal has no modem lines.
// So does serial_close's look at the output still queued, which must come before the
// settings are put back, and which a pseudo-terminal always answers with nothing.
#pragma once

struct serial_modem_lines_t {
    // Reads the lines (TIOCM_* bits) of `fd` into `lines`; false when the device has none.
    bool (*get)(int fd, int &lines);
    // Raises or lowers the lines named by the TIOCM_* bits of `lines`; failures are ignored.
    void (*raise)(int fd, int lines);
    void (*lower)(int fd, int lines);
    // The bytes still queued for output on `fd` (TIOCOUTQ) into `bytes`; false when the
    // device cannot say.
    bool (*queued)(int fd, int &bytes);
};

// The calls in use; the system's ioctl calls unless a test put others in place.
extern serial_modem_lines_t serial_modem_lines;
