#!/usr/bin/env python3
"""Prints the 64-bit values nearest to 10^32, 10^64, ..., 10^4096 for src/extended.cpp.

Each is written as a significand with its top bit set and a binary exponent, so that the value
is significand * 2^exponent, rounded to nearest with ties to even. The test suite recomputes
them with its own big-integer arithmetic.
"""

for bit in range(5, 13):
    n = 1 << bit
    exact = 10**n
    drop = exact.bit_length() - 64
    kept, rest = exact >> drop, exact & ((1 << drop) - 1)
    half = 1 << (drop - 1)
    if rest > half or (rest == half and kept & 1):
        kept += 1
        if kept == 1 << 64:
            kept >>= 1
            drop += 1
    print(f"    {{0x{kept:016X}u, {drop}}},  // 10^{n}")
