#include "zarvik_data.h"

#include <avr/io.h>
#include <stddef.h>
#include <string.h>

#include "zarvik_data_forms.h"

/* The assembly routines take the reader's fields at these offsets. */
typedef char zdata_layout_check[(offsetof(zdata_reader_t, next) == ZDATA_NEXT &&
                                 offsetof(zdata_reader_t, left) == ZDATA_LEFT &&
                                 offsetof(zdata_reader_t, tree) == ZDATA_TREE &&
                                 offsetof(zdata_reader_t, form) == ZDATA_FORM &&
                                 offsetof(zdata_reader_t, bits) == ZDATA_BITS &&
                                 offsetof(zdata_reader_t, zeros) == ZDATA_ZEROS &&
                                 offsetof(zdata_reader_t, root) == ZDATA_ROOT)
                                    ? 1
                                    : -1];

/* Flash byte addresses need 17 bits: 24-bit arithmetic costs three instructions where 32-bit
 * costs four. */
typedef __uint24 address_t;

/* For the small helpers of zdata_read, which runs for every chunk: a call would cost it more
 * than their bodies. */
#define INLINE static inline __attribute__((always_inline))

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

/* The flash byte at `at`, inside flash. */
static uint8_t far_byte(address_t at)
{
    uint8_t value;
    __asm__("out __RAMPZ__, %C1\n"
            "movw r30, %A1\n"
            "elpm %0, Z"
            : "=r"(value)
            : "r"(at)
            : "r30", "r31");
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
    /* Every record lies in front of the end: read without the end checks of take(). */
    uint8_t sound = nodes == 0 || root < nodes;
    address_t at = tree;
    for (uint8_t record = 0; record < nodes; ++record)
        for (uint8_t k = 0; k < 2; ++k, at += 2)
            if (far_byte(at + 1) != 0 && far_byte(at) >= record)
                sound = 0;
    reader->next = at;
    if (sound) {
        reader->root = root;
        reader->form = nodes != 0;
    }
    return reader->left;
}

/* --- reading ------------------------------------------------------------------------------- */

/* 1 once `next` has reached the end of flash: the block's stream ends there. */
static uint8_t at_end(const zdata_reader_t *reader)
{
    return (uint8_t)(reader->next >> 16) >= (uint8_t)(ZDATA_FLASH_END >> 16);
}

/* The reference loops, one per form, in plain C: with every fetch checked, they read where the
 * assembly routines may not (the last bytes of flash, a tree across a 64 KiB line), and they
 * are what the tests hold the assembly routines to (ZDATA_REFERENCE builds the library with
 * them alone). Each returns the bytes it read: fewer than `count` where the stream reached the
 * end of flash, which ends the block. */
#ifdef ZDATA_PLAIN
static uint8_t reference_plain(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    uint8_t n = 0;
    for (; n < count && !at_end(reader); ++n)
        buffer[n] = take(reader);
    return n;
}
#else

/* A pair's zero comes out even where its count byte lies past the end. */
static uint8_t reference_zeros(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    uint8_t n = 0;
    for (; n < count; ++n) {
        if (reader->zeros != 0) {
            --reader->zeros;
            buffer[n] = 0;
            continue;
        }
        if (at_end(reader))
            break;
        const uint8_t value = take(reader);
        buffer[n] = value;
        if (value == 0) {
            if (at_end(reader))
                return n + 1;
            reader->zeros = take(reader);
        }
    }
    return n;
}
#endif

/* The walk of the records, one code bit at a time; a byte whose code runs past the end of
 * flash does not come out. zdata_open has checked that every record the walk can reach lies
 * in front of the end. */
static uint8_t reference_huffman(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    for (uint8_t n = 0; n < count; ++n) {
        uint8_t record = reader->root;
        for (;;) {
            uint8_t bits = reader->bits;
            if ((uint8_t)(bits << 1) == 0) {   /* the end mark alone, or nothing */
                if (at_end(reader))
                    return n;
                bits = take(reader);
                reader->bits = (uint8_t)(bits << 1) | 1;
            } else {
                reader->bits = (uint8_t)(bits << 1);
            }
            const address_t entry = reader->tree + 4 * (uint16_t)record + (bits >> 7) * 2;
            const uint8_t number = far_byte(entry);
            if (far_byte(entry + 1) == 0) {
                buffer[n] = number;
                break;
            }
            record = number;
        }
    }
    return count;
}

#ifndef ZDATA_REFERENCE
/* The Huffman table (ZDATA_TABLE_SIZE bytes of RAM) serves the block whose records begin at
 * table_tree, 0 for none. */
static uint8_t table[ZDATA_TABLE_SIZE];
static address_t table_tree;

/* Builds the table for the reader's tree: the code that each value of the next 8 bits begins
 * with, found once for all the windows it begins (2^(8 - length) of them, as no code is the
 * beginning of another). The windows come in order, and each walk starts from the record
 * where the last one left the bits the two windows share: every record above the seventh bit
 * is read about once. */
static void build_table(const zdata_reader_t *reader)
{
    uint8_t path[7];   /* the record at each depth of the last window's walk */
    path[0] = reader->root;
    uint8_t window = 0, depth = 0;
    do {
        uint8_t record = path[depth], value, inner;
        for (;;) {
            const address_t entry =
                reader->tree + 4 * (uint16_t)record + ((uint8_t)(window << depth) >> 7) * 2;
            value = far_byte(entry);
            inner = far_byte(entry + 1);
            ++depth;
            if (!inner || depth == 7)   /* a leaf; or 7 bits, and the record they reached */
                break;
            path[depth] = record = value;
        }
        const uint8_t shift = inner ? 0 : (uint8_t)(1 << depth), span = 0x80 >> (depth - 1);
        for (uint8_t k = 0; k < span; ++k) {
            table[window + k] = value;
            table[256 + window + k] = shift;
        }
        const uint8_t next = window + span;
        for (uint8_t differ = window ^ next, k = depth = 0; k < 7 && !(differ & 0x80);
             ++k, differ <<= 1)
            ++depth;
        window = next;
    } while (window != 0);
    table_tree = reader->tree;
}
#endif

/* The reference loop of the reader's form; a block of one leaf is its byte, repeated. */
static uint8_t reference_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t count)
{
    if (reader->form == ZDATA_FORM_STREAM)
#ifdef ZDATA_PLAIN
        return reference_plain(reader, buffer, count);
#else
        return reference_zeros(reader, buffer, count);
#endif
    if (reader->form == ZDATA_FORM_TREE)
        return reference_huffman(reader, buffer, count);
    memset(buffer, reader->root, count);
    return count;
}

#ifndef ZDATA_REFERENCE
/* 1 where the assembly routine of the reader's form may take the next `count` bytes: nothing
 * it fetches lies past the end of flash, and a Huffman tree's records lie in one 64 KiB bank
 * (its table is built here when it serves another tree). */
INLINE uint8_t fast(const zdata_reader_t *reader, uint8_t count)
{
    if (reader->form == ZDATA_FORM_STREAM)
        return reader->next + 2 * (uint16_t)count <= ZDATA_FLASH_END;
    if (reader->form != ZDATA_FORM_TREE)
        return 0;
    if (table_tree != reader->tree)
        build_table(reader);
    const address_t last_record = reader->tree + 4 * (uint16_t)reader->root + 3;
    return (uint8_t)(last_record >> 16) == (uint8_t)(reader->tree >> 16) &&
           reader->next + 3 + (count * (uint16_t)(reader->root + 1) + 7) / 8 <= ZDATA_FLASH_END;
}
#endif

/* The bytes left, at most `size`. */
INLINE uint8_t next_count(const zdata_reader_t *reader, uint8_t size)
{
    return reader->left < size ? (uint8_t)reader->left : size;
}

/* `got` of `count` bytes taken: fewer end the block. */
INLINE uint8_t taken(zdata_reader_t *reader, uint8_t count, uint8_t got)
{
    if (got < count)
        reader->left = 0;
    else
        reader->left -= count;
    return got;
}

/* The assembly routine where nothing it fetches can lie past the end of flash, the reference
 * loop elsewhere (and everywhere in the ZDATA_REFERENCE build). */
uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size)
{
    const uint8_t count = next_count(reader, size);
    if (count == 0)
        return 0;
#ifndef ZDATA_REFERENCE
    if (fast(reader, count)) {
        if (reader->form == ZDATA_FORM_STREAM)
#ifdef ZDATA_PLAIN
            zdata_read_plain(reader, buffer, count);
#else
            zdata_read_zeros(reader, buffer, count);
#endif
        else
            zdata_read_huffman(reader, buffer, count, table);
        return taken(reader, count, count);
    }
#endif
    return taken(reader, count, reference_read(reader, buffer, count));
}

/* The reference of the sending routines: one byte of the reference loop at a time, each
 * written once SPIF says the one before has gone out, the stop input looked at behind it. The
 * end of flash ends the block. */
static uint16_t reference_send(zdata_reader_t *reader, const volatile uint8_t *stop,
                               uint8_t count, uint8_t mask)
{
    uint8_t n = 0, value;
    while (n < count) {
        if (reference_read(reader, &value, 1) == 0) {
            reader->left = 0;
            break;
        }
        ++n;
        while (!(SPSR & _BV(SPIF))) {
        }
        SPDR = value;
        if (*stop & mask)
            return ZDATA_STOPPED | n;
    }
    return n;
}

/* The first byte is read by the reference loop (a firmware that sends links neither zdata_read
 * nor the read loops) and written here, SPSR read first so that a SPIF left from before is
 * cleared by the write; the others go in chunks of 255 by the sending routines. */
uint32_t zdata_send_spi(zdata_reader_t *reader, const volatile uint8_t *stop, uint8_t mask)
{
    uint8_t first;
    if ((*stop & mask) != 0 || next_count(reader, 1) == 0 ||
        taken(reader, 1, reference_read(reader, &first, 1)) == 0)
        return 0;
    (void)SPSR;
    SPDR = first;
    uint32_t sent = 1;
    if (*stop & mask)
        return sent;
    for (uint8_t count; (count = next_count(reader, 255)) != 0;) {
        uint16_t result;
#ifndef ZDATA_REFERENCE
        if (fast(reader, count)) {
            if (reader->form == ZDATA_FORM_STREAM)
#ifdef ZDATA_PLAIN
                result = zdata_send_plain(reader, stop, count, mask);
#else
                result = zdata_send_zeros(reader, stop, count, mask);
#endif
            else
                result = zdata_send_huffman(reader, stop, count, table, mask);
        } else
#endif
            result = reference_send(reader, stop, count, mask);
        const uint8_t got = (uint8_t)result;
        sent += got;
        if (reader->left != 0)   /* else the end of flash ended the block */
            reader->left -= got;
        if (got < count || (result & ZDATA_STOPPED))
            break;
    }
    return sent;
}

uint8_t zdata_read_byte(zdata_reader_t *reader)
{
    uint8_t value = 0;
    zdata_read(reader, &value, 1);
    return value;
}
