// The reading of ratio texts: each row is a text and the double it must give, bit for bit.
#include "ratio.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/bits.hpp"

namespace {

using picratio::read_ratio;

const double infinity = std::numeric_limits<double>::infinity();

struct Reading {
    std::string text;
    double expected;
};

const Reading readings[] = {
    // Plain forms, and where the number ends.
    {"0.5", 0.5},
    {".5", 0.5},
    {"5.", 5.0},
    {"1,5", 1.0},
    {"0.5x", 0.5},
    {"0.5abc", 0.5},
    {"1.5.5", 1.5},
    {"2", 2.0},
    {"1", 1.0},
    {"0.7", 0.7},
    {"0.3", 0.3},
    {"0.6", 0.6},
    {"0.35", 0.35},
    {"0.1", 0.1},
    {"007.250", 7.25},
    {"0.000125", 0.000125},
    // Exponents: a marker without digits is exponent 0.
    {"2e", 2.0},
    {"2e+", 2.0},
    {"2E-", 2.0},
    {"2e3", 2000.0},
    {"25e-1", 2.5},
    {".5E+1", 5.0},
    {"1e+ 5", 1.0},
    {"1e2.5", 100.0},
    // Signs: one, directly before the number.
    {"+0.5", 0.5},
    {"-0.5", -0.5},
    {"- 5", -0.0},
    {"+-5", 0.0},
    {"--5", -0.0},
    {"-", -0.0},
    {"-.", -0.0},
    {"-x", -0.0},
    // Nothing that is a number: zero.
    {"", 0.0},
    {".", 0.0},
    {"abc", 0.0},
    {"e5", 0.0},
    {".e5", 0.0},
    {"0x1p-1", 0.0},
    {"inf", 0.0},
    {"INF", 0.0},
    {"+Inf", 0.0},
    {"+inf", 0.0},
    {"nan", 0.0},
    {"NAN", 0.0},
    {"infinity", 0.0},
    // Infinity only as +INF or -INF; what follows the letters is ignored.
    {"+INF", infinity},
    {"-INF", -infinity},
    {"+INFINITY", infinity},
    {"+INFx", infinity},
    {"+IN", 0.0},
    // White space: 0x09 to 0x0D and the space only, before the sign.
    {" \t\n\v\f\r0.25", 0.25},
    {"\xa0" "0.5", 0.0},
    {"\x85" "0.5", 0.0},
    {"\x1f" "0.5", 0.0},
    {"0.5 1", 0.5},
    // The value comes from one rounding to 64 bits, then one to double.
    {"0.736512", std::nextafter(0.736512, 1.0)},
    {"0.381744", std::nextafter(0.381744, 0.0)},
    {"0.046032", std::nextafter(0.046032, 1.0)},
    // Only 19 significant digits count; leading zeros don't.
    {"0.49999999999999997225", std::nextafter(0.5, 0.0)},
    {"0.4999999999999999722", std::nextafter(0.5, 0.0)},
    {"0.4999999999999999722999999", std::nextafter(0.5, 0.0)},
    {"0000000000000000000000.4999999999999999722", std::nextafter(0.5, 0.0)},
    {"1234567890123456789.9", 1234567890123456789.0},
    // Underflow, subnormals and the smallest double.
    {"3e-324", 0.0},
    {"4e-324", 0.0},
    {"5e-324", 0x1p-1074},
    {"1e-310", 0x0.012688b70e62bp-1022},
    {"2.2250738585072014e-308", 0x1p-1022},
    {"1e-4932", 0.0},
    {"1e-4933", 0.0},
    {"-1e-400", -0.0},
    // The top binade rounds toward zero; 2^1024 and above is infinity.
    {"1e308", 0x1.1ccf385ebc89fp+1023},
    {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
    {"1.7976931348623159e308", 0x1.fffffffffffffp+1023},
    {"1.8e308", infinity},
    {"-1e309", -infinity},
    {"1e4932", infinity},
    {"1e4933", infinity},
    // Zero digits are zero whatever the exponent.
    {"0e99999", 0.0},
    {"-0.000e-99999", -0.0},
    // Exponents far beyond the range saturate instead of overflowing.
    {"1e99999999999999999999999999", infinity},
    {"1e-99999999999999999999999999", 0.0},
    {"1e2147483648", infinity},
    {"1e4294967297", infinity},
    // The written exponent decides alone beyond +-4932, whatever the digits.
    {"0.0000000001e4933", infinity},
    {"1000000000000e-4933", 0.0},
    // Within it, the power of ten may still leave the range.
    {"0.0000000000000000000000000001e-4930", 0.0},
};

TEST(RatioReading, ExamplesGiveTheirDoubles)
{
    for (const Reading &reading : readings)
        EXPECT_TRUE(same_bits(read_ratio(reading.text.c_str()), reading.expected))
            << "text \"" << reading.text << '"';
}

TEST(RatioReading, NotANumberOnlyAsSignedUpperCase)
{
    EXPECT_TRUE(std::isnan(read_ratio("+NAN")));
    EXPECT_FALSE(std::signbit(read_ratio("+NAN")));
    EXPECT_TRUE(std::isnan(read_ratio("-NAN")));
    EXPECT_TRUE(std::signbit(read_ratio("-NAN")));
    EXPECT_TRUE(std::isnan(read_ratio("-NANQ")));
    EXPECT_TRUE(same_bits(read_ratio("+NaN"), 0.0));
}

// Long texts: the reading stops 32767 characters after the leading white space.
TEST(RatioReading, ReadsAtMost32767Characters)
{
    const std::string zeros(32766, '0');
    const struct {
        std::string text;
        double expected;
    } cases[] = {
        {zeros + "5", 5.0},                // the 5 is the 32767th character
        {zeros + "25", 2.0},               // the 5 is the 32768th
        {"   " + zeros + "25", 2.0},       // leading white space is not counted
        {std::string("+") + zeros.substr(1) + "25", 2.0},  // the sign is
        {std::string("+") + zeros + "25", 0.0},
        {zeros + "2e1", 2.0},              // the marker is cut off
        {zeros.substr(1) + "2e1", 2.0},    // the exponent's digit is
        {zeros.substr(2) + "2e1", 20.0},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(same_bits(read_ratio(c.text.c_str()), c.expected)) << "length " << c.text.size();

    const std::string ones(40000, '1');  // 19 digits used, the rest counted as zeros
    EXPECT_TRUE(same_bits(read_ratio(("0." + ones).c_str()), read_ratio("0.1111111111111111111")));
    EXPECT_TRUE(same_bits(read_ratio(ones.c_str()), infinity));
}

TEST(RatioReading, ScanRecordsDigitsAndPower)
{
    const auto scanned = picratio::scan_ratio("  -00120.04500e-3xyz");
    EXPECT_EQ(scanned.kind, picratio::ScannedRatio::Kind::number);
    EXPECT_TRUE(scanned.negative);
    EXPECT_EQ(scanned.digits, 12004500u);
    EXPECT_EQ(scanned.power, -8);
    EXPECT_EQ(scanned.written_exponent, -3);
}

}  // namespace
