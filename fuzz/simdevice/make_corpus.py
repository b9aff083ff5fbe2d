#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_device_plug_cycle: the shipped profiles'
descriptors in the target's input form (speed byte, then length-prefixed
device descriptor and configuration blocks), and variants of them a device
could send: a short device descriptor, no configuration, a second
configuration the device descriptor does not count.

Run from the repository root: python3 fuzz/simdevice/make_corpus.py
"""
import json
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROFILES = os.path.join(ROOT, "sim", "devices", "profiles")
OUT = os.path.join(ROOT, "fuzz", "corpus", "fuzz_device_plug_cycle")
SPEEDS = {"full": 0, "high": 1, "super": 2}


def hex_bytes(text):
    return bytes.fromhex(text.replace(",", " ").replace(":", " ").replace("-", " ").replace("0x", ""))


def chunk(data):
    return struct.pack("<H", len(data)) + data


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in sorted(os.listdir(PROFILES)):
        if not name.endswith(".json") or name.endswith(".registry.json"):
            continue
        with open(os.path.join(PROFILES, name)) as f:
            profile = json.load(f)
        speed = bytes([SPEEDS[profile["speed"]]])
        device = hex_bytes(profile["device"])
        blocks = b"".join(chunk(hex_bytes(block)) for block in profile["configurations"])
        seeds = {
            "": speed + chunk(device) + blocks,
            "_short_device": speed + chunk(device[:8]) + blocks,
            "_no_configuration": speed + chunk(device),
            "_extra_configuration": speed + chunk(device) + blocks + blocks,
        }
        for suffix, seed in seeds.items():
            with open(os.path.join(OUT, name[:-len(".json")] + suffix), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
