/*
 * Walks the code range and then the data range of an image in blocks of up to 256 bytes, in write
 * mode sending a block to the chip before reading it back and comparing. program_and_verify builds
 * the shared pass_t and drives program_block, which moves the progress line on and ends the
 * process at the first difference. The record advances after a block has compared equal, so it
 * still tells how far the chip was verified when the process ends inside a block.
 */
#include "run/pass.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "fail.h"
#include "link/operations.h"
#include "link/page.h"
#include "link/platform/clock.h"

progress_scale_t progress_scale(std::uint32_t total)
{
    std::uint32_t blocks = total / 256;
    progress_scale_t scale{8, 0};
    for (;;) {
        // The extra 1 is the closing '#' of the "done" line. For 65536 bytes, 256 blocks at 8 per
        // mark give 33 dots and the search stops; for 32768 bytes, 8 gives 17, so the mark size is
        // halved to 4, which gives 33.
        scale.scale_width = static_cast<int>(blocks / scale.blocks_per_mark + 1);
        if (scale.scale_width > 32 || scale.blocks_per_mark == 1)
            return scale;
        scale.blocks_per_mark /= 2;
    }
}

void put_repeated(char ch, int n)
{
    for (int i = 0; i < n; i++)
        std::putchar(ch);
}

std::int64_t timer_start()
{
    return clock_now();
}

std::int32_t timer_seconds(std::int64_t stamp)
{
    // One second is 10,000,000 ticks of 100 ns. The floor of 1 keeps the rate in
    // program_and_verify from dividing by zero.
    auto seconds = static_cast<std::int32_t>((clock_now() - stamp) / 10000000);
    return seconds == 0 ? 1 : seconds;
}

void program_block(pass_t &pass, std::uint32_t address, std::uint32_t length)
{
    avr_t *avr = pass.avr;
    const flash_image_t &image = pass.image;
    std::uint32_t polled_address = 0;
    // 0xFF stands for nothing to poll: an erased byte reads the same before and after programming,
    // so verify mode and even blocks of pure 0xFF skip the wait.
    std::uint8_t polled_value = 0xFF;

    if (pass.write_mode) {
        for (std::uint32_t i = 0; i < length; i++) {
            std::uint8_t b = image[address + i];
            if (b != 0xFF) {
                polled_address = address + i;
                polled_value = b;
            }
            avr_write_byte(avr, address + i, b);
        }
        // Flash is written in words: an odd block gets a pad byte of 0, which is programmed
        // but never compared.
        if (length % 2) {
            polled_address = address + length;
            polled_value = 0;
            avr_write_byte(avr, address + length, 0);
        }
        avr_flush_write_buffer(avr);
    }

    pass.block_count += 1;
    std::putchar("/-\\|"[pass.block_count % 4]);
    // The backspace leaves the cursor on the spinner, so that the next spinner character or '#'
    // overwrites it.
    std::putchar('\b');
    if (pass.block_count % static_cast<unsigned>(pass.scale.blocks_per_mark) == 0)
        std::putchar('#');
    std::fflush(stdout);

    if (polled_value != 0xFF) {
        for (int attempt = 0; attempt < 50; attempt++) {
            if (avr_read_byte(avr, polled_address) != 0xFF)
                break;
            delay_usec(10000);
        }
    }

    std::array<std::uint8_t, 256> buffer;
    avr_read_block(avr, address, buffer.data(), buffer.size());
    for (std::uint32_t i = 0; i < length; i++) {
        if (buffer[i] != image[address + i])
            die(exit_input, stdout, "\nerror at address %#lx: file=%#x, mem=%#x\n",
                static_cast<unsigned long>(address + i), image[address + i], buffer[i]);
    }
}

void program_and_verify(avr_t *avr, const flash_image_t &image, const pass_ranges_t &ranges,
                        bool write_mode, pass_record_t &record)
{
    std::uint32_t data_size = ranges.data_end - ranges.data_start;
    std::uint32_t total = ranges.code_end + data_size;

    pass_t pass{avr, image, write_mode, progress_scale(total)};
    std::fputs(write_mode ? "Program: " : "Verify: ", stdout);
    put_repeated('.', pass.scale.scale_width);
    put_repeated('\b', pass.scale.scale_width);
    std::fflush(stdout);
    line_opened();

    // Set before the first block, because program_block may not return. A data_verified_end equal
    // to data_start reads as no data verified.
    record = {write_mode, 0, ranges.data_start, ranges.data_start};
    std::int64_t stamp = timer_start();
    for (std::uint32_t offset = 0; offset < ranges.code_end; offset += 256) {
        const std::uint32_t length = std::min<std::uint32_t>(ranges.code_end - offset, 256);
        program_block(pass, offset, length);
        record.code_verified_end = offset + length;
    }
    for (std::uint32_t offset = 0; offset < data_size; offset += 256) {
        const std::uint32_t length = std::min<std::uint32_t>(data_size - offset, 256);
        program_block(pass, ranges.data_start + offset, length);
        record.data_verified_end = ranges.data_start + offset + length;
    }
    std::printf("# done in %ld seconds.\n", static_cast<long>(timer_seconds(stamp)));
    line_closed();
    std::printf("Rate: %ld bytes per second\n",
                static_cast<long>(total / static_cast<std::uint32_t>(timer_seconds(stamp))));
    std::fflush(stdout);
}
