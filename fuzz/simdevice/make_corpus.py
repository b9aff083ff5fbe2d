#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_device_plug_cycle: the shipped profiles'
descriptors in the target's input form (speed byte, then length-prefixed
device descriptor and configuration blocks).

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
        seed = bytes([SPEEDS[profile["speed"]]]) + chunk(hex_bytes(profile["device"]))
        for block in profile["configurations"]:
            seed += chunk(hex_bytes(block))
        with open(os.path.join(OUT, name[:-len(".json")]), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
