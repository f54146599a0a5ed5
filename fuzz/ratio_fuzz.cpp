// The ratio reader on arbitrary bytes: no crash, no undefined behaviour, and where the machine
// has an x87 long double, the same value as the plain long double rendition of the rule.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ratio.hpp"
#include "support/reference_reader.hpp"
#include "target_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);  // read up to a NUL, as argv
    const double ratio = picratio::read_ratio(text.c_str());
    for (int side : {1, 3, 640, 65500, INT_MAX}) {
        const picratio::TargetSide target = picratio::target_side(ratio, side);
        if constexpr (reference::available) {
            if (ratio > 0 && target.status != picratio::SideStatus::beyond_int &&
                target.status != picratio::SideStatus::ratio_not_finite &&
                target.pixels != reference::target_side(ratio, side)) {
                std::fprintf(stderr, "side %d at ratio %a: %d, the x87 gives %lld\n", side, ratio, target.pixels,
                             reference::target_side(ratio, side));
                std::abort();
            }
        }
    }
    if constexpr (reference::available) {
        const double expected = reference::read(text.c_str());
        if (std::memcmp(&ratio, &expected, sizeof ratio) != 0) {
            std::fprintf(stderr, "\"%s\" reads as %a, the x87 rendition gives %a\n", text.c_str(), ratio, expected);
            std::abort();
        }
    }
    return 0;
}
