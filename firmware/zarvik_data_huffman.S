/* zdata_read_huffman: `count` bytes of a Huffman stream into a buffer, and zdata_send_huffman:
 * the same bytes to the SPI, through the decoding table that zarvik_data.c built for the
 * block's tree (ZDATA_TABLE_SIZE bytes of RAM): the first half holds, for every value of the
 * next 8 code bits, the byte value their code stands for, the second half 2^length for a code
 * of at most 7 bits, or 0 for a longer one, whose first half entry is then the record reached
 * after 7 bits. No end checks: they are called only where every stream byte they can fetch
 * lies inside flash, and where the tree's records lie in one 64 KiB bank.
 *
 * The code bits are held in a window of two registers: `hi`, always 8 bits, the table's index;
 * `lo`, the n bits behind them (0 to 7) at its top, then a one bit that marks their end. A
 * code of length L moves the window L bits on: multiplying both by 2^L shifts hi and carries
 * lo's top bits into it in 7 cycles whatever L is. Where the mark has left lo, it is the
 * lowest one bit of hi, and the next stream byte fills the bits from there down. The reader
 * keeps the stream as `bits` (the unused bits of the last stream byte at the top, then the
 * mark) and `next`: the window is made from them on the way in, and given back on the way out,
 * one stream byte back. */
#include <avr/io.h>
#include "zarvik_data_forms.h"

/* Arguments: the reader in r25:r24, the buffer (or the stop input) in r23:r22, count in r20,
 * the table in r19:r18, the stop mask in r16; zdata_send_huffman returns the bytes sent in r24,
 * r25 1 where the stop input ended it. Both routines are one: the T flag tells which, and
 * the byte loops come twice, one copy for each place a byte goes (`put`). */
#define reader_lo r24
#define count r20
#define hi r18
#define lo r19
#define value r21          /* the byte value; a record number on the long walk */
#define shift r22          /* 2^L */
#define zero r23           /* mul takes r1, the zero register */
#define flash_bank r8      /* the stream's bank, while RAMPZ holds the tree's */
#define tree_bank r9
#define tree_lo r10        /* the tree's address, bits 0 to 7 and 8 to 15 */
#define tree_hi r11
#define mark r12
#define byte r13           /* the stream byte just fetched */
#define stream_lo r14      /* the long walk: the stream (else in Z), while Z reads records */
#define stream_hi r15
#define table_lo r16       /* r17 */
#define one r6             /* the byte value of the one-bit code */
#define flag r7            /* the long walk: the entry is a record */
#define total r4           /* count on the way in: the bytes put are total - count */
#define mask r5            /* the stop input's bits */
#define four r3            /* the long walk: a record's size */
#define stopped r2         /* 1 once the stop input ended zdata_send_huffman */

/* A byte out: into the buffer; or to the SPI once SPIF says the byte before has gone out, and
 * then, unless the stop input is low, on at `stopped`. The stop is looked at just behind the
 * write, with every byte before it gone out and this one not, as the reference loop looks at
 * it: 7 cycles in place of 2, the last 4 while the byte shifts. r0 is free here. */
.macro put reg, sink, stopped
.ifc \sink,buffer
    st X+, \reg
.else
.Lwait\@:
    sbis _SFR_IO_ADDR(SPSR), SPIF
    rjmp .Lwait\@
    out _SFR_IO_ADDR(SPDR), \reg
    ld r0, X
    and r0, mask
    brne \stopped
.endif
.endm

/* One byte through the table, then on at `loop`: 22 cycles for a code of at most 7 bits,
 * 16 more where a stream byte is fetched (the refill, as in .Lrefill, with the byte's store of
 * its own); a longer code walks. */
.macro code loop, sink
    movw r28, table_lo
    add r28, hi
    adc r29, zero
    ld value, Y
    inc r29
    ld shift, Y
    mul hi, shift
    mov hi, r0
    mul lo, shift
    or hi, r1
    tst r0
    breq .Lspecial\@             /* the mark has left lo, or the code is longer */
    mov lo, r0
.Lstore\@:
    put value, \sink, .Lstop\@
    dec count
    brne \loop
    rjmp .Lout
.Lstop\@:
    dec count
    inc stopped
    rjmp .Lout
.Lspecial\@:
    tst shift
    breq .Llonger\@
    mov mark, hi
    neg mark
    and mark, hi
    eor hi, mark
    elpm byte, Z+
    lsl mark
    mul byte, mark
    or hi, r1
    lsr mark
    mov lo, r0
    or lo, mark
    put value, \sink, .Lstop\@
    dec count
    brne \loop
    rjmp .Lout
.Llonger\@:
    rcall .Llong
    rjmp .Lstore\@
.endm

/* The one-bit code: the window one bit on, then on at `loop`. */
.macro one loop, sink
    lsl lo
    rol hi
    tst lo
    brne .Lput\@
    rcall .Lrefill
.Lput\@:
    put one, \sink, .Lstop\@
    dec count
    brne \loop
    rjmp .Lout
.Lstop\@:
    dec count
    inc stopped
    rjmp .Lout
.endm

    .section .text.zdata_read_huffman,"ax",@progbits
    .global zdata_read_huffman
    .type zdata_read_huffman, @function
zdata_read_huffman:
    clt
    rjmp .Lenter

    .global zdata_send_huffman
    .type zdata_send_huffman, @function
zdata_send_huffman:
    set
.Lenter:
    push r2
    push r3
    push r4
    push r5
    push r6
    push r7
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    push r16
    push r17
    push r28
    push r29
    mov mask, r16
    mov total, count
    movw table_lo, r18
    movw r26, r22
    ldi shift, 4
    mov four, shift
    clr stopped
    clr zero
    /* The reader's stream (into Z and RAMPZ, where it stays: Y reads the table), tree and
     * bits, through Y. */
    movw r28, reader_lo
    ldd r30, Y+ZDATA_NEXT
    ldd r31, Y+ZDATA_NEXT+1
    ldd value, Y+ZDATA_NEXT+2
    out _SFR_IO_ADDR(RAMPZ), value
    ldd tree_lo, Y+ZDATA_TREE
    ldd tree_hi, Y+ZDATA_TREE+1
    ldd tree_bank, Y+ZDATA_TREE+2
    ldd mark, Y+ZDATA_BITS
    /* The window: bits' k unused bits, then the next stream byte. */
    elpm byte, Z+
    mov shift, mark
    neg shift
    and shift, mark               /* bits' mark, 0x80 >> k; 0 for bits 0 */
    cpi shift, 0x80
    brsh .Lwhole
    tst shift
    breq .Lwhole
    mov hi, mark
    eor hi, shift                 /* the k bits */
    mov lo, shift
    lsl shift                     /* 2^(8 - k) */
    mul byte, shift
    or hi, r1                     /* ... and the byte's first 8 - k */
    or lo, r0                     /* its last k, above the mark */
    rjmp .Lmodes
.Lwhole:
    mov hi, byte
    ldi lo, 0x80

    /* Where a bit at the root leads to a leaf (the commonest byte of most FPGA data, coded
     * in one bit), a loop that tests for it first: 12 cycles for that byte, 2 more for the
     * others. The table tells: 2^1 for the windows 00 or FF. T picks the copy of the loops:
     * clear for the buffer, set for the SPI. */
.Lmodes:
    movw r28, table_lo
    inc r29
    ld shift, Y
    dec r29
    ld one, Y
    cpi shift, 2
    brne .Lnot_zero_bit
    brtc .Lzero_bit_far
    rjmp .Lspi_zero_bit
.Lnot_zero_bit:
    subi r28, lo8(-511)
    sbci r29, hi8(-511)
    ld shift, Y
    dec r29
    ld one, Y
    cpi shift, 2
    brne .Lno_one_bit
    brtc .Lone_bit
    rjmp .Lspi_one_bit
.Lno_one_bit:
    brtc .Lcode_far
    rjmp .Lspi_code
.Lzero_bit_far:
    rjmp .Lzero_bit
.Lcode_far:
    rjmp .Lcode

.Lone_bit:
    sbrc hi, 7
    rjmp .Lone
    code .Lone_bit, buffer
.Lone:
    one .Lone_bit, buffer

.Lzero_bit:
    sbrs hi, 7
    rjmp .Lzero
    code .Lzero_bit, buffer
.Lzero:
    one .Lzero_bit, buffer

.Lcode:
    code .Lcode, buffer

.Lspi_one_bit:
    sbrc hi, 7
    rjmp .Lspi_one
    code .Lspi_one_bit, spi
.Lspi_one:
    one .Lspi_one_bit, spi

.Lspi_zero_bit:
    sbrs hi, 7
    rjmp .Lspi_zero
    code .Lspi_zero_bit, spi
.Lspi_zero:
    one .Lspi_zero_bit, spi

.Lspi_code:
    code .Lspi_code, spi

    /* A longer code: hi again from the table's address, 7 bits on, then the records'
     * entries one code bit at a time: 24 cycles a bit. */
.Llong:
    mov hi, r28
    sub hi, table_lo
    ldi shift, 0x80
    mul hi, shift
    mov hi, r0
    mul lo, shift
    or hi, r1
    tst r0
    breq .Llong_refill
    mov lo, r0
.Llong_walk:
    in flash_bank, _SFR_IO_ADDR(RAMPZ)
    movw stream_lo, r30
.Lwalk:
    mul value, four
    movw r30, r0
    sbrc hi, 7
    adiw r30, 2
    add r30, tree_lo
    adc r31, tree_hi
    out _SFR_IO_ADDR(RAMPZ), tree_bank
    elpm value, Z+
    elpm flag, Z
    out _SFR_IO_ADDR(RAMPZ), flash_bank
    lsl lo
    rol hi
    tst lo
    brne .Lwalked
    movw r30, stream_lo
    rcall .Lrefill
    movw stream_lo, r30
    in flash_bank, _SFR_IO_ADDR(RAMPZ)
.Lwalked:
    tst flag
    brne .Lwalk
    movw r30, stream_lo
    ret
.Llong_refill:
    rcall .Lrefill
    rjmp .Llong_walk

.Lrefill:
    mov mark, hi
    neg mark
    and mark, hi
    eor hi, mark
    elpm byte, Z+
    lsl mark
    mul byte, mark
    or hi, r1
    lsr mark
    mov lo, r0
    or lo, mark
    ret

    /* Back to the reader: next one stream byte back, bits the window's first n bits and the
     * mark (0x80 for none); for zdata_send_huffman, the bytes sent, and 1 above them where
     * the stop input ended it. */
.Lout:
    mov shift, lo
    neg shift
    and shift, lo                 /* 0x80 >> n */
    mov value, shift
    lsl value
    neg value                     /* keeps hi's first n bits */
    and hi, value
    or hi, shift
    in value, _SFR_IO_ADDR(RAMPZ)
    sbiw r30, 1
    sbc value, zero
    movw r26, reader_lo
    st X+, r30
    st X+, r31
    st X, value
    adiw r26, ZDATA_BITS - ZDATA_NEXT - 2
    st X, hi
    sub total, count
    mov r24, total
    mov r25, stopped
    clr r1
    pop r29
    pop r28
    pop r17
    pop r16
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop r7
    pop r6
    pop r5
    pop r4
    pop r3
    pop r2
    ret
    .size zdata_read_huffman, .-zdata_read_huffman
    .size zdata_send_huffman, .-zdata_send_huffman
