/* zdata_read_zeros: a zero-run stream, every nonzero byte as itself, every pair 00 c as c + 1
 * zeros, with ELPM Z+ (which carries into RAMPZ across a 64 KiB line). No end checks:
 * zdata_read calls it only where the next 2 x count stream bytes lie inside flash, the most
 * that `count` bytes can take. */
#include <avr/io.h>
#include "zarvik_data_forms.h"

/* Arguments: the reader in r25:r24, the buffer in r23:r22, count in r20. `zeros` holds the
 * zeros still due from the current pair, in and out of the reader's field of that name; r1 is
 * the zero register throughout. */
#define reader_lo r24
#define count r20
#define bank r21
#define zeros r19
#define value r0
#define run r18            /* zeros stored now */

    .section .text.zdata_read_zeros,"ax",@progbits
    .global zdata_read_zeros
    .type zdata_read_zeros, @function
zdata_read_zeros:
    /* X: the buffer; Z and RAMPZ: the stream, loaded from the reader through Z. */
    movw r26, r22
    movw r30, reader_lo
    ldd zeros, Z+ZDATA_ZEROS
    ldd r18, Z+ZDATA_NEXT
    ldd value, Z+ZDATA_NEXT+1
    ldd bank, Z+ZDATA_NEXT+2
    out _SFR_IO_ADDR(RAMPZ), bank
    mov r30, r18
    mov r31, value
    tst zeros
    brne .Lrun
    rjmp .Lbyte
    /* A zero, then its pair's count: a zero alone takes 15 cycles; the further ones,
     * min(zeros, count) of them at once, 5 each after a set-up of 8. */
.Lpair:
    elpm zeros, Z+
    dec count
    breq .Ldone
    cpse zeros, r1
    rjmp .Lrun
    /* A nonzero byte: 10 cycles. */
.Lbyte:
    elpm value, Z+
    st X+, value
    tst value
    breq .Lpair
    dec count
    brne .Lbyte
    rjmp .Ldone
.Lrun:
    mov run, zeros
    cp count, zeros
    brsh .Lall
    mov run, count
.Lall:
    sub zeros, run
    sub count, run
.Lzero:
    st X+, r1
    dec run
    brne .Lzero
    tst count
    brne .Lbyte
.Ldone:
    /* The stream's new position and the zeros due back into the reader, through X. */
    in bank, _SFR_IO_ADDR(RAMPZ)
    movw r26, reader_lo
    st X+, r30
    st X+, r31
    st X, bank
    adiw r26, ZDATA_ZEROS - ZDATA_NEXT - 2
    st X, zeros
    ret
    .size zdata_read_zeros, .-zdata_read_zeros
