// The whole command on arbitrary input bytes with a few fixed ratios. Each run must end in one
// of two clean ways: status 0 with a JPEG of the size the rule gives, or status 1 (libgd could
// not decode it, or the size can't be made) with no output file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command.hpp"
#include "ratio.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"
#include "target_size.hpp"

namespace {

// A picture that claims more pixels than this only measures how much memory the decoder
// takes for it; the damaged-file tests cover such headers.
constexpr std::uint64_t max_claimed_pixels = 4000000;

[[noreturn]] void fail(const char *what, const char *ratio, int status)
{
    std::fprintf(stderr, "command fuzz: %s (ratio %s, status %d)\n", what, ratio, status);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const TemporaryFolder folder;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const auto header = read_jpeg_header(bytes);
    if (header && static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height) > max_claimed_pixels)
        return 0;
    const std::filesystem::path input = folder / "in.jpg";
    const std::filesystem::path output = folder / "out.jpg";
    write_file(input, bytes);
    for (const char *ratio : {"0.5", "1", "0.07"}) {
        std::filesystem::remove(output);
        std::string words[] = {"picratio", input.string(), output.string(), ratio};
        char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
        const int status = picratio::run_command(4, argv);
        if (status == 0) {
            if (!header)
                fail("a success from a header libjpeg can't read", ratio, status);
            const auto written = read_jpeg_header(read_file(output));
            const double value = picratio::read_ratio(ratio);
            if (!written || written->width != picratio::target_side(value, header->width).pixels ||
                written->height != picratio::target_side(value, header->height).pixels)
                fail("a success without an output of the right size", ratio, status);
        } else if (status != 1) {
            fail("an unexpected status", ratio, status);
        } else if (std::filesystem::exists(output)) {
            fail("a failure that left an output file", ratio, status);
        }
    }
    return 0;
}
