/* zdata_read_plain: a plain stream, byte for byte, with ELPM Z+ (which carries into RAMPZ
 * across a 64 KiB line). No end checks: zdata_read calls it only where the stream's next
 * `count` bytes lie inside flash. */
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
