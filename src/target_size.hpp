// From the ratio and one side of the source picture to that side of the scaled copy, and the
// copy's size that two such sides make.
#pragma once

namespace picratio {

// The JPEG library encodes no side longer than this (JPEG_MAX_DIMENSION).
constexpr int max_side = 65500;

enum class SideStatus {
    fits,              // 1 to max_side pixels
    below_one,         // less than one pixel: nothing to encode
    above_limit,       // more than max_side pixels, still an int
    beyond_int,        // more pixels than an int holds
    ratio_not_finite,  // an infinite or NaN ratio
};

struct TargetSide {
    SideStatus status = SideStatus::fits;
    int pixels = 0;  // meaningful for fits, below_one and above_limit
};

// The exact product ratio * side, rounded once to a 64-bit significand (to nearest, ties to
// even) and truncated toward zero.
TargetSide target_side(double ratio, int side);

// The scaled copy's size: the width and the height, each a TargetSide that fits.
struct TargetSize {
    int width = 0;
    int height = 0;
};

}  // namespace picratio
