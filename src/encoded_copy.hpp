// The scaled picture encoded as JPEG in memory, with the segments that carry the input's
// metadata put in, as one buffer ready to be written whole once it is complete.
#pragma once

#include <cstddef>
#include <memory>

#include <gd.h>

#include "metadata.hpp"

namespace picratio {

struct GdFree {
    void operator()(void *bytes) const { gdFree(bytes); }
};

class EncodedCopy {
public:
    // Encodes at the JPEG library's default quality, baseline, and puts the carrying
    // segments in.
    EncodedCopy(gdImagePtr canvas, const CarriedMetadata &metadata);

    // False when memory ran out, in the encoder (libgd says so only by returning nothing) or
    // for the buffer with the segments.
    bool encoded() const { return bytes() != nullptr; }

    // The whole copy as the output file gets it.
    const unsigned char *bytes() const { return assembled_ ? assembled_.get() : encoded_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char, GdFree> encoded_;       // libgd's JPEG, when it carries nothing
    std::unique_ptr<unsigned char, FreeBytes> assembled_;  // or the JPEG with the segments
    std::size_t size_ = 0;
};

// Puts the segments that carry `metadata` at `out`, to follow the copy's JFIF APP0: an APP1
// with a minimal EXIF block holding the orientation alone, then the profile in APP2
// ICC_PROFILE chunks; nothing when there is nothing to carry. Returns their size; with a
// null `out` it only measures them, by the same steps.
std::size_t put_carrying_segments(const CarriedMetadata &metadata, unsigned char *out);

// Where segments go in an encoded JPEG: after its JFIF APP0, or after the start-of-image
// marker if there is no APP0 to follow (0 if `jpeg` is not a JPEG at all).
std::size_t after_jfif_header(const unsigned char *jpeg, std::size_t size);

}  // namespace picratio
