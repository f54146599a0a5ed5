// The header pass and the EXIF orientation parser on arbitrary bytes. The bytes are read both
// as a whole JPEG stream and as an APP1 payload. What is found must be what the copy may
// carry (an orientation of 2 to 8, an RGB profile), and the segments written for it must be
// well formed and read back the same; the sanitizers watch every read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exif.hpp"
#include "metadata.hpp"
#include "support/pictures.hpp"
#include "support/segments.hpp"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "metadata fuzz: %s\n", what);
        std::abort();
    }
}

bool carried_orientation(int value)
{
    return value == 0 || (value >= 2 && value <= 8);
}

picratio::CarriedMetadata header_pass(const void *bytes, std::size_t size)
{
    std::FILE *stream = fmemopen(const_cast<void *>(bytes), size, "rb");
    if (stream == nullptr)  // fmemopen refuses an empty buffer on some C libraries
        return {};
    picratio::CarriedMetadata metadata = picratio::read_carried_metadata(stream);
    std::fclose(stream);
    return metadata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Exactly the input's bytes, so that a read past them is caught.
    const std::vector<unsigned char> payload(data, data + size);
    check(carried_orientation(picratio::exif_orientation(payload.data(), payload.size())),
          "an orientation that is not carried");

    if (size == 0)
        return 0;
    const picratio::CarriedMetadata metadata = header_pass(data, size);
    check(!metadata.out_of_memory, "out of memory on a small input");
    check(carried_orientation(metadata.orientation), "an orientation that is not carried");
    const std::string profile = profile_of(metadata);
    check(profile.empty() || (profile.size() >= 20 && profile.compare(16, 4, "RGB ") == 0), "a profile that is not RGB");
    if (metadata.empty())
        return 0;

    // The segments written for it, put into a small picture, read back the same.
    const std::string segments = carrying_segments(metadata);
    for (std::size_t at = 0; at < segments.size();) {
        check(segments.size() - at >= 4 && static_cast<unsigned char>(segments[at]) == 0xFF, "a malformed segment");
        const std::size_t length =
            std::size_t{static_cast<unsigned char>(segments[at + 2])} << 8 | static_cast<unsigned char>(segments[at + 3]);
        check(length >= 2 && at + 2 + length <= segments.size(), "a segment length that does not fit");
        at += 2 + length;
    }
    static const std::string picture = encode_jpeg(photo(8, 8).get(), 75);
    std::string stream = picture;
    stream.insert(picratio::after_jfif_header(reinterpret_cast<const unsigned char *>(picture.data()), picture.size()),
                  segments);
    const picratio::CarriedMetadata again = header_pass(stream.data(), stream.size());
    check(again.orientation == metadata.orientation, "the written orientation reads back differently");
    check(profile_of(again) == profile, "the written profile reads back differently");
    return 0;
}
