#!/usr/bin/env python3
"""Writes dense_bitstream.ttf beside this script: 40000 bytes shaped like the configuration of
a well-filled FPGA, the target benchmark's hardest input for the Huffman reader. Most bytes are
nonzero and varied (a little more than half; nearly every byte value occurs, with the skew of
routing and lookup-table bits), with zero runs and a few repeated words between frames. The
output is the same on every run; the build never runs this script."""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 40000


def bitstream(rng):
    # Byte values ranked by how often they come: a few common ones (00, FF, single bits),
    # then every other value with weights falling off slowly.
    common = [0x00, 0xFF, 0x01, 0x80, 0x10, 0x08, 0x40, 0x02, 0x04, 0x20]
    others = [v for v in range(256) if v not in common]
    rng.shuffle(others)
    ranked = common + others
    weights = [1.0 / (rank + 1) ** 1.6 for rank in range(len(ranked))]

    data = bytearray([0xFF] * 16 + [0x6A, 0x00, 0x00, 0x00])
    while len(data) < SIZE - 16:
        kind = rng.random()
        if kind < 0.8:       # a frame of configuration bits
            data += bytes(rng.choices(ranked, weights, k=rng.randrange(100, 400)))
        elif kind < 0.95:    # unused resources: a zero run
            data += bytes(rng.randrange(8, 120))
        else:                # a frame header: a repeated word
            data += bytes([0xFF, 0x7F, 0x3C, 0xC3]) * rng.randrange(2, 8)
    del data[SIZE - 16:]
    data += bytes([0xFF] * 16)
    return data


def ttf_text(data):
    lines = []
    for start in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[start:start + 24]))
    return ",\n".join(lines) + "\n"


def main():
    data = bitstream(random.Random(2027))
    with open(os.path.join(HERE, "dense_bitstream.ttf"), "w") as out:
        out.write(ttf_text(data))


if __name__ == "__main__":
    main()
