#include "command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gd.h>

#include "metadata.hpp"
#include "ratio.hpp"
#include "target_size.hpp"

namespace picratio {
namespace {

// The statuses of the command's own failures.
constexpr int status_reported = -1;  // after "... open error!" or "Resize ratio error!"
constexpr int status_failed = 1;     // undecodable input, unmakeable size, failed write
constexpr int status_usage = 2;      // fewer than three arguments

// The ratio as the shortest text that reads back to the same double, so that a message shows
// the very number the size was computed from (printf's %g would drop digits): the fewest
// significant digits that round-trip, in plain notation unless the exponent is below -4 or
// above 15. printf rounds correctly, so the first precision that reads back is the shortest.
struct RatioText {
    explicit RatioText(double ratio)
    {
        if (!std::isfinite(ratio)) {
            std::snprintf(text, sizeof text, "%g", ratio);
            return;
        }
        int digits = 1;
        for (;; ++digits) {
            std::snprintf(text, sizeof text, "%.*e", digits - 1, ratio);
            if (digits == 17 || std::strtod(text, nullptr) == ratio)  // 17 always read back
                break;
        }
        const int exponent = std::atoi(std::strchr(text, 'e') + 1);
        if (exponent >= -4 && exponent <= 15)
            std::snprintf(text, sizeof text, "%.*f", digits - 1 - exponent > 0 ? digits - 1 - exponent : 0, ratio);
    }
    char text[40] = {};  // -1.2345678901234567e-308 takes 24; plain notation at most 23
};

// Says on standard error why a side of the scaled copy can't be made; false if it can.
bool cannot_make(const char *axis, int source_pixels, double ratio, TargetSide target)
{
    const RatioText shown(ratio);
    switch (target.status) {
    case SideStatus::fits:
        return false;
    case SideStatus::below_one:
        std::fprintf(stderr, "picratio: ratio %s makes the %s %d pixels (from %d); it must be at least 1\n",
                     shown.text, axis, target.pixels, source_pixels);
        break;
    case SideStatus::above_limit:
        std::fprintf(stderr, "picratio: ratio %s makes the %s %d pixels (from %d); it must be at most %d\n",
                     shown.text, axis, target.pixels, source_pixels, max_side);
        break;
    case SideStatus::beyond_int:
        std::fprintf(stderr,
                     "picratio: ratio %s makes the %s more than 2147483647 pixels (from %d); it must be at most %d\n",
                     shown.text, axis, source_pixels, max_side);
        break;
    case SideStatus::ratio_not_finite:
        std::fprintf(stderr, "picratio: ratio %s is not finite and makes no %s (from %d)\n", shown.text, axis,
                     source_pixels);
        break;
    }
    return true;
}

// The encoded copy, held in memory until it is complete.
struct EncodedJpeg {
    explicit EncodedJpeg(gdImagePtr canvas) : bytes(gdImageJpegPtr(canvas, &size, -1)) {}  // -1: default quality
    ~EncodedJpeg() { gdFree(bytes); }
    EncodedJpeg(const EncodedJpeg &) = delete;
    EncodedJpeg &operator=(const EncodedJpeg &) = delete;

    int size = 0;
    void *bytes;  // null when encoding failed
};

// Makes room on the disk for the whole copy before any byte of an existing file is
// overwritten, so that a full disk, a full quota or a file-size limit leaves the file as it
// was. 0 if the room is there, or if the file system can't reserve room (the copy is then
// written as it comes); otherwise the error.
int reserve_room(int file, off_t existing_size, std::size_t size)
{
    int reserved = 0;
    do
        reserved = fallocate(file, 0, 0, static_cast<off_t>(size));
    while (reserved != 0 && errno == EINTR);
    const int error = reserved == 0 ? 0 : errno;
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS)
        return 0;
    // A reservation that failed half-way may have made the file longer; the error that
    // stopped it is the one to report, whatever the cut gives.
    const int cut = ftruncate(file, existing_size);
    static_cast<void>(cut);
    return error;
}

// Writes the encoded copy from the start of the open file, with the segments that carry the
// metadata right after its JFIF header, cuts off whatever an existing regular file held
// beyond it, and closes the file; says why on standard error if not every byte reached it.
bool write_output(FILE *output, const struct stat &opened, const char *output_path, const unsigned char *bytes,
                  std::size_t size, const CarriedMetadata &metadata)
{
    const bool regular = S_ISREG(opened.st_mode);
    const int file = fileno(output);
    const std::size_t split = metadata.empty() ? size : after_jfif_header(bytes, size);
    const std::size_t whole = size + carrying_segments_size(metadata);
    int error = regular ? reserve_room(file, opened.st_size, whole) : 0;
    if (error == 0) {
        errno = 0;
        if (std::fwrite(bytes, 1, split, output) != split || !write_carrying_segments(output, metadata) ||
            std::fwrite(bytes + split, 1, size - split, output) != size - split ||
            (regular && (std::fflush(output) != 0 || ftruncate(file, static_cast<off_t>(whole)) != 0)))
            error = errno != 0 ? errno : EIO;
    }
    if (std::fclose(output) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0)
        std::fprintf(stderr, "picratio: can't write %s: %s\n", output_path, std::strerror(error));
    return error == 0;
}

// Opens the output as fopen's "wb" would, creating it if need be, but without emptying an
// existing file: its bytes stay until there is room for the copy, which is then written over
// them. Null if it can't be opened.
FILE *open_output(const char *output_path)
{
    const int file = open(output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0)
        return nullptr;
    FILE *output = fdopen(file, "wb");  // truncates nothing: the file is open already
    if (output == nullptr)
        close(file);
    return output;
}

// Encodes the canvas, and only then opens the output and writes the copy with the metadata it
// carries. Returns the command's status.
int write_copy(gdImagePtr canvas, const CarriedMetadata &metadata, const char *output_path)
{
    const EncodedJpeg encoded(canvas);
    if (encoded.bytes == nullptr) {
        std::fprintf(stderr, "picratio: can't encode the scaled picture; %s is left as it was\n", output_path);
        return status_failed;
    }
    FILE *output = open_output(output_path);
    if (output == nullptr) {
        std::printf("%s open error!\n", output_path);
        return status_reported;
    }
    struct stat opened {};
    if (fstat(fileno(output), &opened) != 0)
        opened.st_mode = 0;  // written as it comes, like a device
    return write_output(output, opened, output_path, static_cast<const unsigned char *>(encoded.bytes),
                        static_cast<std::size_t>(encoded.size), metadata)
               ? 0
               : status_failed;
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
    // The orientation and colour profile, from a second, silent pass over the header.
    const CarriedMetadata metadata = source != nullptr ? read_carried_metadata(input) : CarriedMetadata{};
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
    if (metadata.out_of_memory) {
        std::fprintf(stderr, "picratio: out of memory reading %s\n", input_path);
        gdImageDestroy(source);
        return status_failed;
    }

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
    // Freed before encoding, so that the encoded copy takes the source's place in memory
    // instead of adding to the peak.
    gdImageDestroy(source);

    // The copy is encoded in memory, with the metadata it carries, before the output is
    // opened: every failure up to the opening leaves an existing file as it was, even when
    // memory runs out in the encoder, which libgd reports only by returning nothing.
    const int status = write_copy(canvas, metadata, output_path);
    gdImageDestroy(canvas);
    return status;
}

}  // namespace picratio
