// The whole command on arbitrary input bytes. The first byte picks the ratio, from a table of
// ordinary, upscaling, huge, tiny and non-finite ones, and how the output stands before the
// run: absent, present (a file of its own, replaced), or the input itself (written in place);
// the bytes after it are the picture. An input that begins as a JPEG does (FF D8), a seed or
// a corpus picture as it is, is the picture whole, at the first ratio with no output present.
//
// Each run must end in one of three clean ways: status 0 with a JPEG of the size the rule
// gives, status 1 (libgd could not decode it, or the size can't be made) or -1 (a ratio that
// is not a positive number) with the output as it was: still absent, or holding what it held.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "command.hpp"
#include "ratio.hpp"
#include "support/clean_end.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

// A picture that claims more pixels than this, or whose copy would have more, only measures
// how much memory the decoder and libgd take for it; the damaged-file tests cover such
// headers. A copy claimed far beyond what libgd allocates (its 2^31 pixels) still runs: it
// must end with the size's error.
constexpr double max_pixels = 4000000;
constexpr double pixels_libgd_refuses = 4294967296.0;

constexpr const char *ratios[] = {"0.5", "1", "0.07", "2", "1.5", "7.25", "1e300", "123456789", "1e-300",
                                  "0.0000001", "inf", "nan", "-0.5", "0", "1e-320", "0x1p-4"};
constexpr std::size_t ratio_count = std::size(ratios);

enum class Output { absent, present, input_itself };
constexpr int output_kinds = 3;

const std::string earlier_output = "the output file as it was before the run\n";

// Whether a run of the picture at the ratio would only measure memory (see max_pixels).
bool too_large(const std::string &picture, const char *ratio_text)
{
    const auto header = read_jpeg_header(picture);
    if (!header)
        return false;
    const double pixels = static_cast<double>(header->width) * static_cast<double>(header->height);
    if (pixels > max_pixels)
        return true;
    const double ratio = picratio::read_ratio(ratio_text);
    if (!std::isfinite(ratio) || ratio <= 1)
        return false;
    const double copy = pixels * ratio * ratio;
    return copy > max_pixels && copy < pixels_libgd_refuses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const TemporaryFolder folder;
    const bool bare_jpeg = size < 2 || (data[0] == 0xFF && data[1] == 0xD8);
    const unsigned choice = bare_jpeg ? 0 : data[0];
    const std::string picture = bare_jpeg ? std::string(reinterpret_cast<const char *>(data), size)
                                          : std::string(reinterpret_cast<const char *>(data) + 1, size - 1);
    const char *ratio = ratios[choice % ratio_count];
    const auto output_kind = static_cast<Output>(choice / ratio_count % output_kinds);
    if (too_large(picture, ratio))
        return 0;

    const std::filesystem::path input = folder / "in.jpg";
    const std::filesystem::path output = output_kind == Output::input_itself ? input : folder / "out.jpg";
    std::filesystem::remove(folder / "out.jpg");
    write_file(input, picture);
    if (output_kind == Output::present)
        write_file(output, earlier_output);
    std::string words[] = {"picratio", input.string(), output.string(), ratio};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const int status = picratio::run_command(4, argv, picratio::Confinement::off);

    // -1 (exit status 255): refused before any work, "Resize ratio error!" for a ratio that is
    // not a positive finite number.
    std::string problem;
    if (status == -1 || (status == 1 && output_kind != Output::absent)) {
        const bool unchanged = output_kind == Output::absent
                                   ? !std::filesystem::exists(output)
                                   : std::filesystem::exists(output) &&
                                         read_file(output) == (output_kind == Output::present ? earlier_output : picture);
        if (!unchanged)
            problem = "a failure that changed the output file";
    } else {
        problem = unclean_end(status, picture, output, ratio);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "command fuzz: %s (ratio %s, output %s)\n", problem.c_str(), ratio,
                     output_kind == Output::absent    ? "absent"
                     : output_kind == Output::present ? "present"
                                                      : "the input itself");
        std::abort();
    }
    return 0;
}
