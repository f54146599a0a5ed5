// A second, deliberately plain rendition of the ratio reading rule, computed in the x87
// 80-bit long double. It serves as the reference for the portable integer arithmetic in the
// differential test and the ratio fuzz target. Only meaningful where LDBL_MANT_DIG == 64.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace reference {

constexpr bool available = LDBL_MANT_DIG == 64;

#if LDBL_MAX_EXP > 1024
constexpr long double beyond_double[] = {1e512L, 1e1024L, 1e2048L, 1e4096L};
constexpr long double two_to_1024 = 0x1p1024L;
#else
// A long double no wider than double (armhf) holds none of these: they are infinite there, as
// the floating-point unit would make them, and nothing is compared with this rendition.
constexpr long double beyond_double[] = {HUGE_VALL, HUGE_VALL, HUGE_VALL, HUGE_VALL};
constexpr long double two_to_1024 = HUGE_VALL;
#endif

// 10^n, each product rounded by the floating-point unit, as the rule builds it.
inline long double power_of_ten(int n)
{
    static const long double by_bit[] = {1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L, beyond_double[0],
                                         beyond_double[1], beyond_double[2], beyond_double[3]};
    static const long double small[] = {1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L};
    if (n > 4932)
        return std::numeric_limits<long double>::infinity();
    long double power = small[n % 8];
    for (int bit = 3; bit <= 12; ++bit)
        if ((n >> bit & 1) != 0)
            power *= by_bit[bit - 3];
    return power;
}

// The double for a long double by the command's rounding: to nearest, but toward zero from
// 2^1023 up, infinity from 2^1024 and zero below 2^-1074.
inline double to_double(long double value)
{
    const long double magnitude = std::fabs(value);
    double result;
    if (magnitude >= two_to_1024)
        result = std::numeric_limits<double>::infinity();
    else if (magnitude < 0x1p-1074L)
        result = 0.0;
    else {
        result = static_cast<double>(magnitude);
        if (magnitude >= 0x1p1023L && static_cast<long double>(result) > magnitude)
            result = std::nextafter(result, 0.0);
    }
    return std::signbit(value) ? -result : result;
}

// The value of digits * 10^power with the given written exponent.
inline double value(bool negative, std::uint64_t digits, int power, int written_exponent)
{
    const double sign = negative ? -1.0 : 1.0;
    if (digits == 0 || written_exponent < -4932)
        return sign * 0.0;
    if (written_exponent > 4932)
        return sign * std::numeric_limits<double>::infinity();
    const long double scale = power_of_ten(std::abs(power));
    const long double m = static_cast<long double>(digits);
    const long double result = power >= 0 ? m * scale : m / scale;
    return to_double(negative ? -result : result);
}

// The whole reading of a ratio text.
inline double read(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    std::string_view s(text, std::min<std::size_t>(std::strlen(text), 32767));
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i++] == '-';
        const std::string_view rest = s.substr(i, 3);
        if (rest == "INF")
            return negative ? -HUGE_VAL : HUGE_VAL;
        if (rest == "NAN")
            return std::copysign(std::nan(""), negative ? -1.0 : 1.0);
    }
    auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    std::string all;
    while (digit(i))
        all += s[i++];
    const std::size_t before_point = all.size();
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (digit(i))
            all += s[i++];
    }
    if (all.empty())
        return negative ? -0.0 : 0.0;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative_exponent = s[i++] == '-';
        while (digit(i)) {
            if (exponent < 1000000)
                exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (negative_exponent)
            exponent = -exponent;
    }
    const std::size_t leading_zeros = std::min(all.find_first_not_of('0'), all.size());
    const std::string significant = all.substr(leading_zeros);
    const std::string used = significant.substr(0, 19);
    const std::uint64_t digits = used.empty() ? 0 : std::stoull(used);
    const long long power = static_cast<long long>(before_point) - static_cast<long long>(all.size()) +
                            static_cast<long long>(significant.size() - used.size()) + exponent;
    const int clamped_power = static_cast<int>(std::max(-99999LL, std::min(99999LL, power)));
    const int clamped_exponent = static_cast<int>(std::max(-99999LL, std::min(99999LL, exponent)));
    return value(negative, digits, clamped_power, clamped_exponent);
}

// The target side by the rule, from the long double product; -1 for a side beyond the int
// range or a ratio that is not finite.
inline long long target_side(double ratio, int side)
{
    if (!std::isfinite(ratio))
        return -1;
    const long double product = static_cast<long double>(ratio) * side;  // rounded to 64 bits
    if (std::fabs(product) >= 0x1p31L)
        return -1;
    return static_cast<long long>(product);  // truncates toward zero
}

}  // namespace reference
