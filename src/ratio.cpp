#include "ratio.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "extended.hpp"

namespace picratio {
namespace {

// 2^64 = 18446744073709551616 > 10^19: nineteen decimal digits always fit the integer.
constexpr int max_significant_digits = 19;

// The reading stops this many characters after the leading white space (2^15 - 1).
constexpr std::size_t max_characters_read = 32767;

// Written exponents beyond +-4932 all give infinity or zero, so the scan can stop counting
// well past that without changing anything, and never overflows.
constexpr std::int32_t exponent_saturation = 99999;

bool is_white_space(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Reads the text one character at a time, up to its end or the character limit.
class Cursor {
public:
    explicit Cursor(const unsigned char *start) : start_(start) {}
    unsigned char peek() const { return read_ < max_characters_read ? start_[read_] : 0; }
    void advance() { ++read_; }
    // Consumes the three characters of `word` if they come next.
    bool take(const char (&word)[4])
    {
        for (std::size_t i = 0; i < 3; ++i) {
            if (read_ + i >= max_characters_read ||
                start_[read_ + i] != static_cast<unsigned char>(word[i]))
                return false;
        }
        read_ += 3;
        return true;
    }

private:
    const unsigned char *start_;
    std::size_t read_ = 0;
};

// Adds one digit of the mantissa to the record. Leading zeros only move the point; digits
// after the nineteenth count as zeros.
void add_digit(ScannedRatio &scanned, int &significant, unsigned digit, bool after_point)
{
    if (significant == 0 && digit == 0) {
        scanned.power -= after_point ? 1 : 0;
    } else if (significant < max_significant_digits) {
        scanned.digits = scanned.digits * 10 + digit;
        ++significant;
        scanned.power -= after_point ? 1 : 0;
    } else {
        scanned.power += after_point ? 0 : 1;
    }
}

}  // namespace

ScannedRatio scan_ratio(const char *text)
{
    auto bytes = reinterpret_cast<const unsigned char *>(text);
    while (is_white_space(*bytes))
        ++bytes;
    Cursor cursor(bytes);
    ScannedRatio scanned;

    if (cursor.peek() == '+' || cursor.peek() == '-') {
        scanned.negative = cursor.peek() == '-';
        cursor.advance();
        // Infinity and NaN exist only in these upper-case forms, right after a sign.
        if (cursor.take("INF")) {
            scanned.kind = ScannedRatio::Kind::infinity;
            return scanned;
        }
        if (cursor.take("NAN")) {
            scanned.kind = ScannedRatio::Kind::not_a_number;
            return scanned;
        }
    }

    int significant = 0;
    bool any_digit = false;
    for (; is_digit(cursor.peek()); cursor.advance()) {
        add_digit(scanned, significant, cursor.peek() - '0', false);
        any_digit = true;
    }
    if (cursor.peek() == '.') {
        cursor.advance();
        for (; is_digit(cursor.peek()); cursor.advance()) {
            add_digit(scanned, significant, cursor.peek() - '0', true);
            any_digit = true;
        }
    }
    if (!any_digit)
        return scanned;  // no number: zero, of the sign written

    if (cursor.peek() == 'e' || cursor.peek() == 'E') {
        cursor.advance();
        bool negative_exponent = false;
        if (cursor.peek() == '+' || cursor.peek() == '-') {
            negative_exponent = cursor.peek() == '-';
            cursor.advance();
        }
        // A marker without digits leaves the exponent at 0.
        std::int32_t exponent = 0;
        for (; is_digit(cursor.peek()); cursor.advance()) {
            exponent = exponent * 10 + (cursor.peek() - '0');
            if (exponent > exponent_saturation)
                exponent = exponent_saturation;
        }
        scanned.written_exponent = negative_exponent ? -exponent : exponent;
    }
    // At most 32767 digits each way plus the saturated exponent: far inside int32_t.
    scanned.power += scanned.written_exponent;
    return scanned;
}

double ratio_value(const ScannedRatio &scanned)
{
    const double sign = scanned.negative ? -1.0 : 1.0;
    const double infinity = std::copysign(std::numeric_limits<double>::infinity(), sign);
    const double zero = std::copysign(0.0, sign);
    switch (scanned.kind) {
    case ScannedRatio::Kind::infinity:
        return infinity;
    case ScannedRatio::Kind::not_a_number:
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    case ScannedRatio::Kind::number:
        break;
    }
    // All-zero digits are zero whatever the exponent.
    if (scanned.digits == 0)
        return zero;
    // An exponent written beyond the 80-bit range decides the value alone.
    if (scanned.written_exponent > max_decimal_exponent)
        return infinity;
    if (scanned.written_exponent < -max_decimal_exponent)
        return zero;
    // A power of ten beyond that range is infinity: multiplying by it gives infinity,
    // dividing by it zero.
    const std::int32_t magnitude = scanned.power < 0 ? -scanned.power : scanned.power;
    if (magnitude > max_decimal_exponent)
        return scanned.power > 0 ? infinity : zero;

    const Extended digits = extended_from_integer(scanned.digits);
    const Extended power = power_of_ten(magnitude);
    const Extended value = scanned.power >= 0 ? multiply(digits, power) : divide(digits, power);
    return to_double(value, scanned.negative);
}

double read_ratio(const char *text)
{
    return ratio_value(scan_ratio(text));
}

}  // namespace picratio
