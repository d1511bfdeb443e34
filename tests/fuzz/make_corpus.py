#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/ beside this script: the example inputs and a
few hand-made edge cases per target. The output is the same on every run; neither the build nor
the run script runs this script."""

import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def copy_example(target, name):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(os.path.join(EXAMPLES, name), os.path.join(folder, name))


def hex_bytes(count, first):
    return "".join("%02X" % ((first + k) & 0xFF) for k in range(count))


def srec_seeds():
    t = "fuzz_srec"
    copy_example(t, "code.sre")
    write(t, "empty.sre", "")
    write(t, "crlf_and_blank_lines.sre", "\r\nS1050010AABB00\r\n\n\r\nS1050012CCDD00\r\n")
    write(t, "lower_case.sre", "S10a00000102030405060aff\nS1070a1bab0cde0f00\n")
    write(t, "line_255.sre", "S17D0100" + hex_bytes(122, 1) + "000\nS1050400AABB00\n")
    write(t, "line_255_crlf.sre", "S17D0100" + hex_bytes(122, 1) + "00\r\nS1050400AABB00\r\n")
    write(t, "line_256.sre", "S17E0100" + hex_bytes(123, 1) + "00\n")
    write(t, "s9_early.sre", "S1050010AABB00\nS9030000FC\nnot a record\n")
    write(t, "other_types.sre", "S503zz\nS0FFjunk\nS603\x01\x02\nS1050010AABB00\n")
    write(t, "bad_count.sre", "S1zz0010AABB00\n")
    write(t, "count_below_address.sre", "S1020010\nS1000010FF\nS30400010000FF\n")
    write(t, "digits_past_line_end.sre", "S1050010AA\n")
    write(t, "s2_at_the_top.sre", "S20501FFFEAB00\nS20601FFFEABCD00\n")
    write(t, "s3_near_2_32.sre", "S325FFFFFFF0" + hex_bytes(32, 0) + "00\n")
    write(t, "no_data.sre", "S1031234B6\nS1050010AABB00")
    write(t, "checksums.sre", "S1050010AABB85\nS1050012CCDD00\nS1050014EEFF\nS1050016AABBzz\n"
          "S1050018AABB8\nS9030000FC\n")
    write(t, "bad_digits.sre", "S1050010AABB85\nS105001GAABB85\nS1050010AXBB85\n")
    write(t, "intel_hex.sre", ":02001000AABB89\n:00000001FF\n")
    write(t, "elf.sre", b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x53\x00")


def ttf_seeds():
    t = "fuzz_ttf"
    for name in ("main.ttf", "fpga2.ttf", "dspcfg.ttf"):
        copy_example(t, name)
    write(t, "signs.ttf", "+5,-0,-128,+-1")
    write(t, "commas.ttf", "1,2,3,\n4,,5")
    write(t, "space_before_comma.ttf", "1 ,2")
    write(t, "white_space.ttf", " \t\r\n1\r\n,2 \v3\f4\r\n")
    write(t, "low_8_bits.ttf", "255,256,-1,300,4294967297,-4294967553,99999999999999999999")
    write(t, "not_numbers.ttf", "0x10,12abc,13")
    write(t, "leading_text.ttf", "Altera configuration\n1,2,3\n")
    write(t, "byte_range.ttf", "-128,255,-1,0,\r\n-129\n256")
    write(t, "sign_behind_number.ttf", "1-2,3+4")
    write(t, "trailing_space.ttf", "1, 2,\r\n3,\r\n \t\n")


def runs(*pairs):
    """Encodes (value, count) pairs for the run form of fuzz_pack_roundtrip."""
    out = bytearray()
    for value, count in pairs:
        while count > 0:
            step = min(count, 65536)
            out += bytes([value]) + (step - 1).to_bytes(2, "little")
            count -= step
    return bytes(out)


def ttf_bytes(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return bytes(int(v) & 0xFF for v in f.read().replace("\n", "").split(",") if v.strip())


def pack_seeds():
    t = "fuzz_pack_roundtrip"
    large = 0x1C                                     # sources up to the TTF buffer's size
    whole_image = bytes([0x00, 0x00, 0x00, 0x02])    # absolute capacity 131072
    exact = bytes([0x02, 0x00, 0x00, 0x00])          # capacity = block size
    one_short = bytes([0x02, 0xFF, 0x00, 0x00])      # capacity = block size - 1
    write(t, "fpga2_bytes", bytes([large]) + whole_image[1:] + ttf_bytes("fpga2.ttf"))
    write(t, "dspcfg_bytes_exact", exact + ttf_bytes("dspcfg.ttf"))
    write(t, "empty_exact", exact)
    write(t, "empty_one_short", one_short)
    write(t, "example_a_a_b", exact + bytes([0x41, 0x41, 0x42]))
    write(t, "five_five_three", one_short + b"AAAAABBBBBCCC")
    write(t, "all_256_values", whole_image + bytes(range(256)))
    write(t, "single_value", exact + bytes([0x07] * 5))
    write(t, "single_zero_value", bytes([0x01, 0x00, 0x00, 0x02]) + runs((0, 4096)))
    write(t, "zero_runs", bytes([0x03, 0x00, 0, 0]) +
          runs((0, 1), (9, 1), (0, 256), (0x55, 1), (0, 257), (1, 1), (0, 513), (2, 1), (0, 600)))
    write(t, "max_block_length", bytes([large | 0x03, 0x01, 0, 0]) + runs((0x07, 65534)))
    write(t, "one_past_max_block_length", bytes([large | 0x03, 0x01, 0, 0]) + runs((0x07, 65535)))
    write(t, "ttf_buffer_full", bytes([large | 0x03, 0x00, 0, 0]) + runs((0xAA, 100000), (0x55, 31072)))


def unpack_seeds():
    t = "fuzz_unpack"
    write(t, "zero_run", bytes([0x04, 0x00, 0x05, 0x00, 0x01, 0x07]))
    write(t, "600_zeros", bytes([0x58, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x57]))
    write(t, "empty", bytes([0x00, 0x00]))
    write(t, "huffman_a_a_b", bytes.fromhex("FFFF 03000000 01 00 4200 4100 C0"))
    write(t, "huffman_records_missing", bytes.fromhex("FFFFFFFFFFFFFF00") + bytes(12))
    write(t, "huffman_cycle", bytes.fromhex("FFFF100000000200") + bytes.fromhex("01010001") +
          bytes.fromhex("00010001") + bytes([0x55] * 4))


def frame(sequence, body):
    out = bytes([0x1B, sequence, len(body) >> 8, len(body) & 0xFF, 0x0E]) + bytes(body)
    checksum = 0
    for b in out:
        checksum ^= b
    return out + bytes([checksum])


def exchange_setup(reply_size, sequence=0, body_size=1, chunk=0, debug=0, exact=False,
                   failing_read=0xFF, failing_write=0xFF):
    flags = (reply_size >> 8) | debug << 1 | (8 if exact else 0) | (body_size >> 8) << 4
    return bytes([reply_size & 0xFF, flags, sequence, body_size & 0xFF, chunk, failing_read,
                  failing_write])


def exchange_seeds():
    t = "fuzz_exchange"
    sign_on = [0x01, 0x00, 0x08] + list(b"STK500_2")
    flash = [0x14, 0x00] + [k & 0xFF for k in range(256)] + [0x00]
    write(t, "sign_on", exchange_setup(11) + frame(1, sign_on))
    write(t, "sign_on_traced", exchange_setup(11, debug=2) + frame(1, sign_on))
    write(t, "sign_on_byte_by_byte", exchange_setup(11, chunk=1) + frame(1, sign_on))
    write(t, "shorter_answer", exchange_setup(11, exact=True) + frame(1, [0x01, 0x00]))
    write(t, "read_flash", exchange_setup(259, body_size=4, chunk=7) + frame(1, flash))
    write(t, "page_body", exchange_setup(2, body_size=266) + frame(1, [0x13, 0x00]))
    write(t, "sequence_wraps", exchange_setup(2, sequence=0xFF) + frame(0, [0x02, 0x00]) +
          frame(1, [0x02, 0x00]))
    write(t, "stale_then_good", exchange_setup(2, sequence=4) + frame(4, [0x02, 0x00]) +
          frame(6, [0x02, 0x00]))
    write(t, "length_zero", exchange_setup(2) + frame(1, []) + frame(2, [0x02, 0x00]))
    write(t, "length_above_reply", exchange_setup(259) + frame(1, flash + [0x00]))
    write(t, "bad_checksum", exchange_setup(2) + frame(1, [0x02, 0x00])[:-1] + b"\x00" +
          bytes(320) + frame(3, [0x02, 0x00]))
    write(t, "time_out_in_body", exchange_setup(11) + frame(1, sign_on)[:9])
    write(t, "read_error", exchange_setup(11, chunk=3, failing_read=2) + frame(1, sign_on))
    write(t, "write_error", exchange_setup(11, failing_write=1) + frame(1, sign_on))


for seeds in (srec_seeds, ttf_seeds, pack_seeds, unpack_seeds, exchange_seeds):
    seeds()
