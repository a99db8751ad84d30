#!/usr/bin/env python3
"""Makes the sample firmware HEX files that the build embeds.

    bootloader.hex  the unit's bootloader, 0x0000..0x05FF, version 2.2 in its
                    last two bytes
    app_5047.hex    an application for model 5047, hardware revision 1,
                    firmware version 74: its reset jump at 0x0000 (a GOTO to
                    0xA48E), the image header at 0x0604, code up to 0xBF53
                    and 8 configuration bytes at 0x300000

The data bytes are a fixed pseudo-random sequence, so the files are the same
on every run. Usage:

    make_samples.py [--check] [DIR]

writes the files into DIR (default: the folder of this script); with --check
it writes nothing and exits with status 1 when the files in DIR differ from
what it would write. Only the standard library is used.
"""
import os
import sys

BOOTLOADER_END = 0x0600
BOOTLOADER_VERSION = (2, 2)
APP_ENTRY_TARGET = 0xA48E
HEADER = (47, 1, 74, 0)  # hardware id, revision, version, 0
APP_END = 0xBF54  # first address after the application's code
CONFIG_ADDRESS = 0x300000
CONFIG_BYTES = (0x00, 0x28, 0x1E, 0x81, 0x81, 0x00, 0x0F, 0xC0)


def pseudo_random_bytes(seed, count):
    """A fixed byte sequence (a linear congruential generator)."""
    state = seed
    out = bytearray()
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


def goto(target):
    """PIC18 GOTO to a byte address, as stored (low byte of each word first)."""
    word = target // 2
    return bytes((word & 0xFF, 0xEF, (word >> 8) & 0xFF, 0xF0 + ((word >> 16) & 0x0F)))


def record(address, rtype, data):
    body = bytes((len(data), (address >> 8) & 0xFF, address & 0xFF, rtype)) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes((checksum,))).hex().upper() + "\n"


def hex_text(entries):
    """INHX32 text of (address, bytes) entries given in ascending order."""
    lines = []
    upper = None
    for address, data in entries:
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(record(0, 0x04, bytes(((upper >> 8) & 0xFF, upper & 0xFF))))
        lines.append(record(address & 0xFFFF, 0x00, data))
    lines.append(":00000001FF\n")
    return "".join(lines)


def in_rows(start, data, row=16):
    return [(start + i, data[i:i + row]) for i in range(0, len(data), row)]


def bootloader():
    code = bytearray(pseudo_random_bytes(0xB007, BOOTLOADER_END))
    code[0:4] = goto(0x0100)
    code[-2:] = bytes(BOOTLOADER_VERSION)
    return hex_text(in_rows(0x0000, bytes(code)))


def application():
    entries = [(0x0000, goto(APP_ENTRY_TARGET)), (0x0604, bytes(HEADER))]
    code = pseudo_random_bytes(0x5047, APP_END - 0x0608)
    entries.append((0x0608, code[:12]))
    entries += in_rows(0x0614, code[12:])
    entries.append((CONFIG_ADDRESS, bytes(CONFIG_BYTES)))
    return hex_text(entries)


def main(argv):
    check = "--check" in argv
    folders = [a for a in argv if a != "--check"]
    folder = folders[0] if folders else os.path.dirname(os.path.abspath(__file__))
    files = {"bootloader.hex": bootloader(), "app_5047.hex": application()}
    differing = []
    for name, text in files.items():
        path = os.path.join(folder, name)
        if check:
            try:
                with open(path, newline="") as f:
                    if f.read() != text:
                        differing.append(name)
            except OSError:
                differing.append(name)
        else:
            with open(path, "w", newline="") as f:
                f.write(text)
    if differing:
        print("Differs from the generator: " + ", ".join(differing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
