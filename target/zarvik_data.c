#include "zarvik_data.h"

#include <avr/io.h>
#include <string.h>

/* Flash byte addresses need 17 bits: 24-bit arithmetic costs three instructions where 32-bit
 * costs four. */
typedef __uint24 address_t;

enum {
    ZDATA_FORM_STREAM,   /* zero-run, or plain in the ZDATA_PLAIN build */
    ZDATA_FORM_LEAF,     /* every byte is `root`: a tree of one leaf, or a broken one */
    ZDATA_FORM_TREE      /* Huffman, walked from the record `root` */
};

/* `bits` when the last stream byte is used up: only the end mark is left. */
#define BITS_EMPTY 0x80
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

/* --- directory ----------------------------------------------------------------------------- */

/* The address of block 0 when a directory begins at `directory`, else 0: entry 0 is "main"
 * and points just behind the zero entry that ends the directory, with two or more entries in
 * front of that. Everything read then lies in front of block 0, inside flash. */
static address_t first_block(uint32_t directory)
{
    if (directory > ZDATA_FLASH_END - 24 || far_dword(directory) != MAIN_ID)
        return 0;
    const uint32_t first = far_dword(directory + 4);
    /* One compare for both: first at least 24 bytes behind the directory, not in front. */
    if (first - directory - 24 > ZDATA_FLASH_END || first > ZDATA_FLASH_END - 2 ||
        (uint8_t)(first - directory) % 8 != 0 || far_dword(first - 8) != 0 ||
        far_dword(first - 4) != 0)
        return 0;
    return first;
}

uint32_t zdata_find(uint32_t directory, const char id[4])
{
    uint32_t want;
    memcpy(&want, id, 4);
    const address_t first = first_block(directory);
    for (address_t entry = directory; entry + 8 < first; entry += 8)
        if (far_dword(entry) == want) {
            const uint32_t block = far_dword(entry + 4);
            return block < ZDATA_FLASH_END ? block : 0;
        }
    return 0;
}

uint32_t zdata_main(uint32_t region)
{
    const address_t first = first_block(region);
    return first ? first : region;
}

/* --- opening a block ----------------------------------------------------------------------- */

/* Whether every inner entry of the m records at `tree` names a record below its own, as a
 * tree built bottom-up does: then no walk from a record below m can loop or leave them. */
static uint8_t tree_descends(address_t tree, uint8_t m)
{
    for (uint16_t entry = 0; entry < 2 * (uint16_t)m; ++entry, tree += 2)
        if (far_byte(tree + 1) != 0 && far_byte(tree) >= entry / 2)
            return 0;
    return 1;
}

uint32_t zdata_open(zdata_reader_t *reader, uint32_t block)
{
    memset(reader, 0, sizeof *reader);
    reader->bits = BITS_EMPTY;
    reader->form = ZDATA_FORM_LEAF;
    reader->next = ZDATA_FLASH_END;
    if (block > ZDATA_FLASH_END - 2)
        return 0;
    const address_t at = block;
    const uint8_t low = far_byte(at), high = far_byte(at + 1);
    if ((low & high) != 0xFF) {
        reader->form = ZDATA_FORM_STREAM;
        reader->next = at + 2;
        return reader->left = (uint16_t)(high << 8 | low);
    }
    if (block > ZDATA_FLASH_END - 8)
        return 0;
    const uint8_t nodes = far_byte(at + 6);
    const uint8_t root = far_byte(at + 7);
    const address_t tree = at + 8;
    const address_t stream = tree + 4 * (uint16_t)nodes;
    if (stream > ZDATA_FLASH_END)
        return 0;
    reader->tree = tree;
    reader->next = stream;
    reader->left = far_dword(at + 2);
    if (nodes == 0)
        reader->root = root;
    else if (root < nodes && tree_descends(tree, nodes)) {
        reader->root = root;
        reader->form = ZDATA_FORM_TREE;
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
    uint32_t stream = reader->next;
    uint8_t bits = reader->bits, zeros = reader->zeros, left = count, number, flag;
    __asm__ volatile(
        "    cpse %[form], __zero_reg__\n"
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
        "    mov  %[flag], %[form]\n"
        "    dec  %[flag]\n"                  /* 0: the root is the byte */
        "6:  tst  %[flag]\n"
        "    breq 8f\n"
        "    lsl  %[bits]\n"                  /* C: the next code bit */
        "    brne 7f\n"
        "    rcall 5f\n"                      /* only the end mark was left */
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
