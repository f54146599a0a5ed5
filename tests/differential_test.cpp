// Seeded random cases over the whole range, checked against the same rule computed with the
// x87 80-bit long double (support/reference_reader.hpp). Where there is no such long double,
// the comparison is skipped, and a digest of the results shows that this build gives the
// same answers as one that has it.
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "extended.hpp"
#include "ratio.hpp"
#include "support/reference_reader.hpp"
#include "support/bits.hpp"
#include "target_size.hpp"
#include "uint128.hpp"

namespace {

using picratio::UInt128;

constexpr std::uint64_t seed = PICRATIO_TEST_SEED;
constexpr long cases_per_kind = PICRATIO_DIFFERENTIAL_CASES;

// The digest of every result that ResultsMatchTheRecordedDigest computes, for the default seed
// and case count (the PICRATIO_TEST_SEED and PICRATIO_DIFFERENTIAL_CASES cache variables of
// tests/CMakeLists.txt); the same in every build. It changes only when the cases made or the
// results are meant to change. To record it again, configure on x86 (where long double is the
// x87's, so AgreesWithTheX87LongDouble checks these same cases) with both variables at their
// defaults, build, and run
//     ctest --test-dir build -R '^Differential\.' --output-on-failure
// The x87 comparison must pass; the digest test, if the digest differs, fails with
// "digest 0x..." in its output: that is the value to put here. (With another seed or count it
// skips and names the digest in its skip message, which ctest -V shows.)
constexpr std::uint64_t recorded_seed = 20261222;
constexpr long recorded_cases = 1000000;
constexpr std::uint64_t recorded_digest = 0xfd500053a253e8c2u;

struct Number {
    bool negative;
    std::uint64_t digits;
    int power;
};

struct Product {
    double ratio;
    int side;
};

class CaseMaker {
public:
    explicit CaseMaker(std::uint64_t seed_value) : random_(seed_value) {}

    // Digits of 1 to 19 decimal places times a power of ten; a fifth of them exactly halfway
    // between two 64-bit values.
    Number number()
    {
        const int places = uniform(1, 19);
        std::uint64_t digits = uniform_u64(1, power_of_ten_u64(places) - 1);
        const int scale = static_cast<int>(std::to_string(digits).size());  // value ~ 10^(power + scale)
        int power = 0;
        switch (uniform(0, 9)) {
        case 0:  // anywhere the 80-bit format reaches, and beyond
            power = uniform(-5000, 5000);
            break;
        case 1:  // subnormal doubles, the smallest, and underflow to zero
            power = uniform(-345, -305) - scale;
            break;
        case 2:  // the top binade and overflow
            power = uniform(306, 310) - scale;
            break;
        case 3:  // the edge of the exact powers
            power = uniform(-30, 30);
            break;
        case 4:  // exactly halfway
            return halfway_number();
        default:  // the ordinary double range
            power = uniform(-330, 310) - scale;
            break;
        }
        return {uniform(0, 1) == 1, digits, power};
    }

    // A ratio and a side; the product near an integer, exactly halfway between two 64-bit
    // values, or anywhere.
    Product product()
    {
        const int side = uniform(0, 1) == 0 ? uniform(1, 65500) : static_cast<int>(log_uniform(1, 2147483647));
        switch (uniform(0, 3)) {
        case 0: {  // next to target / side
            const double near = nearest_quotient(static_cast<std::uint64_t>(uniform(1, 70000)),
                                                 static_cast<std::uint64_t>(side));
            double ratio = near;
            for (int step = uniform(-3, 3); step != 0; step += step < 0 ? 1 : -1)
                ratio = std::nextafter(ratio, step < 0 ? 0.0 : 1e300);
            return {ratio, side};
        }
        case 1:
            return halfway_product();
        case 2: {  // a short decimal ratio
            const std::string text = "0." + std::to_string(uniform(1, 999999));
            return {picratio::read_ratio(text.c_str()), side};
        }
        default: {
            const std::uint64_t mantissa = uniform_u64(0, (std::uint64_t{1} << 52) - 1);
            const auto biased = static_cast<std::uint64_t>(uniform(1023 - 40, 1023 + 20));
            return {std::bit_cast<double>(biased << 52 | mantissa), side};
        }
        }
    }

    // A text made of the characters that matter to the reader.
    std::string text()
    {
        static const char alphabet[] = "0000111222345678999...eE+-- \tINFAx";
        std::string text;
        for (int length = uniform(0, 30); length > 0; --length)
            text += alphabet[uniform(0, sizeof alphabet - 2)];
        return text;
    }

private:
    // A number from 0 to range - 1, each as likely, by Lemire's nearly divisionless method:
    // the high half of a random 64-bit number times the range, drawn again while the low half
    // falls in the 2^64 mod range values that would favour some results. This is what
    // libstdc++'s uniform_int_distribution does with a 128-bit type; done here, it draws the
    // same cases on every machine (without one, libstdc++ divides instead, and draws others).
    std::uint64_t below(std::uint64_t range)
    {
        UInt128 product = picratio::full_product(random_(), range);
        if (product.low < range) {
            const std::uint64_t threshold = (0 - range) % range;  // 2^64 mod range
            while (product.low < threshold)
                product = picratio::full_product(random_(), range);
        }
        return product.high;
    }
    int uniform(int low, int high)
    {
        return low + static_cast<int>(below(static_cast<std::uint64_t>(high - low) + 1));
    }
    std::uint64_t uniform_u64(std::uint64_t low, std::uint64_t high)
    {
        return low + below(high - low + 1);  // never the whole 64-bit range here
    }
    double log_uniform(double low, double high)
    {
        return std::round(std::exp(std::uniform_real_distribution<double>(std::log(low), std::log(high))(random_)));
    }
    static std::uint64_t power_of_ten_u64(int n)
    {
        std::uint64_t power = 1;
        while (n-- > 0)
            power *= 10;
        return power;
    }
    // The double nearest to numerator / denominator, as IEEE double division gives it. Not
    // `/` itself: the x87 rounds a quotient to 64 bits and then to 53, which now and then
    // lands one ulp away and would draw other cases there.
    static double nearest_quotient(std::uint64_t numerator, std::uint64_t denominator)
    {
        // numerator < 2^17 and denominator < 2^31: 2^95 numerator / denominator has 65 to 112 bits.
        const auto [quotient, remainder] = picratio::divide_with_remainder(UInt128{numerator} << 95, denominator);
        const int drop = picratio::bit_width(quotient) - 64;
        const UInt128 kept = quotient >> drop;
        // Anything lost below the 64 bits kept sets the lowest one, so that the one rounding,
        // from 64 bits to the double's 53, tells a tie from a little more than half.
        const bool inexact = remainder != 0 || (kept << drop) != quotient;
        return std::ldexp(static_cast<double>(kept.low | (inexact ? 1u : 0u)), drop - 95);
    }
    // The inverse of an odd number modulo 2^64, by Newton's iteration.
    static std::uint64_t inverse(std::uint64_t odd)
    {
        std::uint64_t x = odd;
        for (int i = 0; i < 6; ++i)
            x *= 2 - odd * x;
        return x;
    }
    // Sets the low `bits` bits of `value` so that value * odd ends in 1 followed by zeros.
    static std::uint64_t make_halfway(std::uint64_t value, std::uint64_t odd, int bits)
    {
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        const std::uint64_t low = (std::uint64_t{1} << (bits - 1)) * inverse(odd) & mask;
        return (value & ~mask) | low;
    }
    // Whether the bits below the top 64 are 1 followed by zeros.
    static bool is_halfway(UInt128 exact)
    {
        const int drop = picratio::bit_width(exact) - 64;
        if (drop <= 0)
            return false;
        const UInt128 kept_and_half_bit = exact >> (drop - 1);
        return (kept_and_half_bit.low & 1) != 0 && (kept_and_half_bit << (drop - 1)) == exact;
    }

    // digits * 10^power, with power 1 to 27, exactly halfway: digits * 5^power must end in
    // binary 10...0 below its top 64 bits.
    Number halfway_number()
    {
        for (;;) {
            const int power = uniform(1, 27);
            std::uint64_t five_power = 1;
            for (int i = 0; i < power; ++i)
                five_power *= 5;
            std::uint64_t digits = uniform_u64(1, 9999999999999999999u);
            const int drop = picratio::bit_width(picratio::full_product(digits, five_power)) - 64;
            if (drop <= 0)
                continue;
            digits = make_halfway(digits, five_power, drop);
            if (digits != 0 && digits <= 9999999999999999999u && is_halfway(picratio::full_product(digits, five_power))) {
                ++halfway_numbers;
                return {uniform(0, 1) == 1, digits, power};
            }
        }
    }

    // ratio * side exactly halfway between two 64-bit values, as with 0.5684863027394521 * 5001.
    Product halfway_product()
    {
        for (;;) {
            const int side = uniform(3, 2147483647) | 1;
            const std::uint64_t mantissa = uniform_u64(std::uint64_t{1} << 52, (std::uint64_t{1} << 53) - 1);
            const auto odd_side = static_cast<std::uint64_t>(side);
            const int drop = picratio::bit_width(picratio::full_product(mantissa, odd_side)) - 64;
            if (drop <= 0)
                continue;
            const std::uint64_t adjusted = make_halfway(mantissa, odd_side, drop);
            if (adjusted >> 52 != 1 || !is_halfway(picratio::full_product(adjusted, odd_side)))
                continue;
            const int exponent = uniform(-60, -30);  // products from tiny to huge sides
            ++halfway_products;
            return {std::ldexp(static_cast<double>(adjusted), exponent), side};
        }
    }

    std::mt19937_64 random_;

public:
    long halfway_numbers = 0;   // cases made exactly halfway between two 64-bit values
    long halfway_products = 0;
};

picratio::ScannedRatio scanned(const Number &number)
{
    picratio::ScannedRatio record;
    record.negative = number.negative;
    record.digits = number.digits;
    record.power = number.power;
    return record;
}

long long side_or_minus_one(const picratio::TargetSide &target)
{
    using picratio::SideStatus;
    return target.status == SideStatus::beyond_int || target.status == SideStatus::ratio_not_finite
               ? -1
               : target.pixels;
}

// FNV-1a over 64-bit words.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325u;
    void add(std::uint64_t word)
    {
        for (int i = 0; i < 8; ++i) {
            value ^= word >> (8 * i) & 0xFF;
            value *= 0x100000001b3u;
        }
    }
};

// Every power of ten the reading can use, built here and by the floating-point unit.
TEST(Differential, EveryPowerOfTenAgreesWithTheX87)
{
    if (!reference::available)
        GTEST_SKIP() << "no x87 long double here (LDBL_MANT_DIG is " << LDBL_MANT_DIG << ")";
    for (int n = 0; n <= picratio::max_decimal_exponent; ++n) {
        int exponent = 0;
        const long double fraction = std::frexp(reference::power_of_ten(n), &exponent);  // [0.5, 1)
        const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
        const picratio::Extended power = picratio::power_of_ten(n);
        EXPECT_EQ(power.significand, significand) << "10^" << n;
        EXPECT_EQ(power.exponent, exponent - 64) << "10^" << n;
    }
}

TEST(Differential, AgreesWithTheX87LongDouble)
{
    if (!reference::available)
        GTEST_SKIP() << "long double has " << LDBL_MANT_DIG
                     << " significand bits here, not the x87's 64: nothing to compare with "
                        "(ResultsMatchTheRecordedDigest still checks the results)";
    const auto start = std::chrono::steady_clock::now();
    CaseMaker maker(seed);
    long failures = 0;
    // How the values read spread over the range: zero, subnormal, normal, top binade, infinity.
    long classes[5] = {};
    for (long i = 0; i < cases_per_kind && failures < 20; ++i) {
        const Number number = maker.number();
        const double expected = reference::value(number.negative, number.digits, number.power, 0);
        const double magnitude = std::fabs(expected);
        ++classes[magnitude == 0 ? 0 : magnitude < 0x1p-1022 ? 1 : magnitude < 0x1p1023 ? 2 : std::isinf(magnitude) ? 4 : 3];
        const double actual = picratio::ratio_value(scanned(number));
        if (std::bit_cast<std::uint64_t>(actual) != std::bit_cast<std::uint64_t>(expected)) {
            ADD_FAILURE() << number.digits << "e" << number.power << ": got " << hex_double(actual)
                          << ", the x87 gives " << hex_double(expected);
            ++failures;
        }
    }
    for (long i = 0; i < cases_per_kind && failures < 20; ++i) {
        const Product product = maker.product();
        const long long expected = reference::target_side(product.ratio, product.side);
        const long long actual = side_or_minus_one(picratio::target_side(product.ratio, product.side));
        if (actual != expected) {
            ADD_FAILURE() << hex_double(product.ratio) << " x " << product.side << ": got " << actual
                          << ", the x87 gives " << expected;
            ++failures;
        }
    }
    for (long i = 0; i < cases_per_kind / 4 && failures < 20; ++i) {
        const std::string text = maker.text();
        const double expected = reference::read(text.c_str());
        const double actual = picratio::read_ratio(text.c_str());
        if (std::bit_cast<std::uint64_t>(actual) != std::bit_cast<std::uint64_t>(expected)) {
            ADD_FAILURE() << '"' << text << "\": got " << hex_double(actual) << ", the reference gives "
                          << hex_double(expected);
            ++failures;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("compared %ld numbers, %ld products and %ld texts with seed %llu in %.2f s\n",
                cases_per_kind, cases_per_kind, cases_per_kind / 4,
                static_cast<unsigned long long>(seed), took.count());
    std::printf("exactly halfway: %ld numbers, %ld products\n", maker.halfway_numbers, maker.halfway_products);
    std::printf("numbers read as zero %ld, subnormal %ld, normal %ld, in the top binade %ld, infinite %ld\n",
                classes[0], classes[1], classes[2], classes[3], classes[4]);
    EXPECT_GT(classes[1], cases_per_kind / 100) << "too few subnormal results";
    EXPECT_GT(classes[3], cases_per_kind / 1000) << "too few results in the top binade";
}

TEST(Differential, ResultsMatchTheRecordedDigest)
{
    CaseMaker maker(seed);
    Digest digest;
    for (long i = 0; i < cases_per_kind; ++i)
        digest.add(std::bit_cast<std::uint64_t>(picratio::ratio_value(scanned(maker.number()))));
    for (long i = 0; i < cases_per_kind; ++i) {
        const Product product = maker.product();
        digest.add(static_cast<std::uint64_t>(side_or_minus_one(picratio::target_side(product.ratio, product.side))));
    }
    for (long i = 0; i < cases_per_kind / 4; ++i)
        digest.add(std::bit_cast<std::uint64_t>(picratio::read_ratio(maker.text().c_str())));
    if (seed != recorded_seed || cases_per_kind != recorded_cases)
        GTEST_SKIP() << "digest 0x" << std::hex << digest.value << " recorded only for the default seed and count";
    EXPECT_EQ(digest.value, recorded_digest) << std::hex << "digest 0x" << digest.value;
}

}  // namespace
