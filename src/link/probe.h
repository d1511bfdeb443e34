// Bringing a freshly opened (or freshly erased) programmer connection into a known state.
#pragma once

struct avr_t;

// Signs on until three answers in a row name an STK500 or an AVRISP (six failed attempts are
// allowed before the first good one, none after it), sets the ISP clock, reads the programmer's
// parameters, enters programming mode, empties the load-address cache, reads the signature,
// prints the board report at debug >= 1 and identifies the target. Leaves the page buffer
// alone. Ends the process (status -1) when the programmer cannot be brought up.
void avr_probe(avr_t *avr);

// Prints the board report of an already probed record on stdout; the top card, voltages and
// oscillator only for an STK500.
void avr_board_report(const avr_t *avr);

// Erases the whole chip (flash and lock bits), then probes the programmer again: a protected
// part shows its real signature only after the erase. Ends the process (status -1) when the
// programmer refuses the erase.
void avr_erase(avr_t *avr);

// True once the programmer has accepted an erase of the chip, whatever failed after it.
bool avr_erased(const avr_t *avr);
