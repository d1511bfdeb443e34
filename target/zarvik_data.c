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
    ZDATA_FORM_STREAM    /* zero-run, or plain in the ZDATA_PLAIN build */
};

/* "main" read as a 32-bit little-endian word. */
#define MAIN_ID 0x6E69616DUL

/* The only far reads outside zdata_read's loop; every caller has checked that the bytes lie
 * in front of ZDATA_FLASH_END. */
static __attribute__((noinline)) uint8_t far_byte(address_t address)
{
    uint8_t value;
    __asm__("out __RAMPZ__, %C1\n"
            "movw r30, %A1\n"
            "elpm %0, Z"
            : "=r"(value)
            : "r"(address)
            : "r30", "r31");
    return value;
}

static __attribute__((noinline)) uint32_t far_dword(address_t address)
{
    uint32_t value;
    __asm__("out __RAMPZ__, %C1\n"
            "movw r30, %A1\n"
            "elpm %A0, Z+\n"
            "elpm %B0, Z+\n"
            "elpm %C0, Z+\n"
            "elpm %D0, Z"
            : "=&r"(value)
            : "r"(address)
            : "r30", "r31");
    return value;
}

/* The next packed byte at `next`, which it passes; 0 at the end of flash, where it stays. */
static uint8_t take(zdata_reader_t *reader)
{
    if (reader->next >= ZDATA_FLASH_END)
        return 0;
    return far_byte(reader->next++);
}

/* --- directory ----------------------------------------------------------------------------- */

/* The address of the block with the id `want` in the directory at `directory`; when there
 * is none, `directory` itself if `or_directory`, else 0. A directory begins with "main",
 * whose block lies just behind the zero entry that ends the directory, with two or more
 * entries in front of that; everything read then lies in front of block 0, inside flash. */
static __attribute__((noinline)) uint32_t find(uint32_t directory, uint32_t want,
                                               uint8_t or_directory)
{
    if (directory <= ZDATA_FLASH_END - 24 && far_dword(directory) == MAIN_ID) {
        const address_t at = directory;
        const uint32_t first = far_dword(at + 4);
        /* In 24 bits, a block 0 in front of the directory gives a span far beyond flash. */
        address_t span = (address_t)first - at;
        if (first <= ZDATA_FLASH_END - 2 && span - 24 <= ZDATA_FLASH_END && span % 8 == 0 &&
            far_dword(first - 8) == 0 && far_dword(first - 4) == 0)
            for (address_t entry = at; span > 8; entry += 8, span -= 8)
                if (far_dword(entry) == want) {
                    const uint32_t block = far_dword(entry + 4);
                    return block < ZDATA_FLASH_END ? block : 0;
                }
    }
    return or_directory ? directory : 0;
}

uint32_t zdata_find(uint32_t directory, const char id[4])
{
    uint32_t want;
    memcpy(&want, id, 4);
    return find(directory, want, 0);
}

uint32_t zdata_main(uint32_t region)
{
    return find(region, MAIN_ID, 1);
}

/* --- opening a block ----------------------------------------------------------------------- */

/* A block that does not fit keeps `left` at 0: nothing of it is ever read. A Huffman block's
 * m records are read once, to check that every inner entry names a record below its own, as
 * a tree built bottom-up does: then no walk from a record below m can loop or leave them. */
uint32_t zdata_open(zdata_reader_t *reader, uint32_t block)
{
    memset(reader, 0, sizeof *reader);
    if (block > ZDATA_FLASH_END - 2)
        return 0;
    reader->next = block;
    uint8_t *const length = (uint8_t *)&reader->left;
    length[0] = take(reader);
    length[1] = take(reader);
    if ((length[0] & length[1]) != 0xFF) {
        reader->form = ZDATA_FORM_STREAM;
        return reader->left;
    }
    if (block > ZDATA_FLASH_END - 8)
        return reader->left = 0;
    for (uint8_t k = 0; k < 4; ++k)
        length[k] = take(reader);
    const uint8_t nodes = take(reader), root = take(reader);
    reader->tree = reader->next;
    if (reader->next + 4 * (uint16_t)nodes > ZDATA_FLASH_END)
        return reader->left = 0;
    uint8_t sound = nodes == 0 || root < nodes;
    for (uint8_t record = 0; record < nodes; ++record)
        for (uint8_t entry = 0; entry < 2; ++entry) {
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

/* One loop for every form. Its fetch (label 5) is the only read of packed bytes: at or behind
 * the end of flash it yields 0 and does not advance, so malformed data cannot take a read
 * past it. A Huffman entry's address is computed in 24 bits for every code bit, and ELPM Z+
 * carries into RAMPZ, so records may cross a 64 KiB line. */
uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size)
{
    uint8_t count = size;
    if (reader->left < count)
        count = (uint8_t)reader->left;
    if (count == 0)
        return 0;
    reader->left -= count;
    address_t stream = reader->next;
    uint8_t bits = reader->bits, zeros = reader->zeros, left = count, number, flag;
    __asm__ volatile(
        "    sbrs %[form], 1\n"
        "    rjmp 0f\n"
#ifdef ZDATA_PLAIN
        "1:  rcall 5f\n"
        "    st   X+, %[bits]\n"
        "    dec  %[left]\n"
        "    brne 1b\n"
        "    rjmp 9f\n"
#else
        "1:  tst  %[zeros]\n"
        "    breq 2f\n"
        "    dec  %[zeros]\n"                 /* a zero still due from the last pair */
        "    st   X+, __zero_reg__\n"
        "    rjmp 3f\n"
        "2:  rcall 5f\n"
        "    st   X+, %[bits]\n"
        "    tst  %[bits]\n"
        "    brne 3f\n"
        "    rcall 5f\n"                      /* a pair: this zero and `bits` more */
        "    mov  %[zeros], %[bits]\n"
        "3:  dec  %[left]\n"
        "    brne 1b\n"
        "    rjmp 9f\n"
#endif
        "0:  mov  %[number], %[root]\n"       /* the walk starts at the root */
        "    mov  %[flag], %[form]\n"        /* 0: the root is the byte */
        "6:  tst  %[flag]\n"
        "    breq 8f\n"
        "    lsl  %[bits]\n"                  /* C: the next code bit */
        "    brne 7f\n"
        "    rcall 5f\n"                      /* only the end mark was left, or nothing */
        "    sec\n"
        "    rol  %[bits]\n"                  /* the end mark in, the first bit out */
        "7:  mov  r30, %[number]\n"           /* Z = tree + 4 x record + 2 x bit */
        "    clr  r31\n"
        "    rol  r30\n"
        "    rol  r31\n"
        "    lsl  r30\n"
        "    rol  r31\n"
        "    add  r30, %A[tree]\n"
        "    adc  r31, %B[tree]\n"
        "    mov  %[number], %C[tree]\n"
        "    adc  %[number], __zero_reg__\n"
        "    out  __RAMPZ__, %[number]\n"
        "    elpm %[number], Z+\n"
        "    elpm %[flag], Z\n"
        "    rjmp 6b\n"
        "8:  st   X+, %[number]\n"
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
        "9:\n"
        : [bits] "+r"(bits), [zeros] "+r"(zeros), [left] "+r"(left), "+x"(buffer),
          [stream] "+d"(stream), [number] "=&r"(number), [flag] "=&r"(flag)
        : [form] "r"(reader->form), [root] "r"(reader->root), [tree] "r"(reader->tree),
          [end_bank] "M"(ZDATA_FLASH_END >> 16)
        : "r30", "r31", "memory");
    reader->bits = bits;
    reader->zeros = zeros;
    reader->next = stream;
    return count;
}

uint8_t zdata_read_byte(zdata_reader_t *reader)
{
    uint8_t value = 0;
    zdata_read(reader, &value, 1);
    return value;
}
