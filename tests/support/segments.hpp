// JPEG header segments made by hand: EXIF blocks with chosen IFD entries, ICC profile chunks,
// and their insertion into an encoded picture; and the walk over a picture's header segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A header segment of a JPEG: where its FF starts and how many bytes it takes, FF, marker and
// length included (2 for the start-of-image marker, which has no length).
struct Segment {
    std::size_t offset;
    std::size_t size;
    unsigned char marker;
};

// The segments of `jpeg` from its start-of-image marker up to and including the start of scan,
// whose entropy-coded data follows. The walk stops early at anything that is not a whole
// segment (no FF, a length under 2, or one that runs past the end); it is empty when `jpeg`
// does not start with FF D8.
std::vector<Segment> header_segments(const std::string &jpeg);

// A whole segment: FF, the marker, the big-endian length (counting itself), the payload.
std::string segment(int marker, const std::string &payload);

// `jpeg` with `segments` put right after its JFIF APP0 (or its start-of-image marker).
std::string with_segments(const std::string &jpeg, const std::string &segments);

struct IfdEntry {
    std::uint16_t tag;
    std::uint16_t type;   // 3 SHORT, 4 LONG, 2 ASCII, ...
    std::uint32_t count;
    std::uint32_t value;  // a SHORT is put in the first two bytes of the value field
};
constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint16_t gps_ifd_tag = 0x8825;

// An APP1 payload: "Exif\0\0" and a TIFF block in either byte order whose IFD0 holds
// `entries`. With `gps`, IFD0 also points (tag 0x8825) at a GPS IFD holding a latitude.
std::string exif_payload(bool big_endian, const std::vector<IfdEntry> &entries, bool gps = false);

// An APP2 ICC_PROFILE chunk: number `sequence` of `count`, carrying `data`.
std::string icc_chunk(int sequence, int count, const std::string &data);

// A small profile-shaped block of `size` bytes (at least 128) whose header gives its size, the
// data colour space (such as "RGB ", "GRAY", "CMYK") and the "acsp" signature; the rest is a
// pattern that tells its bytes apart.
std::string test_profile(const char *colour_space, std::size_t size);

// The metadata module's records as strings, for comparing.
namespace picratio {
struct CarriedMetadata;
}
// What put_carrying_segments puts for `metadata`.
std::string carrying_segments(const picratio::CarriedMetadata &metadata);
// The carried profile's bytes, "" for none.
std::string profile_of(const picratio::CarriedMetadata &metadata);
// A record to carry `orientation` (0 for none) and `profile` ("" for none).
picratio::CarriedMetadata metadata_to_carry(int orientation, const std::string &profile);
