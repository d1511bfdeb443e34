/* zarvik_data: reads, in place, the TTF data that zarvik programs into an ATmega's flash.
 *
 * C99 for avr-gcc and avr-libc. Compile zarvik_data.c into the firmware; define ZDATA_PLAIN
 * (-DZDATA_PLAIN) when the data was programmed with zarvik -n. The data lies above 64 KiB, so
 * every read is a far read (ELPM); addresses are flash byte addresses.
 *
 * The TTF region (at 0x14000 unless zarvik was given another address), for n TTF files:
 *   n = 1    the block of the file, directly at the region's start
 *   n >= 2   the data directory, n + 1 entries of 8 bytes, then the blocks without gaps
 * A directory entry is four characters without terminator, then the block's address, 32-bit
 * little-endian. Entry 0 is "main" (the first TTF file); entry k >= 1 carries the first four
 * characters of the k-th further file's name as it was written on zarvik's command line.
 * Eight zero bytes end the directory, so entry 0's address is the directory's start plus
 * 8 x (n + 1).
 *
 * A block is in one of three forms, the same for every block of one zarvik run:
 *   zero-run  (default)  length (16-bit LE), then every nonzero byte as itself and every run
 *                        of zeros as pairs 00 c, each pair standing for c + 1 zeros
 *   plain     (-n)       length (16-bit LE), then the bytes as they are; it bears no mark of
 *                        its own, which is why the firmware is built for it (ZDATA_PLAIN)
 *   Huffman   (-h)       FF FF; length (32-bit LE); m, the number of inner nodes; the root
 *                        record; m node records of 4 bytes; then the code bits, from the most
 *                        significant bit of each byte down. A record holds the entry for bit
 *                        0, then the one for bit 1, each a number and a flag: flag 0, the
 *                        number is a byte value (a leaf); flag 1, the number is a record.
 *                        Children are always recorded before their parent, the root last.
 * A Huffman block is recognised by its mark in either build.
 *
 * Erased flash reads FF throughout, and a board whose data was never programmed holds it where
 * the region should be. A block counts as erased when it begins with the Huffman mark FF FF
 * and its bytes 6 and 7 (m and the root) read FF too; zdata_open returns 0 for it and reads
 * nothing. No block zarvik writes looks like that: zero-run and plain lengths are at most
 * 65534, so they never begin FF FF, and a tree of 255 inner nodes has its root in its last
 * record, 254, while a root byte FF comes only with m = 0 (an empty file, or one leaf FF).
 * The length is not looked at, since 65535 or 131071 source bytes read FF FF there as well.
 * An erased directory entry (eight FF) names no block, and an erased entry 0 leaves no
 * directory, so the region is then taken as a block, which is erased. A 0 from zdata_open is
 * the firmware's sign that there is nothing to send.
 *
 * Malformed data never makes the reader read past the end of flash (ZDATA_FLASH_END) nor
 * walk without end: a block's stream ends where it reaches the end of flash, whatever its
 * length says (zdata_read gives the bytes it read before, then 0; a zero-run pair's zero in the
 * last byte still comes out, a Huffman code that runs past the end does not), so that a
 * corrupt length cannot make a firmware read on; a directory that does not have the shape
 * above holds no id; a block whose header runs past the end, or whose Huffman records leave no
 * stream byte in front of it, reads as empty; a Huffman block whose root is no record, or whose
 * records name a record that is not below their own (which a tree built bottom-up never
 * does), reads as zeros. A Huffman block without inner nodes reads as its root byte, repeated.
 * A well-formed block is read without a single fetch outside flash; the Huffman reader looks
 * up to two bytes ahead of the code bits it has used, inside flash.
 *
 * Build: zarvik_data.c with zarvik_data_plain.S, zarvik_data_zeros.S and zarvik_data_huffman.S
 * (the read and send loops of each form, in assembly), and zarvik_data_forms.h beside them.
 * -DZDATA_REFERENCE builds the library with its reference loops in C alone, in place of the
 * assembly: they are what the tests hold the assembly to, and where the assembly may not go
 * (a stream in the last bytes of flash, a tree whose records cross a 64 KiB line) zdata_read
 * and zdata_send_spi take them in either build.
 *
 * RAM: the reader below (14 bytes); the library's own 515 bytes (the Huffman decoding table,
 * 512 bytes, and the tree it was built for), shared by all readers: it is built on the first
 * read of a Huffman block and again whenever a read comes from another block's tree; at most
 * about 55 bytes of stack (zdata_main, which opens the block it found when there is no
 * directory; zdata_send_spi building the table; 18 pushed while a Huffman block is read in
 * assembly, plus return addresses); no allocation, no recursion. Measured on the simulated
 * ATmega128 (bench/run_target), in cycles per source byte, over zarvik's three example files
 * (medians) and over a dense generated FPGA bitstream (bench/dense_bitstream.ttf, 40000 bytes,
 * a little more than half of them nonzero):
 *                 zdata_read (64-byte chunks)   SPI example (zdata_send_spi), whole load
 *                 examples      dense           examples      dense
 *   zero-run      9.3           13.7            19.4          19.9
 *   Huffman       26.5          43.7            30.4          45.3
 *   plain         10.5          10.5            20.0          19.6
 * against 8.3 for the plainest far-read copy loop on the same core (ELPM Z+, ST X+) and 16 for
 * the SPI itself at f/2: zdata_send_spi reads the next byte while one shifts, so a stream goes
 * at about the SPI's pace and Huffman at its decoding's, plus 5 cycles a byte for SPIF and the
 * stop input. zdata_read_byte is zdata_read of one byte and pays its set-up for each byte
 * (about 210 cycles, 450 for Huffman; a firmware reads in chunks). A stream (zero-run or plain)
 * is read with ELPM Z+ and no checks wherever its next 2 x n bytes lie inside flash (a byte
 * takes at most two); Huffman through the decoding table, 8 code bits at a time: a code of at
 * most 7 bits in 22 cycles, a one-bit code at the root in 12, 16 more where a stream byte is
 * fetched, a longer one walks the records from the seventh bit on (24 cycles a bit); opening a
 * Huffman block reads its m records once to check them (about 16000 cycles for 252), its first
 * read builds the table (about 12000). Code: 3680 bytes with -Os (3546 with ZDATA_PLAIN, which
 * leaves out zero-run reading), of which the firmware links what it calls (-ffunction-sections,
 * --gc-sections): the SPI example about 3650 bytes of flash in all, the bit-banged one 3450.
 */
#ifndef ZARVIK_DATA_H
#define ZARVIK_DATA_H

#include <stdint.h>

/* Where zarvik puts the TTF region unless told otherwise. */
#define ZDATA_REGION 0x14000UL
/* One past the last flash byte of the ATmega128. */
#define ZDATA_FLASH_END 0x20000UL

/* The state of one block being read. Set up by zdata_open; the fields are the library's. */
typedef struct {
    __uint24 next;      /* flash address of the next packed byte */
    uint32_t left;      /* source bytes still to come */
    __uint24 tree;      /* Huffman: flash address of node record 0 */
    uint8_t form;       /* how the block is read, one of the library's ZDATA_FORM_ values */
    uint8_t bits;       /* Huffman: the unused bits of the last stream byte, at the top, then
                           a one bit that marks their end; 0 or 0x80 when none is left */
    uint8_t zeros;      /* zero-run: zeros still due from the current pair */
    uint8_t root;       /* Huffman: the root record; a one-leaf block: its byte value */
} zdata_reader_t;

/* The address of the block with the four-character `id` in the data directory at
 * `directory` (ZDATA_REGION by default); 0 when the directory has no such id, when the entry
 * names no address inside flash (an erased one), or when no directory begins there. */
uint32_t zdata_find(uint32_t directory, const char id[4]);

/* The block "main" of the TTF region at `region`: through the directory when one begins
 * there, else the single block at `region` itself; 0 when that single block is erased (a
 * region that reads FF). Through the directory, a block that is erased is found by
 * zdata_open. */
uint32_t zdata_main(uint32_t region);

/* Prepares `reader` for the block at flash address `block` and returns its source length in
 * bytes: 0 for block 0 (what zdata_find and zdata_main give for none), for a block that does
 * not fit below ZDATA_FLASH_END and for an erased one, so that
 * zdata_open(&reader, zdata_main(ZDATA_REGION)) is 0 wherever there is nothing to read. */
uint32_t zdata_open(zdata_reader_t *reader, uint32_t block);

/* The next source byte; 0, without reading flash, once all of them have been read. */
uint8_t zdata_read_byte(zdata_reader_t *reader);

/* Fills buffer[0 .. n-1] with the next n source bytes, n = min(size, bytes left), and returns
 * n: 0 once the block has been read. Fewer where the block's stream reached the end of flash,
 * which ends the block: 0 from then on. The fast way through a block. */
uint8_t zdata_read(zdata_reader_t *reader, uint8_t *buffer, uint8_t size);

/* Sends the rest of the block through the SPI, which the firmware has set up as master with no
 * transfer in progress, and returns the bytes sent. Each byte is written to SPDR once SPIF says
 * the one before has gone out, and the next is read while one shifts: the fast way to an SPI,
 * with no buffer. Just behind each write (every byte before it gone out, this one not), and
 * once before the first, it looks at the bits `mask` of the input register `stop` (as &PIND,
 * for an FPGA's CONF_DONE): once one of them is high it sends no more, one byte after the one
 * the input rose with at most, and the reader stands behind the bytes sent; mask 0 never
 * stops. The block's stream ends at the end of flash here as well. It reads SPSR and writes
 * SPDR, nothing else; on return the last byte may still be shifting (wait for SPIF before the
 * next write to SPDR), and when it sent nothing, none is. */
uint32_t zdata_send_spi(zdata_reader_t *reader, const volatile uint8_t *stop, uint8_t mask);

#endif
