#include "target_size.hpp"

#include <climits>
#include <cmath>
#include <cstdint>

#include "extended.hpp"

namespace picratio {

TargetSide target_side(double ratio, int side)
{
    if (!std::isfinite(ratio))
        return {SideStatus::ratio_not_finite, 0};
    if (ratio == 0 || side == 0)
        return {SideStatus::below_one, 0};

    const bool negative = std::signbit(ratio) != (side < 0);
    const auto side_magnitude =
        side < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(side) : static_cast<std::uint64_t>(side);
    // The product of a 53-bit and a 31-bit integer is exact in 128 bits; multiply rounds it
    // once to 64.
    const Extended product =
        multiply(extended_from_double(std::fabs(ratio)), extended_from_integer(side_magnitude));

    // Truncate toward zero: keep the bits above the binary point.
    if (product.exponent >= 0)  // at least 2^63
        return {SideStatus::beyond_int, 0};
    const std::uint64_t whole =
        product.exponent <= -64 ? 0 : product.significand >> -product.exponent;
    const std::uint64_t int_limit = negative ? std::uint64_t{INT_MAX} + 1 : INT_MAX;
    if (whole > int_limit)
        return {SideStatus::beyond_int, 0};

    const auto pixels = negative ? static_cast<int>(-static_cast<std::int64_t>(whole))
                                 : static_cast<int>(whole);
    if (pixels < 1)
        return {SideStatus::below_one, pixels};
    if (pixels > max_side)
        return {SideStatus::above_limit, pixels};
    return {SideStatus::fits, pixels};
}

}  // namespace picratio
