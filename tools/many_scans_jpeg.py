#!/usr/bin/env python3
"""Writes a progressive grayscale JPEG of WIDTH x HEIGHT pixels made of SCANS empty scans: a
first DC scan, then the same AC scan again and again, each with no entropy-coded data. It is a
file of about 10 bytes a scan that the decoder must nevertheless go through pixel block by pixel
block once per scan, which is how LIMITS in the manual was measured:

    tools/many_scans_jpeg.py 8000 8000 10000 >scans.jpg
    /usr/bin/time -f '%e s, %M KiB' picratio scans.jpg out.jpg 0.1
"""
import struct
import sys


def segment(marker, payload):
    return struct.pack('>BBH', 0xFF, marker, len(payload) + 2) + payload


def main():
    width, height, scans = (int(argument) for argument in sys.argv[1:4])
    one_code = bytes([1] + [0] * 15) + bytes([0])  # one code of one bit, for symbol 0
    parts = [b'\xff\xd8',
             segment(0xDB, bytes([0]) + bytes([1] * 64)),  # quantization table 0, all 1
             segment(0xC2, struct.pack('>BHHB', 8, height, width, 1) + bytes([1, 0x11, 0])),
             segment(0xC4, bytes([0x00]) + one_code + bytes([0x10]) + one_code),
             segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x00]))]  # the DC scan
    ac_scan = segment(0xDA, bytes([1, 1, 0x00, 1, 63, 0x00]))
    parts += [ac_scan] * (scans - 1) + [b'\xff\xd9']
    sys.stdout.buffer.write(b''.join(parts))


if __name__ == '__main__':
    main()
