// The 64-bit-significand numbers in which the ratio is read and the target size is computed:
// the precision of the 80-bit extended format, done in integers so that every machine gives
// the same results whatever its long double, its floating-point unit or its rounding mode.
#pragma once

#include <cstdint>

namespace picratio {

// A positive number significand * 2^exponent, with the significand's top bit set; zero has a
// zero significand. The sign is kept by the caller. The exponent range is wider than the
// 80-bit format's, which never matters here: everything beyond the double range is infinity
// or zero by the time a result leaves this module.
struct Extended {
    std::uint64_t significand = 0;
    std::int32_t exponent = 0;
};

Extended extended_from_integer(std::uint64_t value);

// The exact value of a finite double's magnitude.
Extended extended_from_double(double value);

// a * b and a / b (b nonzero), each rounded once to 64 bits, to nearest with ties to even.
Extended multiply(Extended a, Extended b);
Extended divide(Extended a, Extended b);

// Powers of ten above this one are infinity: the 80-bit format ends near 1.19e4932.
constexpr int max_decimal_exponent = 4932;

// 10^n for 0 <= n <= max_decimal_exponent: exact up to 10^27 (10^27 = 5^27 * 2^27 and
// 5^27 < 2^63), beyond that built from 10^(n mod 8) and the 64-bit values nearest to 10^8,
// 10^16, ..., 10^4096, one factor per set bit of n above its lowest three, lowest first.
Extended power_of_ten(int n);

// The double for a 64-bit value of the given sign: to nearest with ties to even, except that
// magnitudes from 2^1023 up to 2^1024 round toward zero, 2^1024 and above are infinity, and
// magnitudes below 2^-1074 are zero.
double to_double(Extended value, bool negative);

}  // namespace picratio
