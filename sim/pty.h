// The pseudo-terminal the host opens as its serial port, and what the host does to it.
//
// The sim keeps a slave descriptor of its own open for its whole life: the pty keeps its line
// settings while the host closes and reopens it, an exclusive open by the host (TIOCEXCL) does
// not lock the sim out, and tcgetattr on it shows what the host left behind. The host's opens
// and closes of the slave are seen through inotify on the slave's path.
#pragma once

#include <string>
#include <vector>

struct pty_t {
    int master = -1;      // non-blocking; the sim's end of the line
    int own_slave = -1;   // held open for the sim's lifetime; never read or written
    int watch = -1;       // inotify descriptor, non-blocking
    std::string slave_path;
};

// Creates the pty, opens the own slave descriptor, gives the line its "found" settings and
// starts watching the slave path. Ends the process on failure.
void pty_open(pty_t &pty);

// Gives the line the distinctive settings a host finds on opening it: 9600 baud, 2 stop bits,
// RTS/CTS and XON/XOFF flow control, canonical mode with echo and signals (NOFLSH: a signal
// character does not flush the queues), input CR-to-NL mapping and bit stripping, output
// processing. A host that does not set every one of these itself (or does
// not restore them) shows up in the line records. Data bits and parity cannot be among them:
// the Linux pty driver keeps every pty at 8 bits without parity and refuses other values.
// False when the settings cannot be applied.
bool pty_set_found_settings(const pty_t &pty);

// The line settings as one text, for example "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1": baud,
// data bits, parity (N, E, O, M or S), stop bits; raw=1 when none of ICANON, ECHO, ISIG, OPOST,
// ICRNL, INLCR, IGNCR, ISTRIP is set.
std::string pty_describe(const pty_t &pty);

// Readies the line for the next host after one has closed it: throws away what is still queued
// in both directions, lifts an exclusive open, and puts the found settings back. False when
// the settings cannot be put back.
bool pty_reset_after_host(const pty_t &pty);

enum class host_event { opened, closed };

// The host's opens and closes of the slave since the last call, in the order they happened.
std::vector<host_event> pty_read_events(const pty_t &pty);

// Closes the master: the host's next read sees end of file (and poll POLLHUP), its next write
// fails with EIO. The pty cannot be used again.
void pty_hang_up(pty_t &pty);
