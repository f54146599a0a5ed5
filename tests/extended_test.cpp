// The 64-bit-significand arithmetic: powers of ten against exact big integers, and the
// rounding of 64-bit values to doubles at each edge.
#include "extended.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/bits.hpp"
#include "uint128.hpp"

namespace {

using picratio::Extended;
using picratio::UInt128;

// A natural number in 64-bit limbs, least significant first; just enough to form 10^n.
struct BigNatural {
    std::vector<std::uint64_t> limbs{1};

    void multiply_by(std::uint64_t factor)
    {
        std::uint64_t carry = 0;
        for (auto &limb : limbs) {
            // At most (2^64 - 1)^2 + 2^64 - 1 < 2^128.
            const UInt128 product = picratio::full_product(limb, factor) + carry;
            limb = product.low;
            carry = product.high;
        }
        if (carry != 0)
            limbs.push_back(carry);
    }
    int bit_width() const
    {
        int width = 64 * static_cast<int>(limbs.size() - 1);
        for (std::uint64_t top = limbs.back(); top != 0; top >>= 1)
            ++width;
        return width;
    }
    bool bit(int index) const
    {
        return index >= 0 && (limbs[static_cast<std::size_t>(index / 64)] >> (index % 64) & 1) != 0;
    }
    bool any_bit_below(int index) const
    {
        for (int i = 0; i < index; ++i)
            if (bit(i))
                return true;
        return false;
    }
};

BigNatural exact_power_of_ten(int n)
{
    BigNatural power;
    for (int i = 0; i < n; ++i)
        power.multiply_by(10);
    return power;
}

// The 64-bit value nearest to a big natural number (ties to even), and whether it is exact.
Extended nearest_64_bits(const BigNatural &value, bool &exact)
{
    const int width = value.bit_width();
    const int drop = width > 64 ? width - 64 : 0;
    std::uint64_t kept = 0;
    for (int i = width - 1; i >= drop; --i)
        kept = kept << 1 | (value.bit(i) ? 1 : 0);
    kept <<= 64 - (width - drop);
    const bool half = drop > 0 && value.bit(drop - 1);
    const bool below_half = drop > 1 && value.any_bit_below(drop - 1);
    exact = !half && !below_half;
    std::int32_t exponent = drop - (64 - (width - drop));
    if (half && (below_half || (kept & 1) != 0)) {
        if (++kept == 0) {
            kept = std::uint64_t{1} << 63;
            ++exponent;
        }
    }
    return {kept, exponent};
}

void expect_same(Extended actual, Extended expected, int n)
{
    EXPECT_EQ(actual.significand, expected.significand) << "10^" << n;
    EXPECT_EQ(actual.exponent, expected.exponent) << "10^" << n;
}

TEST(PowerOfTen, ExactUpTo10To27)
{
    for (int n = 0; n <= 27; ++n) {
        bool exact = false;
        const Extended expected = nearest_64_bits(exact_power_of_ten(n), exact);
        EXPECT_TRUE(exact) << "10^" << n;
        expect_same(picratio::power_of_ten(n), expected, n);
    }
    bool exact = true;
    nearest_64_bits(exact_power_of_ten(28), exact);
    EXPECT_FALSE(exact) << "10^28 needs more than 64 bits";
}

// The table's constants: each 10^(2^k) alone is a single factor, so power_of_ten returns the
// constant itself, which must be the 64-bit value nearest to the exact power.
TEST(PowerOfTen, TableHoldsTheNearest64BitValues)
{
    for (int n = 8; n <= 4096; n *= 2) {
        bool exact = false;
        expect_same(picratio::power_of_ten(n), nearest_64_bits(exact_power_of_ten(n), exact), n);
    }
}

TEST(Extended, MultiplyAndDivideRoundToNearestEven)
{
    const auto integer = picratio::extended_from_integer;
    const std::uint64_t top = std::uint64_t{1} << 63;
    const struct {
        Extended value;
        std::uint64_t significand;
        std::int32_t exponent;
    } cases[] = {
        // 1/3 = 0.010101...: the bits below the 64 kept are above half.
        {picratio::divide(integer(1), integer(3)), 0xAAAAAAAAAAAAAAABu, -65},
        // 2/3: the same bits one place up.
        {picratio::divide(integer(2), integer(3)), 0xAAAAAAAAAAAAAAABu, -64},
        // 1/2^63 is exact.
        {picratio::divide(integer(1), integer(top)), top, -126},
        // 3 (2^64 - 1) = 0x2FFFFFFFFFFFFFFFD: the two bits dropped are below half.
        {picratio::multiply(integer(~std::uint64_t{0}), integer(3)), 0xBFFFFFFFFFFFFFFFu, 2},
        // (2^63 + 1)^2 = 2^126 + 2^64 + 1.
        {picratio::multiply(integer(top + 1), integer(top + 1)), top + 2, 63},
        // Exactly halfway: 3 (2^63 + 1) keeps an odd 0xC000000000000001 and rounds up...
        {picratio::multiply(integer(top + 1), integer(3)), 0xC000000000000002u, 1},
        // ...while 3 (2^63 + 3) keeps an even 0xC000000000000004 and stays.
        {picratio::multiply(integer(top + 3), integer(3)), 0xC000000000000004u, 1},
        // (2^64 - 1)^2 = 2^128 - 2^65 + 1.
        {picratio::multiply(integer(~std::uint64_t{0}), integer(~std::uint64_t{0})), ~std::uint64_t{1}, 64},
        // 7 * 0x9249249249249249 = 2^66 - 1: 64 ones and then 11 round up to 2^66.
        {picratio::multiply(integer(0x9249249249249249u), integer(7)), top, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value.significand, c.significand) << std::hex << c.significand;
        EXPECT_EQ(c.value.exponent, c.exponent) << std::hex << c.significand;
    }
}

// to_double at the edges of each of its rounding rules.
TEST(Extended, ToDoubleAtEachEdge)
{
    const double max = std::numeric_limits<double>::max();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::uint64_t top = std::uint64_t{1} << 63;
    const struct {
        std::uint64_t significand;
        std::int32_t exponent;
        double expected;
    } cases[] = {
        {top, -63, 1.0},
        {top | 0x400, -63, 1.0},                  // exactly halfway, even stays
        {top | 0xC00, -63, 1.0 + 0x1p-51},        // halfway, odd rounds up
        {top | 0x401, -63, 1.0 + 0x1p-52},        // just above halfway
        {~std::uint64_t{0}, -64, 1.0},            // carries into the next binade
        {~std::uint64_t{0}, 1022 - 63, 0x1p1023}, // carries into the top binade
        // The top binade rounds toward zero.
        {top, 1023 - 63, 0x1p1023},
        {~std::uint64_t{0}, 1023 - 63, max},
        {top | 0x7FF, 1023 - 63, 0x1p1023},
        {top, 1024 - 63, infinity},
        // Subnormals: units of 2^-1074, to nearest with ties to even.
        {top, -1022 - 63, 0x1p-1022},
        {~std::uint64_t{0}, -1023 - 63, 0x1p-1022},  // rounds up to the smallest normal
        {top, -1023 - 63, 0x1p-1023},
        {top | (std::uint64_t{1} << 11), -1023 - 63, 0x1p-1023},  // half a unit: even stays
        {top | (std::uint64_t{3} << 11), -1023 - 63, 0x1p-1023 + 0x1p-1073},
        {top, -1074 - 63, 0x1p-1074},
        {~std::uint64_t{0}, -1074 - 63, 0x1p-1073},
        {top | (top >> 1), -1074 - 63, 0x1p-1073},  // 1.5 units: up to 2
        // Below 2^-1074: zero, even where nearest would be 2^-1074.
        {~std::uint64_t{0}, -1075 - 63, 0.0},
        {top, -1075 - 63, 0.0},
        {top, -20000, 0.0},
        {0, 0, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(same_bits(picratio::to_double({c.significand, c.exponent}, false), c.expected))
            << std::hex << c.significand << " * 2^" << std::dec << c.exponent;
        EXPECT_TRUE(same_bits(picratio::to_double({c.significand, c.exponent}, true), -c.expected));
    }
}

TEST(Extended, FromDoubleIsExact)
{
    const Extended smallest = picratio::extended_from_double(0x1p-1074);
    EXPECT_EQ(smallest.significand, std::uint64_t{1} << 63);
    EXPECT_EQ(smallest.exponent, -1074 - 63);
    const Extended max = picratio::extended_from_double(std::numeric_limits<double>::max());
    EXPECT_EQ(max.significand, 0xFFFFFFFFFFFFF800u);
    EXPECT_EQ(max.exponent, 1023 - 63);
    for (double value : {0.7, 1.0, 0x1p-1074, 0x1.8p-1070, 1e300, 0x1.fffffffffffffp-1023})
        EXPECT_TRUE(same_bits(picratio::to_double(picratio::extended_from_double(value), false), value));
}

}  // namespace
