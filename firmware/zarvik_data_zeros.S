/* zdata_read_zeros: a zero-run stream, every nonzero byte as itself, every pair 00 c as c + 1
 * zeros, with ELPM Z+ (which carries into RAMPZ across a 64 KiB line); zdata_send_zeros: the
 * same to the SPI. No end checks: they are called only where the next 2 x count stream bytes
 * lie inside flash, the most that `count` bytes can take. */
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

/* Arguments: the reader in r25:r24, the stop input in r23:r22, count in r20, the stop mask in
 * r18; returns the bytes sent in r24, r25 1 where the stop input ended it (T on the way). Each
 * byte goes to SPDR once SPIF says the one before has gone out; the stop is looked at behind
 * the write, once the reader's state has taken the byte (a zero's count read): the SPI sets the
 * pace, and the rest falls into its 16 cycles. */
#define mask r18
#define total r22
#define input r23

.macro send reg
.Lwait\@:
    sbis _SFR_IO_ADDR(SPSR), SPIF
    rjmp .Lwait\@
    out _SFR_IO_ADDR(SPDR), \reg
.endm

    .section .text.zdata_send_zeros,"ax",@progbits
    .global zdata_send_zeros
    .type zdata_send_zeros, @function
zdata_send_zeros:
    /* X: the stop input; Z and RAMPZ: the stream, loaded from the reader through Z. */
    clt
    movw r26, r22
    mov total, count
    movw r30, reader_lo
    ldd zeros, Z+ZDATA_ZEROS
    ldd input, Z+ZDATA_NEXT
    ldd value, Z+ZDATA_NEXT+1
    ldd bank, Z+ZDATA_NEXT+2
    out _SFR_IO_ADDR(RAMPZ), bank
    mov r30, input
    mov r31, value
    tst zeros
    brne .Lsend_run
    /* A nonzero byte; a zero, then its pair's count. */
.Lsend_byte:
    elpm value, Z+
    send value
    dec count
    tst value
    brne .Lsend_next
    elpm zeros, Z+
.Lsend_next:
    ld input, X
    and input, mask
    brne .Lstopped
    tst count
    breq .Lsent
    tst zeros
    breq .Lsend_byte
    /* The zeros still due from a pair, one by one, as the SPI takes them. */
.Lsend_run:
    send r1
    dec zeros
    dec count
    rjmp .Lsend_next
.Lstopped:
    set
.Lsent:
    /* The stream's new position and the zeros due back into the reader, through X; the
     * bytes sent. */
    in bank, _SFR_IO_ADDR(RAMPZ)
    movw r26, reader_lo
    st X+, r30
    st X+, r31
    st X, bank
    adiw r26, ZDATA_ZEROS - ZDATA_NEXT - 2
    st X, zeros
    sub total, count
    mov r24, total
    clr r25
    bld r25, 0
    ret
    .size zdata_send_zeros, .-zdata_send_zeros
