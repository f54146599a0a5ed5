#include "command.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <gd.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_line.h"
#include "confinement.hpp"
#include "encoded_copy.hpp"
#include "metadata.hpp"
#include "output_file.hpp"
#include "owned_image.hpp"
#include "ratio.hpp"
#include "ratio_text.hpp"
#include "target_size.hpp"

namespace picratio {
namespace {

// The statuses of the command's own failures.
constexpr int status_reported = -1;  // after "... open error!" or "Resize ratio error!"
constexpr int status_failed = 1;     // undecodable input, unmakeable size, failed write
constexpr int status_usage = 2;      // fewer than three arguments

// One of the command's own lines on standard error: "picratio: " and the text.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...)
{
    std::fputs("picratio: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

// The folder of `path` (its first `length` bytes), opened O_PATH; "." if it names none.
int open_folder_of(const char *path, std::size_t length)
{
    char folder[PATH_MAX] = ".";
    while (length > 0 && path[length - 1] != '/')
        --length;
    if (length >= sizeof folder)
        return -1;
    if (length > 0) {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    return open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Stand-in for the output module's own decision, made before the decode: what the run will
// write, opened O_PATH for the box. An existing non-folder output (a file, a device, a pipe,
// what a link leads to) is granted itself and, if it is a regular file, the folder of the
// file it names; a new output the folder it will be made in, and one made through a dangling
// link the folder the link leads to.
OutputGrant grant_for_output(const char *output_path)
{
    OutputGrant grant;
    char target[PATH_MAX];
    const int file = open(output_path, O_PATH | O_CLOEXEC);
    if (file >= 0) {
        struct stat opened {};
        if (fstat(file, &opened) != 0 || S_ISDIR(opened.st_mode)) {
            close(file);
            return grant;
        }
        grant.file = file;
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
        const ssize_t length = S_ISREG(opened.st_mode) ? readlink(link, target, sizeof target) : -1;
        if (length > 0)
            grant.folder = open_folder_of(target, static_cast<std::size_t>(length));
        return grant;
    }
    const ssize_t length = readlink(output_path, target, sizeof target);
    if (length <= 0 || target[0] == '/') {
        grant.folder = length > 0 ? open_folder_of(target, static_cast<std::size_t>(length))
                                  : open_folder_of(output_path, std::strlen(output_path));
        return grant;
    }
    // A relative link, from the link's own folder.
    const int link_folder = open_folder_of(output_path, std::strlen(output_path));
    char folder[PATH_MAX];
    std::size_t end = static_cast<std::size_t>(length);
    while (end > 0 && target[end - 1] != '/')
        --end;
    std::snprintf(folder, sizeof folder, "%.*s.", static_cast<int>(end), target);
    if (link_folder >= 0) {
        grant.folder = openat(link_folder, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(link_folder);
    }
    return grant;
}

struct DecodedInput {
    bool opened = false;
    OwnedImage image;  // null if the data can't be decoded; libgd has said why
    CarriedMetadata metadata;
};

// Decodes the whole picture, at full size, and closes the input before anything else is
// done: the output may be the same file. The decoder reads nothing before the run is
// confined to writing its output.
DecodedInput decode(const char *input_path, const char *output_path, Confinement confinement)
{
    DecodedInput decoded;
    std::FILE *input = std::fopen(input_path, "rb");
    if (input == nullptr)
        return decoded;
    decoded.opened = true;
    if (confinement == Confinement::on) {
        const OutputGrant grant = grant_for_output(output_path);
        confine_run(grant);
        for (const int fd : {grant.folder, grant.file})
            if (fd >= 0)
                close(fd);
    }
    decoded.image.reset(gdImageCreateFromJpeg(input));
    // The orientation and colour profile, from a second, silent pass over the header.
    if (decoded.image)
        decoded.metadata = read_carried_metadata(input);
    std::fclose(input);
    return decoded;
}

void say_why_no_side(const char *axis, int source_pixels, double ratio, TargetSide side)
{
    const RatioText shown(ratio);
    switch (side.status) {
    case SideStatus::fits:
        break;
    case SideStatus::below_one:
        say("ratio %s makes the %s %d pixels (from %d); it must be at least 1", shown.text, axis, side.pixels,
            source_pixels);
        break;
    case SideStatus::above_limit:
        say("ratio %s makes the %s %d pixels (from %d); it must be at most %d", shown.text, axis, side.pixels,
            source_pixels, max_side);
        break;
    case SideStatus::beyond_int:
        say("ratio %s makes the %s more than 2147483647 pixels (from %d); it must be at most %d", shown.text, axis,
            source_pixels, max_side);
        break;
    case SideStatus::ratio_not_finite:
        say("ratio %s is not finite and makes no %s (from %d)", shown.text, axis, source_pixels);
        break;
    }
}

struct TargetSize {
    int width = 0;
    int height = 0;
};

// The copy's size, width first, then height, each from the same ratio; false after saying
// why a side can't be made.
bool compute_target_size(gdImagePtr source, double ratio, TargetSize &size)
{
    const int source_width = gdImageSX(source);
    const int source_height = gdImageSY(source);
    const TargetSide width = target_side(ratio, source_width);
    if (width.status != SideStatus::fits) {
        say_why_no_side("width", source_width, ratio, width);
        return false;
    }
    const TargetSide height = target_side(ratio, source_height);
    if (height.status != SideStatus::fits) {
        say_why_no_side("height", source_height, ratio, height);
        return false;
    }
    size = {width.pixels, height.pixels};
    return true;
}

// Area averaging over the whole source onto the whole canvas. The source is freed as soon as
// it is scaled, so that the encoded copy takes its place in memory instead of adding to the
// peak. Null after saying why the canvas can't be made.
OwnedImage scale(OwnedImage source, TargetSize size)
{
    OwnedImage canvas(gdImageCreateTrueColor(size.width, size.height));
    if (!canvas) {
        // Out of memory, or more pixels than libgd takes (2^31 - 1).
        say("can't allocate a %d x %d picture", size.width, size.height);
        return canvas;
    }
    // Every pixel is opaque, so blending would give the same bytes; without it the resampler
    // stores each pixel straight (about 6 % faster at 2).
    gdImageAlphaBlending(canvas.get(), 0);
    gdImageCopyResampled(canvas.get(), source.get(), 0, 0, 0, 0, size.width, size.height, gdImageSX(source.get()),
                         gdImageSY(source.get()));
    return canvas;
}

// Encodes the canvas, and only then writes the copy with the metadata it carries: every
// failure up to then, memory running out in the encoder included, leaves an existing output
// as it was.
int write_copy(gdImagePtr canvas, const CarriedMetadata &metadata, const char *output_path)
{
    const EncodedCopy copy(canvas, metadata);
    if (!copy.encoded()) {
        say("can't encode the scaled picture; %s is left as it was", output_path);
        return status_failed;
    }
    const OutputResult written = write_output_file(output_path, copy.content());
    switch (written.status) {
    case OutputStatus::written:
        return 0;
    case OutputStatus::not_opened:
        std::printf("%s open error!\n", output_path);
        return status_reported;
    case OutputStatus::not_written:
        break;
    }
    say("can't write %s: %s", output_path, std::strerror(written.error));
    return status_failed;
}

}  // namespace

int run_command(int argc, char *argv[], Confinement confinement)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: picratio INPUT.jpg OUTPUT.jpg RATIO\n" PICRATIO_BUILD_LINE ", %s\n",
                     confinement_summary());
        return status_usage;
    }
    const char *input_path = argv[1];
    const char *output_path = argv[2];
    const char *ratio_text = argv[3];

    DecodedInput decoded = decode(input_path, output_path, confinement);
    if (!decoded.opened) {
        std::printf("%s open error!\n", input_path);
        return status_reported;
    }
    // The ratio is judged before the decode result, so a bad ratio is reported even after a
    // failed decode.
    const double ratio = read_ratio(ratio_text);
    if (!(ratio > 0)) {  // also rejects NaN
        std::puts("Resize ratio error!");
        return status_reported;
    }
    if (!decoded.image)
        return status_failed;
    if (decoded.metadata.out_of_memory) {
        say("out of memory reading %s", input_path);
        return status_failed;
    }
    TargetSize size;
    if (!compute_target_size(decoded.image.get(), ratio, size))
        return status_failed;
    const OwnedImage canvas = scale(std::move(decoded.image), size);
    if (!canvas)
        return status_failed;
    return write_copy(canvas.get(), decoded.metadata, output_path);
}

}  // namespace picratio
