/*
 * Judges a finished run by its exit status and what it left on disk. The checks go in order: the
 * status picks the rule, then both headers must parse before their sizes can be compared.
 */
#include "clean_end.hpp"

#include "pictures.hpp"
#include "ratio.hpp"
#include "run.hpp"
#include "target_size.hpp"

std::string unclean_end(int status, const std::string &input, const std::filesystem::path &output,
                        const char *ratio_text)
{
    if (status != 0) {
        if (status != 1)
            return "status " + std::to_string(status);
        return std::filesystem::exists(output) ? "a failure that left an output file" : "";
    }
    // Only the header counts here: the size it states sets the expected output, even when the
    // picture data after it is cut short.
    const auto claimed = read_jpeg_header(input);
    if (!claimed)
        return "a success from a header that libjpeg can't read";
    const auto written = read_jpeg_header(read_file(output));
    if (!written)
        return "a success with no JPEG written";
    const double ratio = picratio::read_ratio(ratio_text);
    const int width = picratio::target_side(ratio, claimed->width).pixels;
    const int height = picratio::target_side(ratio, claimed->height).pixels;
    if (written->width != width || written->height != height)
        return "a success with an output of " + std::to_string(written->width) + " x " +
               std::to_string(written->height) + ", where the rule gives " + std::to_string(width) + " x " +
               std::to_string(height);
    return "";
}
