#include "zarvik_data.h"

#include <avr/io.h>
#include <avr/pgmspace.h>
#include <string.h>

enum {
    ZDATA_FORM_ZERO_RUN,
    ZDATA_FORM_PLAIN,
    ZDATA_FORM_HUFFMAN,        /* the records cross a 64 KiB line: walked in C */
    ZDATA_FORM_HUFFMAN_BANK,   /* the records lie in one 64 KiB bank: walked in assembly */
    ZDATA_FORM_LEAF            /* every byte is `root`: a tree of one leaf, or a broken one */
};

/* `bits` when the last stream byte is used up: only the end mark is left. */
#define BITS_EMPTY 0x80

/* One copy of each far read: expanded inline at every use they would cost more than the
 * calls. */
static __attribute__((noinline)) uint8_t far_byte(uint32_t address)
{
    return pgm_read_byte_far(address);
}

static __attribute__((noinline)) uint32_t far_dword(uint32_t address)
{
    return pgm_read_dword_far(address);
}

/* Every fetch of packed bytes goes through here or through the assembly loops, which are
 * entered only where they cannot pass the end of flash; `next` never passes it. */
static uint8_t fetch(zdata_reader_t *reader)
{
    if (reader->next >= ZDATA_FLASH_END)
        return 0;
    return far_byte(reader->next++);
}

/* --- directory ----------------------------------------------------------------------------- */

static uint8_t id_at(uint32_t entry, const char id[4])
{
    uint32_t want;
    memcpy(&want, id, 4);
    return far_dword(entry) == want;
}

/* The address of block 0 when a directory begins at `directory`, else 0: entry 0 is "main"
 * and points just behind the zero entry that ends the directory, with two or more entries in
 * front of that. Everything read then lies in front of block 0, inside flash. */
static uint32_t first_block(uint32_t directory)
{
    if (directory > ZDATA_FLASH_END - 24 || !id_at(directory, "main"))
        return 0;
    const uint32_t first = far_dword(directory + 4);
    if (first < directory + 24 || first > ZDATA_FLASH_END - 2 || (first - directory) % 8 != 0 ||
        far_dword(first - 8) != 0 || far_dword(first - 4) != 0)
        return 0;
    return first;
}

uint32_t zdata_find(uint32_t directory, const char id[4])
{
    const uint32_t first = first_block(directory);
    for (uint32_t entry = directory; entry + 8 < first; entry += 8)
        if (id_at(entry, id)) {
            const uint32_t block = far_dword(entry + 4);
            return block < ZDATA_FLASH_END ? block : 0;
        }
    return 0;
}

uint32_t zdata_main(uint32_t region)
{
    const uint32_t first = first_block(region);
    return first ? first : region;
}

/* --- opening a block ----------------------------------------------------------------------- */

/* Whether every inner entry of the m records at `tree` names a record below its own, as a
 * tree built bottom-up does: then no walk from a record below m can loop or leave them. */
static uint8_t tree_descends(uint32_t tree, uint8_t m)
{
    for (uint8_t record = 0; record < m; ++record, tree += 4)
        for (uint8_t entry = 0; entry < 4; entry += 2)
            if (far_byte(tree + entry + 1) != 0 &&
                far_byte(tree + entry) >= record)
                return 0;
    return 1;
}

uint32_t zdata_open(zdata_reader_t *reader, uint32_t block)
{
    reader->left = 0;
    reader->bits = BITS_EMPTY;
    reader->zeros = 0;
    reader->root = 0;
    reader->form = ZDATA_FORM_LEAF;
    reader->next = ZDATA_FLASH_END;
    if (block > ZDATA_FLASH_END - 2)
        return 0;
    const uint16_t word = (uint16_t)far_dword(block);
    if (word != 0xFFFF) {
#ifdef ZDATA_PLAIN
        reader->form = ZDATA_FORM_PLAIN;
#else
        reader->form = ZDATA_FORM_ZERO_RUN;
#endif
        reader->next = block + 2;
        return reader->left = word;
    }
    if (block > ZDATA_FLASH_END - 8)
        return 0;
    const uint8_t nodes = far_byte(block + 6);
    const uint8_t root = far_byte(block + 7);
    const uint32_t tree = block + 8;
    const uint32_t stream = tree + 4 * (uint16_t)nodes;
    if (stream > ZDATA_FLASH_END)
        return 0;
    reader->tree = tree;
    reader->next = stream;
    reader->left = far_dword(block + 2);
    if (nodes == 0)
        reader->root = root;
    else if (root < nodes && tree_descends(tree, nodes)) {
        reader->root = root;
        reader->form = (uint16_t)tree <= (uint16_t)stream ? ZDATA_FORM_HUFFMAN_BANK
                                                         : ZDATA_FORM_HUFFMAN;
    }
    return reader->left;
}

/* --- one byte at a time -------------------------------------------------------------------- */

static uint8_t zero_run_byte(zdata_reader_t *reader)
{
    if (reader->zeros > 0) {
        --reader->zeros;
        return 0;
    }
    const uint8_t value = fetch(reader);
    if (value == 0)
        reader->zeros = fetch(reader);
    return value;
}

static uint8_t huffman_byte(zdata_reader_t *reader)
{
    uint8_t record = reader->root;
    for (;;) {
        uint8_t bits = reader->bits;
        if (bits == BITS_EMPTY)
            bits = fetch(reader), reader->bits = (uint8_t)(bits << 1) | 1;
        else
            reader->bits = (uint8_t)(bits << 1);
        const uint32_t entry = reader->tree + 4 * (uint16_t)record + (bits & 0x80 ? 2 : 0);
        const uint8_t number = far_byte(entry);
        if (far_byte(entry + 1) == 0)
            return number;
        record = number;
    }
}

static uint8_t next_byte(zdata_reader_t *reader)
{
    switch (reader->form) {
    case ZDATA_FORM_ZERO_RUN: return zero_run_byte(reader);
    case ZDATA_FORM_PLAIN: return fetch(reader);
    case ZDATA_FORM_HUFFMAN:
    case ZDATA_FORM_HUFFMAN_BANK: return huffman_byte(reader);
    default: return reader->root;
    }
}

/* --- in bulk ------------------------------------------------------------------------------- */

/* Where ELPM Z+ has taken the low 16 bits of `next` after fewer than 64 Ki fetches. */
static uint32_t advanced(uint32_t next, uint16_t z)
{
    return ((next >> 16) + (z < (uint16_t)next)) << 16 | z;
}

/* count > 0 bytes, fetching at most 2 x count, all in front of the end of flash. */
static void zero_run_bulk(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    uint16_t z = (uint16_t)reader->next;
    uint8_t zeros = reader->zeros, value;
    RAMPZ = (uint8_t)(reader->next >> 16);
    __asm__ volatile(
        "    tst  %[zeros]\n"
        "    brne 3f\n"
        "1:  elpm %[value], Z+\n"
        "    st   X+, %[value]\n"
        "    cpse %[value], __zero_reg__\n"
        "    rjmp 2f\n"
        "    elpm %[zeros], Z+\n"      /* a pair: this zero and `zeros` more */
        "    dec  %[count]\n"
        "    brne 3f\n"
        "    rjmp 9f\n"
        "2:  dec  %[count]\n"
        "    brne 1b\n"
        "    rjmp 9f\n"
        "3:  tst  %[zeros]\n"
        "    breq 1b\n"
        "    st   X+, __zero_reg__\n"
        "    dec  %[zeros]\n"
        "    dec  %[count]\n"
        "    brne 3b\n"
        "9:\n"
        : [value] "=&r"(value), [zeros] "+r"(zeros), [count] "+r"(count), "+x"(buffer),
          "+z"(z)
        :
        : "memory");
    reader->zeros = zeros;
    reader->next = advanced(reader->next, z);
}

/* count > 0 bytes, all in front of the end of flash. */
static void plain_bulk(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    uint16_t z = (uint16_t)reader->next;
    uint8_t value;
    RAMPZ = (uint8_t)(reader->next >> 16);
    __asm__ volatile(
        "1:  elpm %[value], Z+\n"
        "    st   X+, %[value]\n"
        "    dec  %[count]\n"
        "    brne 1b\n"
        : [value] "=&r"(value), [count] "+r"(count), "+x"(buffer), "+z"(z)
        :
        : "memory");
    reader->next = advanced(reader->next, z);
}

/* count > 0 bytes of a block whose records lie in one 64 KiB bank, which RAMPZ selects
 * during the walk; the stream has a 24-bit address of its own and is switched to for each
 * fetch. A fetch at the end of flash yields 0 and does not advance. */
static void huffman_bulk(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    const uint16_t tree = (uint16_t)reader->tree;
    const uint8_t tree_bank = (uint8_t)(reader->tree >> 16);
    const uint16_t root = tree + 4 * (uint16_t)reader->root;
    uint32_t stream = reader->next;
    uint8_t bits = reader->bits, number, flag;
    uint16_t record, z;
    __asm__ volatile(
        "    out  __RAMPZ__, %[tree_bank]\n"
        "0:  movw %[record], %[root]\n"
        "1:  lsl  %[bits]\n"                  /* C: the next code bit */
        "    breq 7f\n"                       /* only the end mark was left */
        "2:  movw r30, %[record]\n"
        "    brcc 3f\n"
        "    adiw r30, 2\n"
        "3:  elpm %[number], Z+\n"
        "    elpm %[flag], Z\n"
        "    tst  %[flag]\n"
        "    breq 4f\n"
        "    mul  %[number], %[four]\n"       /* an inner node: its record */
        "    movw %[record], %[tree]\n"
        "    add  %A[record], r0\n"
        "    adc  %B[record], r1\n"
        "    rjmp 1b\n"
        "4:  st   X+, %[number]\n"            /* a leaf */
        "    dec  %[count]\n"
        "    brne 0b\n"
        "    rjmp 9f\n"
        "7:  cpi  %C[stream], %[end_bank]\n"
        "    brsh 8f\n"
        "    out  __RAMPZ__, %C[stream]\n"
        "    movw r30, %A[stream]\n"
        "    elpm %[bits], Z\n"
        "    out  __RAMPZ__, %[tree_bank]\n"
        "    subi %A[stream], 0xFF\n"
        "    sbci %B[stream], 0xFF\n"
        "    sbci %C[stream], 0xFF\n"
        "    sec\n"
        "    rol  %[bits]\n"                  /* the end mark in, the first bit out */
        "    rjmp 2b\n"
        "8:  clr  %[bits]\n"
        "    sec\n"
        "    rol  %[bits]\n"
        "    rjmp 2b\n"
        "9:  clr  __zero_reg__\n"
        : [bits] "+r"(bits), [count] "+r"(count), "+x"(buffer), [stream] "+d"(stream),
          [record] "=&r"(record), [number] "=&r"(number), [flag] "=&r"(flag), "=&z"(z)
        : [tree] "r"(tree), [tree_bank] "r"(tree_bank), [root] "r"(root), [four] "r"((uint8_t)4),
          [end_bank] "M"(ZDATA_FLASH_END >> 16)
        : "r0", "memory");
    reader->bits = bits;
    reader->next = stream;
}

uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size)
{
    uint8_t count = size;
    if (reader->left < count)
        count = (uint8_t)reader->left;
    if (count == 0)
        return 0;
    reader->left -= count;
    const uint32_t room = ZDATA_FLASH_END - reader->next;
    if (reader->form == ZDATA_FORM_ZERO_RUN && room >= 2 * (uint16_t)count)
        zero_run_bulk(reader, buffer, count);
    else if (reader->form == ZDATA_FORM_PLAIN && room >= count)
        plain_bulk(reader, buffer, count);
    else if (reader->form == ZDATA_FORM_HUFFMAN_BANK)
        huffman_bulk(reader, buffer, count);
    else
        for (uint8_t k = 0; k < count; ++k)
            buffer[k] = next_byte(reader);
    return count;
}

uint8_t zdata_read_byte(zdata_reader_t *reader)
{
    if (reader->left == 0)
        return 0;
    --reader->left;
    return next_byte(reader);
}
