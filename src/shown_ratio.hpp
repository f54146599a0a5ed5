// The ratio as a message shows it.
#pragma once

namespace picratio {

// The shortest text that reads back to the same double, so that a message shows the very
// number the size was computed from (printf's %g would drop digits): the fewest significant
// digits that round-trip, in plain notation unless the exponent is below -4 or above 15;
// "inf", "-inf" or "nan" for the others.
struct ShownRatio {
    explicit ShownRatio(double ratio);
    char text[40] = {};  // -1.2345678901234567e-308 takes 24; plain notation at most 23
};

}  // namespace picratio
