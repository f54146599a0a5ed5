#include "uint128.hpp"

#include <bit>
#include <cassert>

namespace picratio {
namespace {

constexpr std::uint64_t low_32_bits = 0xFFFFFFFFu;

}  // namespace

UInt128 full_product(std::uint64_t a, std::uint64_t b)
{
    // Long multiplication in 32-bit digits: a = a1 2^32 + a0 and b = b1 2^32 + b0, and each
    // digit product is below 2^64.
    const std::uint64_t a0 = a & low_32_bits;
    const std::uint64_t a1 = a >> 32;
    const std::uint64_t b0 = b & low_32_bits;
    const std::uint64_t b1 = b >> 32;
    const std::uint64_t units = a0 * b0;      // worth 1
    const std::uint64_t middle_1 = a1 * b0;   // worth 2^32
    const std::uint64_t middle_2 = a0 * b1;   // worth 2^32
    const std::uint64_t top = a1 * b1;        // worth 2^64
    // The column worth 2^32: three numbers below 2^32, so at most 3 (2^32 - 1) < 2^34. What
    // it has above 32 bits, 0 to 2, is its carry into the high half.
    const std::uint64_t column = (units >> 32) + (middle_1 & low_32_bits) + (middle_2 & low_32_bits);
    const std::uint64_t carry_into_high = column >> 32;
    // The high half cannot overflow: the whole product is below 2^128.
    return {top + (middle_1 >> 32) + (middle_2 >> 32) + carry_into_high,
            column << 32 | (units & low_32_bits)};
}

UInt128 operator+(UInt128 value, std::uint64_t addend)
{
    const std::uint64_t low = value.low + addend;  // modulo 2^64
    const std::uint64_t carry_into_high = low < addend ? 1 : 0;
    return {value.high + carry_into_high, low};
}

UInt128 operator<<(UInt128 value, int shift)
{
    assert(shift >= 0 && shift < 128);
    if (shift == 0)  // a shift by 64 below would be undefined
        return value;
    if (shift >= 64)
        return {value.low << (shift - 64), 0};
    // The top `shift` bits of the low half move into the high half.
    return {value.high << shift | value.low >> (64 - shift), value.low << shift};
}

UInt128 operator>>(UInt128 value, int shift)
{
    assert(shift >= 0 && shift < 128);
    if (shift == 0)
        return value;
    if (shift >= 64)
        return {0, value.high >> (shift - 64)};
    // The bottom `shift` bits of the high half move into the low half.
    return {value.high >> shift, value.low >> shift | value.high << (64 - shift)};
}

int bit_width(UInt128 value)
{
    return static_cast<int>(value.high != 0 ? 64 + std::bit_width(value.high) : std::bit_width(value.low));
}

QuotientRemainder divide_with_remainder(UInt128 numerator, std::uint64_t divisor)
{
    assert(divisor != 0);
    // Long division with the machine's 64-bit division for the high half: its quotient is
    // the high half of the whole quotient, and its remainder, below the divisor, leads into
    // the low half.
    const std::uint64_t quotient_high = numerator.high / divisor;
    std::uint64_t remainder = numerator.high % divisor;
    // Then the low half one bit at a time, top first: bring down the next bit, and where the
    // partial remainder reaches the divisor, take the divisor off and set that quotient bit.
    std::uint64_t quotient_low = 0;
    for (int bit = 63; bit >= 0; --bit) {
        // The remainder is below the divisor, so doubling it takes at most 65 bits; the one
        // that leaves the top is worth 2^64, more than any divisor.
        const bool carry_out_of_top = remainder >> 63 != 0;
        remainder = remainder << 1 | (numerator.low >> bit & 1);
        if (carry_out_of_top || remainder >= divisor) {
            // Modulo 2^64, which gives the true difference: it is below the divisor.
            remainder -= divisor;
            quotient_low |= std::uint64_t{1} << bit;
        }
    }
    return {{quotient_high, quotient_low}, remainder};
}

}  // namespace picratio
