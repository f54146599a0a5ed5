#include "command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gd.h>

#include "ratio.hpp"
#include "target_size.hpp"

namespace picratio {
namespace {

// The statuses of the command's own failures.
constexpr int status_reported = -1;  // after "... open error!" or "Resize ratio error!"
constexpr int status_failed = 1;     // undecodable input, unmakeable size, failed write
constexpr int status_usage = 2;      // fewer than three arguments

// Says on standard error why a side of the scaled copy can't be made; false if it can.
bool cannot_make(const char *axis, int source_pixels, double ratio, TargetSide target)
{
    switch (target.status) {
    case SideStatus::fits:
        return false;
    case SideStatus::below_one:
        std::fprintf(stderr, "picratio: ratio %g makes the %s %d pixels (from %d); it must be at least 1\n",
                     ratio, axis, target.pixels, source_pixels);
        break;
    case SideStatus::above_limit:
        std::fprintf(stderr, "picratio: ratio %g makes the %s %d pixels (from %d); it must be at most %d\n",
                     ratio, axis, target.pixels, source_pixels, max_side);
        break;
    case SideStatus::beyond_int:
        std::fprintf(stderr,
                     "picratio: ratio %g makes the %s more than 2147483647 pixels (from %d); it must be at most %d\n",
                     ratio, axis, source_pixels, max_side);
        break;
    case SideStatus::ratio_not_finite:
        std::fprintf(stderr, "picratio: ratio %g is not finite and makes no %s (from %d)\n", ratio, axis,
                     source_pixels);
        break;
    }
    return true;
}

// Encodes the canvas onto the output file and closes it. gdImageJpeg reports nothing, so the
// stream's error flag and fclose tell whether every byte reached the file.
bool write_jpeg(gdImagePtr canvas, FILE *output, const char *output_path)
{
    errno = 0;
    gdImageJpeg(canvas, output, -1);  // -1: the JPEG library's default quality
    int error = std::ferror(output) ? (errno != 0 ? errno : EIO) : 0;
    if (std::fclose(output) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0)
        std::fprintf(stderr, "picratio: can't write %s: %s\n", output_path, std::strerror(error));
    return error == 0;
}

}  // namespace

int run_command(int argc, char *argv[])
{
    if (argc < 4) {
        std::fputs("usage: picratio INPUT.jpg OUTPUT.jpg RATIO\n", stderr);
        return status_usage;
    }
    const char *input_path = argv[1];
    const char *output_path = argv[2];
    const char *ratio_text = argv[3];

    // The whole picture is decoded, and the input closed, before anything else: the output
    // may be the same file.
    FILE *input = std::fopen(input_path, "rb");
    if (input == nullptr) {
        std::printf("%s open error!\n", input_path);
        return status_reported;
    }
    gdImagePtr source = gdImageCreateFromJpeg(input);  // null if undecodable; libgd says why
    std::fclose(input);

    // The ratio is judged before the decode result, so a bad ratio is reported even after a
    // failed decode.
    const double ratio = read_ratio(ratio_text);
    if (!(ratio > 0)) {  // also rejects NaN
        std::puts("Resize ratio error!");
        if (source != nullptr)
            gdImageDestroy(source);
        return status_reported;
    }
    if (source == nullptr)
        return status_failed;

    // Width first, then height, each from the same ratio.
    const int source_width = gdImageSX(source);
    const int source_height = gdImageSY(source);
    const TargetSide width = target_side(ratio, source_width);
    const TargetSide height = target_side(ratio, source_height);
    if (cannot_make("width", source_width, ratio, width) ||
        cannot_make("height", source_height, ratio, height)) {
        gdImageDestroy(source);
        return status_failed;
    }
    gdImagePtr canvas = gdImageCreateTrueColor(width.pixels, height.pixels);
    if (canvas == nullptr) {
        // Out of memory, or more pixels than libgd takes (2^31 - 1).
        std::fprintf(stderr, "picratio: can't allocate a %d x %d picture\n", width.pixels, height.pixels);
        gdImageDestroy(source);
        return status_failed;
    }
    // Area averaging over the whole source onto the whole canvas.
    gdImageCopyResampled(canvas, source, 0, 0, 0, 0, width.pixels, height.pixels, source_width,
                         source_height);

    // The output is opened only now, so every failure above leaves an existing file as it was.
    FILE *output = std::fopen(output_path, "wb");
    if (output == nullptr) {
        std::printf("%s open error!\n", output_path);
        gdImageDestroy(source);
        gdImageDestroy(canvas);
        return status_reported;
    }
    const bool written = write_jpeg(canvas, output, output_path);
    gdImageDestroy(source);
    gdImageDestroy(canvas);
    return written ? 0 : status_failed;
}

}  // namespace picratio
