#include "command.hpp"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <gd.h>

#include "build_line.h"
#include "confinement.hpp"
#include "decoder_process.hpp"
#include "encoded_copy.hpp"
#include "metadata.hpp"
#include "output_file.hpp"
#include "owned_image.hpp"
#include "ratio.hpp"
#include "shown_ratio.hpp"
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

struct DecodedInput {
    OwnedImage image;  // null if the data can't be decoded; libgd has said why
    CarriedMetadata metadata;
};

// Decodes the whole picture, at full size, from the input opened, and closes it before
// anything else is done: the output may be the same file.
DecodedInput decode(std::FILE *input)
{
    DecodedInput decoded;
    decoded.image.reset(gdImageCreateFromJpeg(input));
    // The orientation and colour profile, from a second, silent pass over the header.
    if (decoded.image)
        decoded.metadata = read_carried_metadata(input);
    std::fclose(input);
    return decoded;
}

void say_why_no_side(const char *axis, int source_pixels, double ratio, TargetSide side)
{
    const ShownRatio shown(ratio);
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

// Writes the copy's bytes to the output, and says why if it fails.
int write_bytes(const OutputTarget &output, const unsigned char *bytes, std::size_t size, const char *output_path)
{
    const OutputResult written = write_output(output, bytes, size);
    switch (written.status) {
    case OutputStatus::written:
        return 0;
    case OutputStatus::not_opened:
        std::printf("%s open error!\n", output_path);
        return status_reported;
    case OutputStatus::not_written:
        break;
    case OutputStatus::damaged:
        say("can't write %s: %s; it was being overwritten in place and is damaged", output_path,
            std::strerror(written.error));
        return status_failed;
    }
    say("can't write %s: %s", output_path, std::strerror(written.error));
    return status_failed;
}

void say_not_encoded(const char *output_path)
{
    say("can't encode the scaled picture; %s is left as it was", output_path);
}

// Encodes the canvas, frees it, and only then writes the copy with the metadata it carries,
// or, in the decoder, sends it to the writer: every failure up to then, memory running out in
// the encoder included, leaves an existing output as it was.
int write_copy(OwnedImage canvas, const CarriedMetadata &metadata, const OutputTarget &output,
               const char *output_path, const DecoderSplit &split)
{
    const EncodedCopy copy(canvas.get(), metadata);
    canvas.reset();
    if (!copy.encoded()) {
        say_not_encoded(output_path);
        return status_failed;
    }
    if (split.side == DecoderSplit::Side::decoder)
        return send_copy(split.channel, copy.bytes(), copy.size()) ? 0 : status_failed;
    return write_bytes(output, copy.bytes(), copy.size(), output_path);
}

// Ends the run by `signal`, as the decoder was.
int end_by(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    return status_failed;  // a signal that ends no process
}

// The writer's part of the run: the decoder's copy written, or its ending made the run's.
int write_decoded(const DecoderSplit &split, const OutputTarget &output, const char *output_path)
{
    const DecoderOutcome outcome = receive_copy(split);
    switch (outcome.ending) {
    case DecoderOutcome::Ending::copy:
        return write_bytes(output, outcome.bytes.get(), outcome.size, output_path);
    case DecoderOutcome::Ending::no_memory:
        say_not_encoded(output_path);
        return status_failed;
    case DecoderOutcome::Ending::no_copy:
        break;
    case DecoderOutcome::Ending::status:
        return outcome.value;
    case DecoderOutcome::Ending::signal:
        return end_by(outcome.value);
    }
    say("the decoder ended without a whole copy; %s is left as it was", output_path);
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

    std::FILE *input = std::fopen(input_path, "rb");
    if (input == nullptr) {
        std::printf("%s open error!\n", input_path);
        return status_reported;
    }
    // What the output is, looked at before a byte of the input is read; whether it can be
    // written is said only once the copy is made. The run then splits, before the decoder
    // reads a byte of a picture that may be crafted: the decoder, confined to sending its
    // copy, does the rest but the write.
    const OutputTarget output = find_output(output_path);
    DecoderSplit split;
    if (confinement == Confinement::on)
        split = split_run({output.folder(), output.file()}, input);
    if (split.side == DecoderSplit::Side::writer)
        return write_decoded(split, output, output_path);
    DecodedInput decoded = decode(input);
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
    OwnedImage canvas = scale(std::move(decoded.image), size);
    if (!canvas)
        return status_failed;
    return write_copy(std::move(canvas), decoded.metadata, output, output_path, split);
}

}  // namespace picratio
