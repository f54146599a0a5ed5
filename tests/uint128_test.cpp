// The two-limb 128-bit integer: tables of edge cases worked out by Python's big integers
// (tools/uint128_cases.py), and, where the compiler has a 128-bit type of its own, seeded
// random cases compared with it.
#include "uint128.hpp"

#include <compare>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "uint128_cases.hpp"

namespace picratio {

// How gtest shows a value: both halves in hex.
void PrintTo(const UInt128 &value, std::ostream *out)
{
    char text[48];
    std::snprintf(text, sizeof text, "0x%016llx'%016llx", static_cast<unsigned long long>(value.high),
                  static_cast<unsigned long long>(value.low));
    *out << text;
}

// The order of two values, high halves first, for checking them against the compiler's own
// 128-bit type; the command itself needs only equality.
constexpr std::strong_ordering operator<=>(const UInt128 &a, const UInt128 &b)
{
    if (const auto high = a.high <=> b.high; high != 0)
        return high;
    return a.low <=> b.low;
}

}  // namespace picratio

namespace {

using picratio::UInt128;

std::string hex(UInt128 value)
{
    return testing::PrintToString(value);
}

TEST(UInt128, FullProduct)
{
    for (const auto &c : uint128_cases::products) {
        EXPECT_EQ(picratio::full_product(c.a, c.b), (UInt128{c.high, c.low})) << hex(c.a) << " * " << hex(c.b);
        EXPECT_EQ(picratio::full_product(c.b, c.a), (UInt128{c.high, c.low})) << hex(c.b) << " * " << hex(c.a);
    }
}

TEST(UInt128, AddCarriesIntoTheHighHalf)
{
    for (const auto &c : uint128_cases::sums) {
        const UInt128 value{c.high, c.low};
        EXPECT_EQ(value + c.addend, (UInt128{c.sum_high, c.sum_low})) << hex(value) << " + " << hex(c.addend);
    }
}

TEST(UInt128, Shifts)
{
    for (const auto &c : uint128_cases::shifts) {
        const UInt128 value{c.high, c.low};
        EXPECT_EQ(value << c.shift, (UInt128{c.left_high, c.left_low})) << hex(value) << " << " << c.shift;
        EXPECT_EQ(value >> c.shift, (UInt128{c.right_high, c.right_low})) << hex(value) << " >> " << c.shift;
    }
}

// Every pair of the values, which the table lists in increasing order, and each one's width.
TEST(UInt128, ComparisonAndBitWidth)
{
    const auto &values = uint128_cases::ordered;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        const UInt128 a{values[i].high, values[i].low};
        EXPECT_EQ(picratio::bit_width(a), values[i].bit_width) << hex(a);
        for (std::size_t j = 0; j < std::size(values); ++j) {
            const UInt128 b{values[j].high, values[j].low};
            EXPECT_EQ(a <=> b, i <=> j) << hex(a) << " <=> " << hex(b);
            EXPECT_EQ(a == b, i == j) << hex(a) << " == " << hex(b);
            EXPECT_EQ(a < b, i < j) << hex(a) << " < " << hex(b);
        }
    }
}

TEST(UInt128, DivisionWithRemainder)
{
    for (const auto &c : uint128_cases::divisions) {
        const UInt128 numerator{c.high, c.low};
        const auto [quotient, remainder] = picratio::divide_with_remainder(numerator, c.divisor);
        EXPECT_EQ(quotient, (UInt128{c.quotient_high, c.quotient_low})) << hex(numerator) << " / " << hex(c.divisor);
        EXPECT_EQ(remainder, c.remainder) << hex(numerator) << " % " << hex(c.divisor);
    }
}

#ifdef __SIZEOF_INT128__

__extension__ typedef unsigned __int128 builtin_uint128;

constexpr long random_cases = 1000000;

UInt128 from_builtin(builtin_uint128 value)
{
    return {static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value)};
}

class Operands {
public:
    explicit Operands(std::uint64_t seed) : random_(seed) {}

    // A number of 0 to `bits` bits, each width as likely: all ones, a single bit, or random
    // bits below the top one, so that carries and borrows meet every edge.
    builtin_uint128 number(int bits)
    {
        const int width = uniform(0, bits);
        if (width == 0)
            return 0;
        const builtin_uint128 top = builtin_uint128{1} << (width - 1);
        switch (uniform(0, 3)) {
        case 0:
            return top - 1 + top;
        case 1:
            return top;
        default:
            return top | (random_bits() & (top - 1));
        }
    }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    builtin_uint128 random_bits() { return builtin_uint128{random_()} << 64 | random_(); }

    std::mt19937_64 random_;
};

// Seeded, so that every failure reproduces.
TEST(UInt128, AgreesWithTheCompilersType)
{
    Operands operands(PICRATIO_TEST_SEED);
    long failures = 0;
    // `what` makes the operation's text, only when it is needed.
    const auto check = [&failures](UInt128 actual, builtin_uint128 expected, const auto &what) {
        if (actual != from_builtin(expected)) {
            ADD_FAILURE() << what() << ": got " << hex(actual) << ", expected " << hex(from_builtin(expected));
            ++failures;
        }
    };
    for (long i = 0; i < random_cases && failures < 20; ++i) {
        const auto a = static_cast<std::uint64_t>(operands.number(64));
        const auto b = static_cast<std::uint64_t>(operands.number(64));
        check(picratio::full_product(a, b), builtin_uint128{a} * b, [&] { return hex(a) + " * " + hex(b); });

        const builtin_uint128 x = operands.number(128);
        const builtin_uint128 y = operands.number(128);
        const UInt128 ours_x = from_builtin(x);
        const UInt128 ours_y = from_builtin(y);
        check(ours_x + b, x + b, [&] { return hex(ours_x) + " + " + hex(b); });

        const int shift = operands.uniform(0, 127);
        check(ours_x << shift, x << shift, [&] { return hex(ours_x) + " << " + std::to_string(shift); });
        check(ours_x >> shift, x >> shift, [&] { return hex(ours_x) + " >> " + std::to_string(shift); });

        int width = 0;
        for (builtin_uint128 rest = x; rest != 0; rest >>= 1)
            ++width;
        if (picratio::bit_width(ours_x) != width) {
            ADD_FAILURE() << "bit_width(" << hex(ours_x) << ") is " << picratio::bit_width(ours_x) << ", not " << width;
            ++failures;
        }
        if ((ours_x <=> ours_y) != (x <=> y)) {
            ADD_FAILURE() << hex(ours_x) << " and " << hex(ours_y) << " compare wrongly";
            ++failures;
        }

        const std::uint64_t divisor = b != 0 ? b : 1;
        const auto [quotient, remainder] = picratio::divide_with_remainder(ours_x, divisor);
        check(quotient, x / divisor, [&] { return hex(ours_x) + " / " + hex(divisor); });
        check(remainder, x % divisor, [&] { return hex(ours_x) + " % " + hex(divisor); });
    }
}

#endif

}  // namespace
