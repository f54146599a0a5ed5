// The scaled picture encoded as JPEG in memory, with the segments that carry the input's
// metadata, ready to be written whole once it is complete.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include <gd.h>

#include "metadata.hpp"
#include "output_file.hpp"

namespace picratio {

struct GdFree {
    void operator()(void *bytes) const { gdFree(bytes); }
};

class EncodedCopy {
public:
    // Encodes at the JPEG library's default quality, baseline.
    EncodedCopy(gdImagePtr canvas, const CarriedMetadata &metadata);

    // False when encoding failed (memory ran out): libgd says so only by returning nothing.
    bool encoded() const { return bytes_ != nullptr; }

    // The whole copy as the output file gets it: its size, and how to write it.
    OutputContent content() const;

private:
    static bool write_to(std::FILE *file, const void *copy);

    std::unique_ptr<unsigned char, GdFree> bytes_;
    std::size_t size_ = 0;
    std::size_t header_size_ = 0;  // the bytes up to where the carrying segments go
    const CarriedMetadata &metadata_;
};

}  // namespace picratio
