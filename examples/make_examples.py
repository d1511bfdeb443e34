#!/usr/bin/env python3
"""Writes the example inputs beside this script: a small code image in S-record form and three
TTF files shaped like FPGA configuration data. The output is the same on every run; the build
never runs this script."""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def srec_line(kind, address, data, address_size):
    body = address.to_bytes(address_size, "big") + bytes(data)
    count = len(body) + 1
    checksum = 0xFF - ((count + sum(body)) & 0xFF)
    return "S%d%02X%s%02X\n" % (kind, count, body.hex().upper(), checksum)


def code_image(rng):
    code = bytearray()
    for vector in range(35):            # interrupt vectors: jmp to a handler
        target = 0x46 + 4 * vector
        code += bytes([0x0C, 0x94, target & 0xFF, target >> 8])
    while len(code) < 0xC00:            # instruction words of the firmware
        word = rng.choice([0x0000, 0x9508, 0x2411, 0xE0A0, 0x93ED, 0x91FE, 0xCFFF]) \
            | rng.randrange(0x100)
        code += word.to_bytes(2, "little")
    lines = [srec_line(0, 0, b"zarvik example code", 2)]
    for address in range(0, len(code), 16):
        kind, address_size = (1, 2) if address < 0x800 else (2, 3)
        lines.append(srec_line(kind, address, code[address:address + 16], address_size))
    lines.append(srec_line(9, 0, b"", 2))
    return "".join(lines)


def configuration(rng, count):
    """Frames of configuration bits: long zero runs, repeated patterns, some varied bytes."""
    data = bytearray([0xFF] * 16 + [0x6A, 0x00, 0x00, 0x00])
    patterns = [bytes([0xAA, 0x55]), bytes([0x01, 0x00, 0x00, 0x80]),
                bytes([0xFF, 0x7F, 0xFF, 0xFE]), bytes([0x0F, 0xF0, 0x00])]
    while len(data) < count - 16:
        kind = rng.random()
        if kind < 0.45:
            data += bytes(rng.randrange(40, 1500))
        elif kind < 0.75:
            pattern = rng.choice(patterns)
            data += pattern * rng.randrange(8, 120)
        else:
            data += bytes(rng.choice([0x00, 0x00, 0x01, 0x10, 0x80, rng.randrange(256)])
                          for _ in range(rng.randrange(16, 200)))
    del data[count - 16:]
    data += bytes([0xFF] * 16)
    return data


def ttf_text(data):
    lines = []
    for start in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[start:start + 24]))
    return ",\n".join(lines) + "\n"


def main():
    rng = random.Random(1995)
    outputs = {
        "code.sre": code_image(rng),
        "main.ttf": ttf_text(configuration(rng, 18000)),
        "fpga2.ttf": ttf_text(configuration(rng, 12000)),
        "dspcfg.ttf": ttf_text(configuration(rng, 7000)),
    }
    for name, text in outputs.items():
        with open(os.path.join(HERE, name), "w", newline="\n") as out:
            out.write(text)


if __name__ == "__main__":
    main()
