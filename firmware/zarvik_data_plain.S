/* zdata_read_plain: a plain stream, byte for byte, with ELPM Z+ (which carries into RAMPZ
 * across a 64 KiB line); zdata_send_plain: the same to the SPI. No end checks: they are called
 * only where the stream's next `count` bytes lie inside flash. */
#include <avr/io.h>
#include "zarvik_data_forms.h"

/* Arguments: the reader in r25:r24, the buffer in r23:r22, count in r20. */
#define reader_lo r24
#define count r20
#define bank r21

    .section .text.zdata_read_plain,"ax",@progbits
    .global zdata_read_plain
    .type zdata_read_plain, @function
zdata_read_plain:
    /* X: the buffer; Z and RAMPZ: the stream, loaded from the reader through Z. */
    movw r26, r22
    movw r30, reader_lo
    ldd r18, Z+ZDATA_NEXT
    ldd r19, Z+ZDATA_NEXT+1
    ldd bank, Z+ZDATA_NEXT+2
    out _SFR_IO_ADDR(RAMPZ), bank
    movw r30, r18
.Lbyte:
    elpm r0, Z+
    st X+, r0
    dec count
    brne .Lbyte
    /* The stream's new position back into the reader, through X. */
    in bank, _SFR_IO_ADDR(RAMPZ)
    movw r26, reader_lo
    st X+, r30
    st X+, r31
    st X, bank
    ret
    .size zdata_read_plain, .-zdata_read_plain

/* Arguments: the reader in r25:r24, the stop input in r23:r22, count in r20, the stop mask in
 * r18; returns the bytes sent in r24, r25 1 where the stop input ended it (T on the way). Each
 * byte goes to SPDR once SPIF says the one before has gone out, and the stop is looked at just
 * behind the write: the SPI sets the pace, 16 cycles a byte at f/2, and the rest falls into
 * it. */
#define mask r18
#define total r19

    .section .text.zdata_send_plain,"ax",@progbits
    .global zdata_send_plain
    .type zdata_send_plain, @function
zdata_send_plain:
    /* X: the stop input; Z and RAMPZ: the stream, loaded from the reader through Z. */
    clt
    mov total, count
    movw r26, r22
    movw r30, reader_lo
    ldd r22, Z+ZDATA_NEXT
    ldd r23, Z+ZDATA_NEXT+1
    ldd bank, Z+ZDATA_NEXT+2
    out _SFR_IO_ADDR(RAMPZ), bank
    movw r30, r22
.Lsend:
    elpm r22, Z+
.Lwait:
    sbis _SFR_IO_ADDR(SPSR), SPIF
    rjmp .Lwait
    out _SFR_IO_ADDR(SPDR), r22
    ld r0, X
    and r0, mask
    brne .Lstopped
    dec count
    brne .Lsend
    rjmp .Lsent
.Lstopped:
    dec count
    set
.Lsent:
    /* The stream's new position back into the reader, through X; the bytes sent. */
    in bank, _SFR_IO_ADDR(RAMPZ)
    movw r26, reader_lo
    st X+, r30
    st X+, r31
    st X, bank
    sub total, count
    mov r24, total
    clr r25
    bld r25, 0
    ret
    .size zdata_send_plain, .-zdata_send_plain
