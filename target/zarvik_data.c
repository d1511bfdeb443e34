#include "zarvik_data.h"

#include <avr/pgmspace.h>

enum {
    ZDATA_FORM_ZERO_RUN,
    ZDATA_FORM_PLAIN,
    ZDATA_FORM_HUFFMAN,
    ZDATA_FORM_LEAF   /* every byte is `root`: a Huffman tree that is one leaf, or none */
};

#define BITS_EMPTY 0x80

static uint8_t flash_byte(uint32_t address)
{
    return address < ZDATA_FLASH_END ? pgm_read_byte_far(address) : 0;
}

static uint32_t flash_u32(uint32_t address)
{
    return (uint32_t)flash_byte(address) | (uint32_t)flash_byte(address + 1) << 8 |
           (uint32_t)flash_byte(address + 2) << 16 | (uint32_t)flash_byte(address + 3) << 24;
}

static uint8_t fetch(zdata_reader_t *reader)
{
    return flash_byte(reader->next++);
}

/* --- directory ----------------------------------------------------------------------------- */

static uint8_t id_at(uint32_t entry, const char id[4])
{
    for (uint8_t k = 0; k < 4; ++k)
        if (flash_byte(entry + k) != (uint8_t)id[k])
            return 0;
    return 1;
}

/* The address of block 0 when a directory begins at `directory`, else 0: entry 0 is "main"
 * and points just behind the zero entry that ends the directory, with room for two or more
 * entries in front of it. */
static uint32_t first_block(uint32_t directory)
{
    if (!id_at(directory, "main"))
        return 0;
    const uint32_t first = flash_u32(directory + 4);
    if (first < directory + 24 || first >= ZDATA_FLASH_END || (first - directory) % 8 != 0)
        return 0;
    if (flash_u32(first - 8) != 0 || flash_u32(first - 4) != 0)
        return 0;
    return first;
}

uint32_t zdata_find(uint32_t directory, const char id[4])
{
    const uint32_t first = first_block(directory);
    for (uint32_t entry = directory; entry + 8 < first; entry += 8)
        if (id_at(entry, id)) {
            const uint32_t block = flash_u32(entry + 4);
            return block < ZDATA_FLASH_END ? block : 0;
        }
    return 0;
}

uint32_t zdata_main(uint32_t region)
{
    const uint32_t first = first_block(region);
    return first ? first : region;
}

/* --- blocks -------------------------------------------------------------------------------- */

uint32_t zdata_open(zdata_reader_t *reader, uint32_t block)
{
    reader->left = 0;
    reader->bits = BITS_EMPTY;
    reader->zeros = 0;
    reader->root = 0;
    reader->form = ZDATA_FORM_LEAF;
    if (block > ZDATA_FLASH_END - 2)
        return 0;
    reader->next = block + 2;
    const uint16_t word = flash_byte(block) | flash_byte(block + 1) << 8;
    if (word != 0xFFFF) {
#ifdef ZDATA_PLAIN
        reader->form = ZDATA_FORM_PLAIN;
#else
        reader->form = ZDATA_FORM_ZERO_RUN;
#endif
        reader->left = word;
        return word;
    }
    if (block > ZDATA_FLASH_END - 8)
        return 0;
    const uint8_t nodes = flash_byte(block + 6);
    const uint8_t root = flash_byte(block + 7);
    reader->tree = block + 8;
    reader->next = reader->tree + 4 * (uint16_t)nodes;
    if (reader->next > ZDATA_FLASH_END)
        return 0;
    reader->left = flash_u32(block + 2);
    if (nodes == 0)
        reader->root = root;
    else if (root < nodes) {
        reader->root = root;
        reader->form = ZDATA_FORM_HUFFMAN;
    }
    return reader->left;
}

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
        uint8_t bit;
        if (bits == BITS_EMPTY) {
            bits = fetch(reader);
            bit = bits >> 7;
            bits = (uint8_t)(bits << 1) | 1;
        } else {
            bit = bits >> 7;
            bits <<= 1;
        }
        reader->bits = bits;
        const uint32_t entry = reader->tree + 4 * (uint16_t)record + 2 * bit;
        const uint8_t number = flash_byte(entry);
        if (flash_byte(entry + 1) == 0)
            return number;
        if (number >= record)
            return 0;
        record = number;
    }
}

static uint8_t next_byte(zdata_reader_t *reader)
{
    switch (reader->form) {
    case ZDATA_FORM_ZERO_RUN: return zero_run_byte(reader);
    case ZDATA_FORM_PLAIN: return fetch(reader);
    case ZDATA_FORM_HUFFMAN: return huffman_byte(reader);
    default: return reader->root;
    }
}

uint8_t zdata_read_byte(zdata_reader_t *reader)
{
    if (reader->left == 0)
        return 0;
    --reader->left;
    return next_byte(reader);
}

uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size)
{
    uint8_t count = size;
    if (reader->left < count)
        count = (uint8_t)reader->left;
    reader->left -= count;
    for (uint8_t k = 0; k < count; ++k)
        buffer[k] = next_byte(reader);
    return count;
}
