#include "shown_ratio.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace picratio {

// printf rounds correctly, so the first precision whose text reads back is the shortest.
ShownRatio::ShownRatio(double ratio)
{
    if (!std::isfinite(ratio)) {
        std::snprintf(text, sizeof text, "%g", ratio);
        return;
    }
    constexpr int round_trip_digits = 17;  // every double reads back from 17 significant digits
    int digits = 1;
    for (;; ++digits) {
        std::snprintf(text, sizeof text, "%.*e", digits - 1, ratio);
        if (digits == round_trip_digits || std::strtod(text, nullptr) == ratio)
            break;
    }
    const int exponent = std::atoi(std::strchr(text, 'e') + 1);
    if (exponent >= -4 && exponent <= 15)
        std::snprintf(text, sizeof text, "%.*f", digits - 1 - exponent > 0 ? digits - 1 - exponent : 0, ratio);
}

}  // namespace picratio
