#!/usr/bin/env python3
"""Prints tests/uint128_cases.hpp: cases for src/uint128.hpp with their results worked out in
Python's own big integers, for tests/uint128_test.cpp to check.

    python3 tools/uint128_cases.py > tests/uint128_cases.hpp

The cases sit where two-limb arithmetic goes wrong: carries from one half or one 32-bit digit
into the next, the largest values, shifts by 0, 63, 64 and 127, quotients of 65 bits and more,
remainders next to the divisor. A few seeded random ones are added to each table.
"""

import random

M64 = (1 << 64) - 1
M128 = (1 << 128) - 1
TOP = 1 << 63

rng = random.Random(20261222)


def hex64(value):
    return f"0x{value:016X}u"


def halves(value):
    return f"{hex64(value >> 64)}, {hex64(value & M64)}"


def random_width(bits):
    """A random number of a random width up to `bits`, so that short and long ones both come."""
    width = rng.randint(1, bits)
    return rng.getrandbits(width) | 1 << (width - 1)


products = [
    (0, M64, "zero"),
    (1, M64, "one"),
    (M64, M64, "the largest product, 2^128 - 2^65 + 1"),
    (1 << 32, 1 << 32, "2^64: the smallest product with a high half"),
    (0xFFFFFFFF, 0xFFFFFFFF, "the largest 32-bit digit product, still in the low half"),
    (M64, 2, "one bit over into the high half"),
    (0xFFFFFFFF, 0xFFFFFFFF00000000, "a single digit product, in the middle column"),
    (0x1FFFFFFFF, 0x1FFFFFFFF, "the middle column's largest carry, 2"),
    (M64, 0x1FFFFFFFF, "a middle column carry of 1"),
    (0x00000000FFFFFFFF, M64, "a middle column carry of 1 from one digit product"),
    (0xFFFFFFFF00000001, 0xFFFFFFFF00000001, "a middle column carry of 1 from two middle products"),
    (TOP, TOP, "2^126"),
    (TOP + 1, TOP + 1, "(2^63 + 1)^2 = 2^126 + 2^64 + 1"),
    (TOP + 1, 3, "exactly halfway below 64 bits"),
    (0x9249249249249249, 7, "2^66 - 1"),
    (0xDE0B6B3A7640000, 0x8AC7230489E80000, "10^18 * 10^19"),
]
products += [(rng.getrandbits(64), rng.getrandbits(64), "random") for _ in range(6)]
products += [(random_width(64), random_width(64), "random widths") for _ in range(6)]

sums = [
    (0, 0, "zero"),
    (M64, 1, "a carry into the high half"),
    (M64, M64, "the largest sum of two 64-bit numbers, 2^65 - 2"),
    ((5 << 64) | M64, M64, "a carry onto a high half that has bits"),
    ((M64 << 64) | (M64 - 1), 1, "the largest sum, with no carry"),
    (M128, 1, "past 2^128: wraps to zero"),
    (M128, M64, "past 2^128: wraps"),
    (1 << 64, M64, "a full low half, no carry"),
]
sums += [(rng.getrandbits(128), rng.getrandbits(64), "random") for _ in range(4)]

shift_values = [
    (1, "one"),
    (TOP, "the top bit of the low half"),
    (1 << 64, "the bottom bit of the high half"),
    (1 << 127, "the top bit"),
    (M128, "all ones"),
    (0x0123456789ABCDEFFEDCBA9876543210, "a different digit in every place"),
]
shift_counts = [0, 1, 31, 32, 63, 64, 65, 96, 127]

# Sorted in Python's order, for the comparison and the bit width.
ordered_values = sorted({
    0, 1, 2, M64 - 1, M64, 1 << 64, (1 << 64) + 1, (1 << 64) | M64, 2 << 64, TOP, TOP << 64,
    (TOP << 64) + 1, (M64 - 1) << 64 | M64, M128 - 1, M128,
    *(random_width(128) for _ in range(6)),
})

divisions = [
    (0, 1, "zero"),
    (M128, 1, "by one: all 128 bits of quotient"),
    (M128, 2, "by two"),
    (M128, 3, "by three"),
    (M128, 10, "by ten"),
    (M128, TOP, "by 2^63: 2^65 - 1"),
    (M128, TOP + 1, "just above 2^63"),
    (M128, M64, "by the largest divisor: 2^64 + 1 exactly"),
    (M128 - 1, M64, "the remainder one below the divisor"),
    (TOP << 64, TOP, "2^64, the smallest 65-bit quotient"),
    (M64 << 64, TOP, "the largest quotient of two significands, 2^65 - 2"),
    (M64 << 64, M64, "equal significands: 2^64"),
    (TOP << 64, M64, "the smallest significand over the largest: 64 bits, remainder 2^63"),
    ((M64 - 1) << 64 | M64, M64, "the largest quotient below 2^64, the remainder one below the "
     "divisor: every partial remainder passes 2^64 when doubled"),
    (M64 * 12345 + M64 - 1, M64, "a short quotient, the remainder one below the divisor"),
    ((TOP + 1) * 3 + TOP, TOP + 1, "the remainder one below the divisor, passing 2^64 twice"),
    (M64, M64, "a numerator equal to the divisor"),
    (M64 - 1, M64, "a numerator just below the divisor"),
    (1 << 64, M64, "2^64: quotient one, remainder one"),
    (10**38, 10**19, "10^38 by 10^19"),
]
divisions += [(rng.getrandbits(128), random_width(64), "random") for _ in range(6)]
divisions += [(rng.getrandbits(128), rng.getrandbits(64) | TOP, "random, a 64-bit divisor") for _ in range(4)]
divisions += [((rng.getrandbits(64) | TOP) << 64, rng.getrandbits(64) | TOP, "random significands")
              for _ in range(6)]

print("// The cases for tests/uint128_test.cpp, worked out with Python's big integers. Made by")
print("// tools/uint128_cases.py; to remake it, run")
print("//     python3 tools/uint128_cases.py > tests/uint128_cases.hpp")
print("#pragma once")
print()
print("#include <cstdint>")
print()
print("namespace uint128_cases {")
print()
print("struct Product {")
print("    std::uint64_t a, b;")
print("    std::uint64_t high, low;")
print("};")
print()
print("inline constexpr Product products[] = {")
for a, b, why in products:
    print(f"    {{{hex64(a)}, {hex64(b)}, {halves(a * b)}}},  // {why}")
print("};")
print()
print("struct Sum {")
print("    std::uint64_t high, low, addend;")
print("    std::uint64_t sum_high, sum_low;  // modulo 2^128")
print("};")
print()
print("inline constexpr Sum sums[] = {")
for value, addend, why in sums:
    print(f"    {{{halves(value)}, {hex64(addend)}, {halves((value + addend) & M128)}}},  // {why}")
print("};")
print()
print("struct Shift {")
print("    std::uint64_t high, low;")
print("    int shift;")
print("    std::uint64_t left_high, left_low;")
print("    std::uint64_t right_high, right_low;")
print("};")
print()
print("inline constexpr Shift shifts[] = {")
for value, why in shift_values:
    print(f"    // {why}")
    for count in shift_counts:
        print(f"    {{{halves(value)}, {count}, {halves(value << count & M128)}, {halves(value >> count)}}},")
print("};")
print()
print("// In increasing order.")
print("struct Ordered {")
print("    std::uint64_t high, low;")
print("    int bit_width;")
print("};")
print()
print("inline constexpr Ordered ordered[] = {")
for value in ordered_values:
    print(f"    {{{halves(value)}, {value.bit_length()}}},")
print("};")
print()
print("struct Division {")
print("    std::uint64_t high, low, divisor;")
print("    std::uint64_t quotient_high, quotient_low, remainder;")
print("};")
print()
print("inline constexpr Division divisions[] = {")
for numerator, divisor, why in divisions:
    quotient, remainder = divmod(numerator, divisor)
    print(f"    {{{halves(numerator)}, {hex64(divisor)}, {halves(quotient)}, {hex64(remainder)}}},  // {why}")
print("};")
print()
print("}  // namespace uint128_cases")
