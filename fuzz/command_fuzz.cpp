// The whole command on arbitrary input bytes with a few fixed ratios. Each run must end in one
// of two clean ways: status 0 with a JPEG of the size the rule gives, or status 1 (libgd could
// not decode it, or the size can't be made) with no output file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command.hpp"
#include "support/clean_end.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

// A picture that claims more pixels than this only measures how much memory the decoder
// takes for it; the damaged-file tests cover such headers.
constexpr std::uint64_t max_claimed_pixels = 4000000;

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
        const int status = picratio::run_command(4, argv, picratio::Confinement::off);
        const std::string problem = unclean_end(status, bytes, output, ratio);
        if (!problem.empty()) {
            std::fprintf(stderr, "command fuzz: %s (ratio %s)\n", problem.c_str(), ratio);
            std::abort();
        }
    }
    return 0;
}
