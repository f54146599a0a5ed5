#include "extended.hpp"

#include <bit>
#include <cassert>
#include <iterator>

#include "uint128.hpp"

namespace picratio {
namespace {

// Shifts `value` right by `shift` bits (0 to 127), rounding to nearest with ties to even.
// `sticky` tells that nonzero bits lie below `value` itself, which turns a tie into a
// round-up.
UInt128 shift_right_rounded(UInt128 value, int shift, bool sticky)
{
    assert(shift >= 0 && shift < 128);
    if (shift == 0)
        return value;
    const UInt128 kept = value >> shift;
    // The first bit dropped is worth half a unit of the last bit kept; the bits below it,
    // lost when shifting back, tell a tie from more than half.
    const UInt128 kept_and_half_bit = value >> (shift - 1);
    const bool half_bit = (kept_and_half_bit.low & 1) != 0;
    const bool below_half_bit = (kept_and_half_bit << (shift - 1)) != value;
    const bool odd = (kept.low & 1) != 0;
    const bool round_up = half_bit && (below_half_bit || sticky || odd);
    return kept + (round_up ? 1u : 0u);
}

// `value` * 2^exponent rounded to a 64-bit significand, to nearest with ties to even.
Extended round_to_64_bits(UInt128 value, std::int32_t exponent, bool sticky)
{
    const int width = bit_width(value);
    if (width == 0)
        return {};
    if (width <= 64) {  // exact; nothing lies below it when it comes from a product or quotient
        const int shift = 64 - width;
        return {value.low << shift, exponent - shift};
    }
    const int drop = width - 64;
    UInt128 kept = shift_right_rounded(value, drop, sticky);
    std::int32_t kept_exponent = exponent + drop;
    if (kept.high != 0) {  // rounded up to 2^64: one bit longer, and exactly a power of two
        kept = kept >> 1;
        ++kept_exponent;
    }
    return {kept.low, kept_exponent};
}

// The 64-bit values nearest to 10^(2^k) for k = 3 ... 12, from tools/pow10_table.py. 10^8
// and 10^16 are exact (5^16 < 2^64); the test suite recomputes the others exactly.
constexpr Extended powers_of_ten_by_bit[] = {
    {0xBEBC200000000000u, -37},    // 10^8, exact
    {0x8E1BC9BF04000000u, -10},    // 10^16, exact
    {0x9DC5ADA82B70B59Eu, 43},     // 10^32
    {0xC2781F49FFCFA6D5u, 149},    // 10^64
    {0x93BA47C980E98CE0u, 362},    // 10^128
    {0xAA7EEBFB9DF9DE8Eu, 787},    // 10^256
    {0xE319A0AEA60E91C7u, 1637},   // 10^512
    {0xC976758681750C17u, 3338},   // 10^1024
    {0x9E8B3B5DC53D5DE5u, 6740},   // 10^2048
    {0xC46052028A20979Bu, 13543},  // 10^4096
};

}  // namespace

Extended extended_from_integer(std::uint64_t value)
{
    return round_to_64_bits(value, 0, false);
}

Extended extended_from_double(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased_exponent = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased_exponent == 0)  // zero or subnormal: fraction * 2^-1074
        return round_to_64_bits(fraction, -1074, false);
    return round_to_64_bits(fraction | std::uint64_t{1} << 52, biased_exponent - 1075, false);
}

Extended multiply(Extended a, Extended b)
{
    // The 128-bit product is exact; rounding it is the one rounding of the operation.
    return round_to_64_bits(full_product(a.significand, b.significand), a.exponent + b.exponent,
                            false);
}

Extended divide(Extended a, Extended b)
{
    assert(b.significand != 0);
    if (a.significand == 0)
        return {};
    // With both significands in [2^63, 2^64), this quotient lies in (2^63, 2^65).
    auto [quotient, remainder] = divide_with_remainder(UInt128{a.significand, 0}, b.significand);
    std::int32_t exponent = a.exponent - b.exponent - 64;
    if (quotient.high == 0) {  // 64 bits only: work out one more, the rounding bit
        // The next bit is set where twice the remainder reaches the divisor, that is where
        // the remainder reaches the rest of the divisor, which needs no 65th bit.
        const std::uint64_t rest_of_divisor = b.significand - remainder;
        const bool bit = remainder >= rest_of_divisor;
        quotient = (quotient << 1) + (bit ? 1u : 0u);
        remainder = bit ? remainder - rest_of_divisor : remainder << 1;
        --exponent;
    }
    return round_to_64_bits(quotient, exponent, remainder != 0);
}

Extended power_of_ten(int n)
{
    assert(n >= 0 && n <= max_decimal_exponent);
    constexpr std::uint64_t small_powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000,
                                              10000000};
    Extended power = extended_from_integer(small_powers[n % 8]);
    for (std::size_t bit = 0; bit < std::size(powers_of_ten_by_bit); ++bit) {
        if ((n >> (bit + 3) & 1) != 0)
            power = multiply(power, powers_of_ten_by_bit[bit]);  // each product rounded
    }
    return power;
}

double to_double(Extended value, bool negative)
{
    const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
    // value = 1.f * 2^binary_exponent
    const std::int32_t binary_exponent = value.exponent + 63;
    std::uint64_t magnitude = 0;
    if (value.significand == 0 || binary_exponent < -1074) {
        // Below the smallest subnormal 2^-1074: zero, even from [2^-1075, 2^-1074), where
        // rounding to nearest would give 2^-1074.
        magnitude = 0;
    } else if (binary_exponent >= 1024) {
        magnitude = 0x7FF0000000000000u;  // infinity
    } else if (binary_exponent == 1023) {
        // The top binade rounds toward zero, so it ends at the largest double, never at
        // infinity: drop the 11 bits below the double's 53.
        magnitude = std::uint64_t{1023 + 1023} << 52 | (value.significand >> 11 & ~(std::uint64_t{1} << 52));
    } else if (binary_exponent >= -1022) {
        // Normal: 53 bits to nearest, ties to even. A carry out of the significand lands on
        // the next binade, which adding the bit patterns does by itself.
        const std::uint64_t rounded = shift_right_rounded(value.significand, 11, false).low;
        magnitude = (static_cast<std::uint64_t>(binary_exponent + 1022) << 52) + rounded;
    } else {
        // Subnormal: whole units of 2^-1074, to nearest with ties to even. A carry up to
        // 2^52 units is the smallest normal double, whose bit pattern it is.
        const int shift = -(value.exponent + 1074);  // 12 to 63
        magnitude = shift_right_rounded(value.significand, shift, false).low;
    }
    return std::bit_cast<double>(sign | magnitude);
}

}  // namespace picratio
