#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_audio_function_model.

Seeds are the configuration blocks of the shipped device profiles, with
device answers that let the build get far (language ids, a RANGE table,
current rates, volume ranges), plus hand-made odd blocks. Run from the
repository root: python3 fuzz/audiofunction/make_corpus.py
"""
import json
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "fuzz", "corpus", "fuzz_audio_function_model")


def answer(data):
    return bytes([len(data)]) + bytes(data)


STALL = bytes([0x80])


def uac2_answers():
    rates = [44100, 48000, 88200, 96000, 176400, 192000]
    table = struct.pack("<H", len(rates)) + b"".join(struct.pack("<III", r, r, 0) for r in rates)
    seq = b""
    seq += answer(b"D\x00e\x00c\x00k\x00")          # a name
    seq += answer(struct.pack("<hhhh", 1, -25600, 0, 128)) * 6  # volume ranges
    seq += answer(bytes([2]))                        # selector pin
    seq += answer(table[:2]) + answer(table)         # RANGE count, then table
    seq += answer(struct.pack("<I", 48000))          # current rate
    seq += answer(struct.pack("<I", 100)) * 2        # latencies
    seq += answer(bytes([1, 0x06])) * 4              # valid alternate settings
    return seq


def uac1_answers():
    seq = b""
    for _ in range(6):
        seq += answer(struct.pack("<h", -25600)) + answer(struct.pack("<h", 0)) + answer(struct.pack("<h", 256))
    return seq


def seed(flags, config, answers):
    return bytes([flags]) + struct.pack("<H", len(config)) + bytes(config) + answers


def d(*body):
    return bytes([len(body) + 1]) + bytes(body)


def odd_blocks():
    cfg = lambda body: bytes([9, 2]) + struct.pack("<H", 9 + len(body)) + bytes([2, 1, 0, 0x80, 50]) + body
    ac2 = d(4, 0, 0, 0, 1, 1, 0x20, 0)
    hdr2 = lambda total: d(0x24, 1, 0, 2, 8, total & 0xFF, total >> 8, 0)
    blocks = []
    # Class 2.0 feature unit of 6 + 4k + 1 bytes, last in the block.
    fu = bytes([6 + 8 + 1, 0x24, 6, 0x0A, 0x01]) + bytes([0x0F, 0, 0, 0, 0x0F, 0, 0, 0, 0x0F, 0])
    blocks.append(cfg(ac2 + hdr2(9 + len(fu)) + fu))
    # Clock selector without pins, and one short of its pins.
    blocks.append(cfg(ac2 + hdr2(16) + d(0x24, 0x0B, 0x20, 0, 3, 0)))
    blocks.append(cfg(ac2 + hdr2(17) + d(0x24, 0x0B, 0x20, 2, 0x10, 0x11, 3)))
    # Class 1.0 format type I with 10 rates in 14 bytes.
    ac1 = d(4, 0, 0, 0, 1, 1, 0, 0)
    hdr1 = d(0x24, 1, 0, 1, 10, 0, 1, 1)
    as1 = d(4, 1, 1, 1, 1, 2, 0, 0)
    gen1 = d(0x24, 1, 1, 1, 1, 0)
    fmt = bytes([14, 0x24, 2, 1, 2, 2, 16, 10, 0x44, 0xAC, 0, 0x80, 0xBB, 0])
    blocks.append(cfg(ac1 + hdr1 + as1 + gen1 + fmt))
    # bLength 0 and 1, and a descriptor past the end.
    blocks.append(cfg(ac2 + bytes([0, 0x24])))
    blocks.append(cfg(ac2 + bytes([1])))
    blocks.append(cfg(ac2 + bytes([9, 0x24, 1, 0])))
    return blocks


def main():
    os.makedirs(OUT, exist_ok=True)
    profiles = os.path.join(ROOT, "sim", "devices", "profiles")
    count = 0
    for name in sorted(os.listdir(profiles)) if os.path.isdir(profiles) else []:
        if not name.endswith(".json"):
            continue
        with open(os.path.join(profiles, name)) as f:
            profile = json.load(f)
        high = profile.get("speed") == "high"
        for i, text in enumerate(profile.get("configurations", [])):
            config = bytes(int(x, 16) for x in text.split())
            is_uac2 = b"\x24\x01\x00\x02" in config
            answers = uac2_answers() if is_uac2 else uac1_answers()
            base = os.path.splitext(name)[0]
            for mode in (0, 1, 2):
                flags = (1 if high else 0) | (mode << 4)
                with open(os.path.join(OUT, "%s_%d_mode%d" % (base, i, mode)), "wb") as f:
                    f.write(seed(flags, config, answers))
                count += 1
            # Cut blocks: every descriptor boundary of the first 200 bytes.
            for cut in (40, 100, 200):
                with open(os.path.join(OUT, "%s_%d_cut%d" % (base, i, cut)), "wb") as f:
                    f.write(seed(1 if high else 0, config[:cut], answers))
                count += 1
    for i, block in enumerate(odd_blocks()):
        with open(os.path.join(OUT, "odd_%02d" % i), "wb") as f:
            f.write(seed(1, block, uac2_answers()))
        count += 1
    print("wrote %d seeds to %s" % (count, OUT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
