#include "encoded_copy.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "exif.hpp"

namespace picratio {
namespace {

// Each profile chunk in an APP2: "ICC_PROFILE\0", its number from 1, the number of chunks,
// then at most 65519 bytes of the profile, so that the segment's length (65535 at most,
// counting its own 2 bytes and the 14 of the tag) fits. A profile the JPEG library read came
// in at most 255 such chunks, so it always fits in 255 again.
constexpr unsigned char icc_tag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr std::size_t icc_chunk_head = sizeof icc_tag + 2;
constexpr std::size_t max_icc_chunk = 65535 - 2 - icc_chunk_head;
constexpr int app1 = 0xE1, app2 = 0xE2;

// Puts bytes one after the other at `out`, or only counts them where `out` is null.
struct Cursor {
    unsigned char *out;
    std::size_t size = 0;

    void put(const void *bytes, std::size_t length)
    {
        if (out != nullptr)
            std::memcpy(out + size, bytes, length);
        size += length;
    }
    // A marker and the length of a segment whose payload has `payload_size` bytes.
    void put_marker(int marker, std::size_t payload_size)
    {
        const std::size_t length = payload_size + 2;  // the length counts its own two bytes
        const unsigned char head[] = {0xFF, static_cast<unsigned char>(marker), static_cast<unsigned char>(length >> 8),
                                      static_cast<unsigned char>(length & 0xFF)};
        put(head, sizeof head);
    }
};

}  // namespace

std::size_t put_carrying_segments(const CarriedMetadata &metadata, unsigned char *out)
{
    Cursor cursor{out};
    if (metadata.orientation >= 2 && metadata.orientation <= 8) {
        unsigned char exif[orientation_block_size];
        build_orientation_block(metadata.orientation, exif);
        cursor.put_marker(app1, sizeof exif);
        cursor.put(exif, sizeof exif);
    }
    const std::size_t size = metadata.icc_profile ? metadata.icc_profile_size : 0;
    const std::size_t chunks = (size + max_icc_chunk - 1) / max_icc_chunk;
    for (std::size_t chunk = 0; chunks <= 255 && chunk < chunks; ++chunk) {
        const std::size_t begin = chunk * max_icc_chunk;
        const std::size_t length = std::min(max_icc_chunk, size - begin);
        const unsigned char numbers[] = {static_cast<unsigned char>(chunk + 1), static_cast<unsigned char>(chunks)};
        cursor.put_marker(app2, icc_chunk_head + length);
        cursor.put(icc_tag, sizeof icc_tag);
        cursor.put(numbers, sizeof numbers);
        cursor.put(metadata.icc_profile.get() + begin, length);
    }
    return cursor.size;
}

std::size_t after_jfif_header(const unsigned char *jpeg, std::size_t size)
{
    if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return 0;
    if (size >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        const std::size_t end = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
        if (end <= size)
            return end;
    }
    return 2;
}

EncodedCopy::EncodedCopy(gdImagePtr canvas, const CarriedMetadata &metadata)
{
    int size = 0;
    constexpr int default_quality = -1;  // leaves the quality to the JPEG library: 75
    encoded_.reset(static_cast<unsigned char *>(gdImageJpegPtr(canvas, &size, default_quality)));
    if (!encoded_)
        return;
    size_ = static_cast<std::size_t>(size);
    const std::size_t segments = put_carrying_segments(metadata, nullptr);
    if (segments == 0)
        return;
    // The JPEG's own header, the carrying segments right after it, then the rest.
    const unsigned char *jpeg = encoded_.get();
    const std::size_t header = after_jfif_header(jpeg, size_);
    assembled_.reset(static_cast<unsigned char *>(std::malloc(size_ + segments)));
    if (assembled_) {
        unsigned char *out = assembled_.get();
        std::memcpy(out, jpeg, header);
        put_carrying_segments(metadata, out + header);
        std::memcpy(out + header + segments, jpeg + header, size_ - header);
        size_ += segments;
    }
    encoded_.reset();  // also when memory ran out: then there is no copy
}

}  // namespace picratio
