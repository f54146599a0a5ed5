// Reading the ratio argument: a scan of the text into a small record, then its value.
#pragma once

#include <cstdint>

namespace picratio {

// What the scan of a ratio text found. A number is digits * 10^power, with the sign apart.
struct ScannedRatio {
    enum class Kind { number, infinity, not_a_number };
    Kind kind = Kind::number;
    bool negative = false;
    std::uint64_t digits = 0;          // the first 19 significant digits, as an integer
    std::int32_t power = 0;            // digits * 10^power is the number written
    std::int32_t written_exponent = 0; // the exponent after e or E, saturated at +-99999
};

ScannedRatio scan_ratio(const char *text);

// The double for a scanned ratio, through one 64-bit-significand operation.
double ratio_value(const ScannedRatio &scanned);

// scan_ratio then ratio_value: the ratio that a command-line text stands for. Text that is
// not a number reads as zero.
double read_ratio(const char *text);

}  // namespace picratio
