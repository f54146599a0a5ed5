// Target sides: the exact product rounded once to 64 bits, then truncated.
#include "target_size.hpp"

#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ratio.hpp"

namespace {

using picratio::SideStatus;
using picratio::target_side;

struct SideCase {
    const char *ratio_text;
    int side;
    int expected;
};

TEST(TargetSize, ExamplesGiveTheirSides)
{
    const SideCase cases[] = {
        // A double product would round these up to 448, 336, 3 and 60.
        {"0.7", 640, 447},
        {"0.7", 480, 335},
        {"0.3", 10, 2},
        {"0.6", 100, 59},
        // Just below an integer, the 64-bit rounding reaches it (the second is a tie to even);
        // the exact products truncate to 4153 and 2842.
        {"0.4999398242869178", 8309, 4154},
        {"0.5684863027394521", 5001, 2843},
        {"0.5", 1001, 500},
        {"0.5", 751, 375},
        {"0.1", 10, 1},
        {"1", 1, 1},
        {"1", 65500, 65500},
        {"1", 12345, 12345},
        {"2", 3, 6},
        {"1.5", 3, 4},
        {"0.49999999999999997225", 1000, 499},
        // Ratios read as the nearest double would give 11507, 2876 and 23859.
        {"0.736512", 15625, 11508},
        {"0.046032", 62500, 2877},
        {"0.381744", 62500, 23858},
    };
    for (const SideCase &c : cases) {
        const auto target = target_side(picratio::read_ratio(c.ratio_text), c.side);
        EXPECT_EQ(target.status, SideStatus::fits) << c.ratio_text << " x " << c.side;
        EXPECT_EQ(target.pixels, c.expected) << c.ratio_text << " x " << c.side;
    }
}

TEST(TargetSize, SidesThatCannotBeMade)
{
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double ratio;
        int side;
        SideStatus status;
        int pixels;
    } cases[] = {
        {0.09, 10, SideStatus::below_one, 0},
        {0x1p-1074, 1, SideStatus::below_one, 0},
        {1e-300, INT_MAX, SideStatus::below_one, 0},
        {0.0, 100, SideStatus::below_one, 0},
        {-0.5, 100, SideStatus::below_one, -50},
        {0.5, -100, SideStatus::below_one, -50},
        {0.5, 0, SideStatus::below_one, 0},
        {1.0, 65501, SideStatus::above_limit, 65501},
        {1.5, 43668, SideStatus::above_limit, 65502},
        {1.0, INT_MAX, SideStatus::above_limit, INT_MAX},
        {2.0, INT_MAX, SideStatus::beyond_int, 0},
        {0x1p31, 1, SideStatus::beyond_int, 0},
        // 2^30 - 2^-32 exactly; a double product would give 2^30.
        {0x1p-1 + 0x1p-32, INT_MAX, SideStatus::above_limit, 1073741823},
        {1e300, 640, SideStatus::beyond_int, 0},
        {0x1.fffffffffffffp+1023, INT_MAX, SideStatus::beyond_int, 0},
        {1.0, INT_MIN, SideStatus::below_one, INT_MIN},
        {-2.0, INT_MIN, SideStatus::beyond_int, 0},
        {infinity, 640, SideStatus::ratio_not_finite, 0},
        {-infinity, 640, SideStatus::ratio_not_finite, 0},
        {std::nan(""), 640, SideStatus::ratio_not_finite, 0},
    };
    for (const auto &c : cases) {
        const auto target = target_side(c.ratio, c.side);
        EXPECT_EQ(target.status, c.status) << c.ratio << " x " << c.side;
        if (c.status != SideStatus::beyond_int && c.status != SideStatus::ratio_not_finite) {
            EXPECT_EQ(target.pixels, c.pixels) << c.ratio << " x " << c.side;
        }
    }
}

// Products just below the end of the int range keep their 64 bits and truncate inside it.
TEST(TargetSize, EdgeOfTheIntRange)
{
    const double just_below_one = std::nextafter(1.0, 0.0);  // 1 - 2^-53
    // (2^31 - 1)(1 - 2^-53) = 2^31 - 1 - 2^-22 + 2^-53, which 64 bits hold to within 2^-33.
    EXPECT_EQ(target_side(just_below_one, INT_MAX).pixels, INT_MAX - 1);
    // 2^31 * (1 - 2^-53) = 2^31 - 2^-22, exact in 64 bits: truncates to 2^31 - 1.
    EXPECT_EQ(target_side(just_below_one * 0x1p31, 1).pixels, INT_MAX);
    EXPECT_EQ(target_side(just_below_one * 0x1p31, 1).status, SideStatus::above_limit);
}

}  // namespace
