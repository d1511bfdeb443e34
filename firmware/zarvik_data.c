#include "zarvik_data.h"

#include <avr/io.h>
#include <string.h>

/* Flash byte addresses need 17 bits: 24-bit arithmetic costs three instructions where 32-bit
 * costs four. */
typedef __uint24 address_t;

/* The walk starts with `form` as the flag of its root entry. */
enum {
    ZDATA_FORM_LEAF,     /* every byte is `root`: a tree of one leaf, or a broken one */
    ZDATA_FORM_TREE,     /* Huffman, walked from the record `root` */
    ZDATA_FORM_STREAM,   /* zero-run, or plain in the ZDATA_PLAIN build */
    ZDATA_FORM_ERASED = 0xFF   /* nothing to read: erased flash; the root byte it read */
};

/* "main" read as a 32-bit little-endian word. */
#define MAIN_ID 0x6E69616DUL

/* The next packed byte at `next`, which it passes; 0 at the end of flash, where it stays.
 * The end is a 64 KiB line, so the bank byte alone tells; the byte goes straight to the
 * return register. */
static __attribute__((noinline)) uint8_t take(zdata_reader_t *reader)
{
    const address_t at = reader->next;
    if ((uint8_t)(at >> 16) >= (uint8_t)(ZDATA_FLASH_END >> 16))
        return 0;
    register uint8_t value __asm__("r24");
    __asm__("out __RAMPZ__, %C1\n"
            "movw r30, %A1\n"
            "elpm %0, Z"
            : "=r"(value)
            : "r"(at)
            : "r30", "r31");
    reader->next = at + 1;
    return value;
}

/* The next four packed bytes, as one little-endian number, which is left in `left`. */
static __attribute__((noinline)) uint32_t take_dword(zdata_reader_t *reader)
{
    uint8_t *const bytes = (uint8_t *)&reader->left;
    for (uint8_t k = 0; k < 4; ++k)
        bytes[k] = take(reader);
    return reader->left;
}

/* --- directory ----------------------------------------------------------------------------- */

/* The address of the block `id` in the directory at `directory`, 0 when there is none;
 * without an id (zdata_main), that of "main", or else `directory` itself unless the block
 * there is erased. A directory begins with "main", whose block lies just behind the zero
 * entry that ends the directory, with two or more entries in front of that; everything read
 * then lies in front of block 0, inside flash. zdata_main comes through here, not through a
 * function of its own, which saves the library a call. */
uint32_t zdata_find(uint32_t directory, const char id[4])
{
    zdata_reader_t cursor;
    cursor.next = directory;
    if (directory <= ZDATA_FLASH_END - 24 && take_dword(&cursor) == MAIN_ID &&
        take_dword(&cursor) <= ZDATA_FLASH_END - 2) {
        const address_t first = cursor.left;
        /* In 24 bits, a block 0 in front of the directory gives a span far beyond flash. */
        address_t span = first - (address_t)directory;
        uint8_t nonzero = 0;
        cursor.next = first - 8;
        for (uint8_t k = 0; k < 8; ++k)
            nonzero |= take(&cursor);
        if (span - 24 <= ZDATA_FLASH_END && (uint8_t)span % 8 == 0 && nonzero == 0) {
            if (!id)
                return first;
            for (cursor.next = directory; span > 8; span -= 8) {
                uint8_t match = 1;
                for (uint8_t k = 0; k < 4; ++k)
                    match &= take(&cursor) == (uint8_t)id[k];
                const uint32_t block = take_dword(&cursor);
                if (match)
                    return block < ZDATA_FLASH_END ? block : 0;
            }
        }
    }
    if (id)
        return 0;
    zdata_open(&cursor, directory);
    return cursor.form == ZDATA_FORM_ERASED ? 0 : directory;
}

uint32_t zdata_main(uint32_t region)
{
    return zdata_find(region, 0);
}

/* --- opening a block ----------------------------------------------------------------------- */

/* A block that does not fit keeps `left` at 0: nothing of it is ever read; so does block 0,
 * the vector table, which is what zdata_find and zdata_main give for none. A Huffman block's
 * m records are read once, to check that every inner entry names a record below its own, as
 * a tree built bottom-up does: then no walk from a record below m can loop or leave them. */
uint32_t zdata_open(zdata_reader_t *reader, uint32_t block)
{
    memset(reader, 0, sizeof *reader);
    if (block - 1 > ZDATA_FLASH_END - 3)
        return 0;
    reader->next = block;
    uint8_t *const length = (uint8_t *)&reader->left;
    length[0] = take(reader);
    length[1] = take(reader);
    if ((length[0] & length[1]) != 0xFF) {
        reader->form = ZDATA_FORM_STREAM;
        return reader->left;
    }
    take_dword(reader);
    const uint8_t nodes = take(reader), root = take(reader);
    /* Erased flash: FF FF, then m 255 and root 255. No writer makes that: a tree of 255 inner
     * nodes is built bottom-up, so its root is the last record, 254, and a root byte 255
     * comes only with m 0 (an empty source, or the one leaf 255). The length is left aside:
     * 65535 or 131071 source bytes read FF FF there too. Zero-run and plain blocks never
     * begin FF FF, as their length is at most 65534. */
    if ((nodes & root) == 0xFF) {
        reader->form = root;   /* ZDATA_FORM_ERASED, with a byte less than loading it */
        return reader->left = 0;
    }
    const address_t tree = reader->next;
    reader->tree = tree;
    /* A well-formed block has a stream byte behind its records, in front of the end. A header
     * that runs past the end fails this as well: its bytes read as 0 and leave `next` there. */
    if (tree + 4 * (uint16_t)nodes >= ZDATA_FLASH_END)
        return reader->left = 0;
    uint8_t sound = nodes == 0 || root < nodes;
    for (uint8_t record = 0, second = 0; record < nodes; record += second, second ^= 1) {
        const uint8_t number = take(reader);
        if (take(reader) != 0 && number >= record)
            sound = 0;
    }
    if (sound) {
        reader->root = root;
        reader->form = nodes != 0;
    }
    return reader->left;
}

/* --- reading ------------------------------------------------------------------------------- */

/* Every form in hand-written loops, since C leaves a byte at two to three times the cycles.
 * Fast loops where nothing can reach the end of flash: a stream that starts at least 510
 * bytes in front of it (a byte takes at most two packed bytes) is read with ELPM Z+ and no
 * checks; a Huffman tree whose records 0 to the root (all a walk can reach, as zdata_open
 * checked) lie in one 64 KiB bank is walked with RAMPZ set once, entry addresses in 16 bits
 * and the root's two entries in registers, so that a one-bit code reads no record; its
 * stream fetch, once a byte, is the checked one. Elsewhere (the last 510 bytes, a tree across
 * a 64 KiB line, a one-leaf tree) one general loop, whose fetch (label 5), like take, yields
 * 0 at or behind the end and does not advance, so that malformed data cannot take a read past
 * it; its Huffman entry address is computed in 24 bits for every code bit. ELPM Z+ carries
 * into RAMPZ. The general walk keeps the record number in the register of `zeros`, which a
 * Huffman block does not use; the fast walk's mul leaves r1 to be cleared on the way out. */
uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size)
{
    uint8_t count = size;
    if (reader->left < count)
        count = (uint8_t)reader->left;
    if (count == 0)
        return 0;
    reader->left -= count;
    address_t stream = reader->next;
    uint8_t bits = reader->bits, left = count;
    /* `form` until the form is known, then a count or the multiplier 4. */
    uint8_t four = reader->form;
    /* Low byte `zeros`; the fast walk's entry, number and flag. */
    uint16_t entry = reader->zeros;
    uint16_t entry0, entry1;   /* the fast walk: the root's two entries */
    __asm__ volatile(
        "    sbrs %[four], 1\n"
        "    rjmp 20f\n"
        /* A stream: fast when it starts below 0x1FE00. */
        "    cpi  %C[stream], 1\n"
        "    brlo 11f\n"
        "    brne 1f\n"
        "    cpi  %B[stream], 0xFE\n"
        "    brsh 1f\n"
        "11: out  __RAMPZ__, %C[stream]\n"
        "    movw r30, %A[stream]\n"
#ifdef ZDATA_PLAIN
        "12: elpm __tmp_reg__, Z+\n"
        "    st   X+, __tmp_reg__\n"
        "    dec  %[left]\n"
        "    brne 12b\n"
#else
        "    tst  %A[entry]\n"
        "    brne 14f\n"
        "12: elpm __tmp_reg__, Z+\n"
        "    st   X+, __tmp_reg__\n"
        "    tst  __tmp_reg__\n"
        "    breq 13f\n"
        "    dec  %[left]\n"
        "    brne 12b\n"
        "    rjmp 16f\n"
        "13: elpm %A[entry], Z+\n"             /* a pair: this zero and `zeros` more */
        "    dec  %[left]\n"
        "    breq 16f\n"
        "14: mov  %[four], %A[entry]\n"        /* min(zeros, left) of them now */
        "    cp   %[left], %A[entry]\n"
        "    brsh 15f\n"
        "    mov  %[four], %[left]\n"
        "15: sub  %A[entry], %[four]\n"
        "    sub  %[left], %[four]\n"
        "    tst  %[four]\n"
        "    breq 17f\n"
        "18: st   X+, __zero_reg__\n"
        "    dec  %[four]\n"
        "    brne 18b\n"
        "17: tst  %[left]\n"
        "    brne 12b\n"
#endif
        "16: in   %C[stream], __RAMPZ__\n"
        "    movw %A[stream], r30\n"
        "    rjmp 9f\n"
#ifdef ZDATA_PLAIN
        "1:  rcall 5f\n"
        "    st   X+, %[bits]\n"
        "    dec  %[left]\n"
        "    brne 1b\n"
        "    rjmp 9f\n"
#else
        "1:  tst  %A[entry]\n"
        "    breq 2f\n"
        "    dec  %A[entry]\n"                 /* a zero still due from the last pair */
        "    st   X+, __zero_reg__\n"
        "    rjmp 3f\n"
        "2:  rcall 5f\n"
        "    st   X+, %[bits]\n"
        "    tst  %[bits]\n"
        "    brne 3f\n"
        "    rcall 5f\n"                      /* a pair: this zero and `bits` more */
        "    mov  %A[entry], %[bits]\n"
        "3:  dec  %[left]\n"
        "    brne 1b\n"
        "    rjmp 9f\n"
#endif
        /* Huffman: fast when records 0 to the root, all the walk can reach, lie in one
         * 64 KiB bank. */
        "20: sbrs %[four], 0\n"
        "    rjmp 0f\n"
        "    ldi  %[four], 4\n"
        "    mul  %[root], %[four]\n"
        "    movw r30, r0\n"
        "    adiw r30, 3\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    brcc 21f\n"
        "    clr  __zero_reg__\n"
        "0:  mov  %A[entry], %[root]\n"        /* the walk starts at the root */
        "    mov  __tmp_reg__, %[four]\n"     /* 0: the root is the byte */
        "6:  tst  __tmp_reg__\n"
        "    breq 8f\n"
        "    lsl  %[bits]\n"                  /* C: the next code bit */
        "    brne 7f\n"
        "    rcall 5f\n"                      /* only the end mark was left, or nothing */
        "    sec\n"
        "    rol  %[bits]\n"                  /* the end mark in, the first bit out */
        "7:  mov  r30, %A[entry]\n"            /* Z = tree + 4 x record + 2 x bit */
        "    clr  r31\n"
        "    rol  r30\n"
        "    rol  r31\n"
        "    lsl  r30\n"
        "    rol  r31\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    mov  %A[entry], %C[tree]\n"
        "    adc  %A[entry], __zero_reg__\n"
        "    out  __RAMPZ__, %A[entry]\n"
        "    elpm %A[entry], Z+\n"
        "    elpm __tmp_reg__, Z\n"
        "    rjmp 6b\n"
        "8:  st   X+, %A[entry]\n"
        "    dec  %[left]\n"
        "    brne 0b\n"
        "    rjmp 9f\n"
        "5:  clr  %[bits]\n"
        "    cpi  %C[stream], %[end_bank]\n"
        "    brsh 4f\n"
        "    out  __RAMPZ__, %C[stream]\n"
        "    movw r30, %A[stream]\n"
        "    elpm %[bits], Z\n"
        "    subi %A[stream], 0xFF\n"
        "    sbci %B[stream], 0xFF\n"
        "    sbci %C[stream], 0xFF\n"
        "4:  ret\n"
        /* The fast walk. The root's entries are held in registers, so that a code of one
         * bit reads no record. */
        "21: movw r30, r0\n"
        "    clr  __zero_reg__\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    out  __RAMPZ__, %C[tree]\n"
        "    elpm %A[entry0], Z+\n"
        "    elpm %B[entry0], Z+\n"
        "    elpm %A[entry1], Z+\n"
        "    elpm %B[entry1], Z\n"
        "22: lsl  %[bits]\n"                  /* C: the next code bit */
        "    breq 26f\n"
        "23: movw %[entry], %[entry0]\n"
        "    brcc 24f\n"
        "    movw %[entry], %[entry1]\n"
        "24: sbrs %B[entry], 0\n"
        "    rjmp 29f\n"
        "25: mul  %A[entry], %[four]\n"       /* Z = tree + 4 x record + 2 x bit */
        "    movw r30, r0\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    lsl  %[bits]\n"
        "    breq 27f\n"
        "28: brcc 30f\n"
        "    adiw r30, 2\n"
        "30: elpm %A[entry], Z+\n"
        "    elpm %B[entry], Z\n"
        "    sbrc %B[entry], 0\n"
        "    rjmp 25b\n"
        "29: st   X+, %A[entry]\n"
        "    dec  %[left]\n"
        "    brne 22b\n"
        "    clr  __zero_reg__\n"
        "    rjmp 9f\n"
        "26: rcall 5b\n"                      /* the next stream byte, at the root */
        "    out  __RAMPZ__, %C[tree]\n"
        "    sec\n"
        "    rol  %[bits]\n"
        "    rjmp 23b\n"
        "27: rcall 5b\n"                      /* ... inside the tree: Z again from r1:r0 */
        "    out  __RAMPZ__, %C[tree]\n"
        "    movw r30, r0\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    sec\n"
        "    rol  %[bits]\n"
        "    rjmp 28b\n"
        "9:\n"
        : [bits] "+r"(bits), [left] "+r"(left), "+x"(buffer),
          [stream] "+d"(stream), [four] "+d"(four), [entry] "+r"(entry), [entry0] "=&r"(entry0),
          [entry1] "=&r"(entry1)
        : [root] "r"(reader->root), [tree] "r"(reader->tree),
          [end_bank] "M"(ZDATA_FLASH_END >> 16)
        : "r0", "r30", "r31", "memory");
    reader->bits = bits;
    reader->zeros = (uint8_t)entry;
    reader->next = stream;
    return count;
}

uint8_t zdata_read_byte(zdata_reader_t *reader)
{
    uint8_t value = 0;
    zdata_read(reader, &value, 1);
    return value;
}
