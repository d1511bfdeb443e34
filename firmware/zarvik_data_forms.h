/* Inside zarvik_data: the reader's field offsets, which the assembly routines use, and the
 * read routines per form, in assembly (zarvik_data_*.S) and in C (the reference, and the
 * checked path). Not part of the interface. */
#ifndef ZARVIK_DATA_FORMS_H
#define ZARVIK_DATA_FORMS_H

/* zdata_reader_t, byte offsets. */
#define ZDATA_NEXT 0
#define ZDATA_LEFT 3
#define ZDATA_TREE 7
#define ZDATA_FORM 10
#define ZDATA_BITS 11
#define ZDATA_ZEROS 12
#define ZDATA_ROOT 13

/* The Huffman decoding table: for every value of the next 8 code bits, the byte value and
 * 2^length of a code of at most 7 bits; else the record reached after 7 bits and 0. */
#define ZDATA_TABLE_SIZE 512

#ifndef __ASSEMBLER__
#include "zarvik_data.h"

/* Exactly `count` bytes (at least 1) into `buffer`, without a single check against the end of
 * flash: zdata_read calls them only where every fetch lies in front of it. A stream reads at
 * most two packed bytes a byte; a Huffman read at most 3 bytes more than its code bits take,
 * and needs the tree's records in one 64 KiB bank. */
void zdata_read_plain(zdata_reader_t *reader, uint8_t *buffer, uint8_t count);
void zdata_read_zeros(zdata_reader_t *reader, uint8_t *buffer, uint8_t count);
void zdata_read_huffman(zdata_reader_t *reader, uint8_t *buffer, uint8_t count,
                        const uint8_t *table);

/* The same `count` bytes to the SPI, each written to SPDR once SPIF says the one before has
 * gone out (one must be shifting, or SPIF set). Behind each write they look at the stop input:
 * once its `mask` bits are not all low they end there. The bytes sent, plus ZDATA_STOPPED where
 * the stop input ended them. */
#define ZDATA_STOPPED 0x100
uint16_t zdata_send_plain(zdata_reader_t *reader, const volatile uint8_t *stop, uint8_t count,
                          uint8_t mask);
uint16_t zdata_send_zeros(zdata_reader_t *reader, const volatile uint8_t *stop, uint8_t count,
                          uint8_t mask);
uint16_t zdata_send_huffman(zdata_reader_t *reader, const volatile uint8_t *stop, uint8_t count,
                            const uint8_t *table, uint8_t mask);
#endif

#endif
