// An unsigned 128-bit integer in two 64-bit halves, with just what the 64-bit-significand
// arithmetic needs: the full product of two 64-bit numbers, adding a 64-bit number, shifts,
// equality, the bit width, and division by a 64-bit number with its remainder. Written out
// in 64-bit operations, so that every machine, 32-bit ones included, runs this same code.
#pragma once

#include <cstdint>

namespace picratio {

struct UInt128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    constexpr UInt128() = default;
    // A 64-bit number widens without loss, as it would to a built-in wider type.
    constexpr UInt128(std::uint64_t low_half) : low(low_half) {}
    constexpr UInt128(std::uint64_t high_half, std::uint64_t low_half) : high(high_half), low(low_half) {}

    friend constexpr bool operator==(const UInt128 &, const UInt128 &) = default;
};

// The exact product: never more than 128 bits.
UInt128 full_product(std::uint64_t a, std::uint64_t b);

// value + addend, modulo 2^128.
UInt128 operator+(UInt128 value, std::uint64_t addend);

// Shifts by 0 to 127 bits; the bits shifted out are lost.
UInt128 operator<<(UInt128 value, int shift);
UInt128 operator>>(UInt128 value, int shift);

// The number of bits up to the highest set one: 0 for zero, 128 from 2^127 up.
int bit_width(UInt128 value);

struct QuotientRemainder {
    UInt128 quotient;
    std::uint64_t remainder;
};

// numerator / divisor and numerator % divisor, for a nonzero divisor.
QuotientRemainder divide_with_remainder(UInt128 numerator, std::uint64_t divisor);

}  // namespace picratio
