// Comparing doubles by their bit patterns, so that -0.0, NaN signs and one-ulp errors show.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// The %a form shows the value exactly, and the raw bits beside it tell apart NaNs that may print
// alike.
inline std::string hex_double(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", value,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return text;
}

// Stricter than == for zeros but looser for NaN: two NaNs pass when all 64 bits match.
inline testing::AssertionResult same_bits(double actual, double expected)
{
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << hex_double(actual) << ", expected "
                                       << hex_double(expected);
}
