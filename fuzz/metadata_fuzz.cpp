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

#include "encoded_copy.hpp"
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

    // The segments written for it, put into a small picture, are whole APP1 and APP2 segments
    // between the picture's own, and read back the same.
    const std::string segments = carrying_segments(metadata);
    static const std::string picture = encode_jpeg(photo(8, 8).get(), 75);
    const std::size_t at =
        picratio::after_jfif_header(reinterpret_cast<const unsigned char *>(picture.data()), picture.size());
    std::string stream = picture;
    stream.insert(at, segments);
    const std::vector<Segment> walked = header_segments(stream);
    check(!walked.empty() && walked.back().marker == 0xDA, "a malformed segment");
    std::size_t written = 0;  // the bytes of the segments that start among those written
    for (const Segment &segment : walked)
        if (segment.offset >= at && segment.offset < at + segments.size()) {
            check(segment.marker == 0xE1 || segment.marker == 0xE2, "a segment that is neither APP1 nor APP2");
            written += segment.size;
        }
    check(written == segments.size(), "a segment length that does not fit");
    const picratio::CarriedMetadata again = header_pass(stream.data(), stream.size());
    check(again.orientation == metadata.orientation, "the written orientation reads back differently");
    check(profile_of(again) == profile, "the written profile reads back differently");
    return 0;
}
