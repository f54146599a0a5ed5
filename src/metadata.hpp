// The two pieces of the input's metadata that the scaled copy carries, because without them it
// shows differently from the original: the EXIF orientation (which way up viewers turn it) and
// an RGB colour profile (how its colours are to be read). Everything else is dropped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace picratio {

struct FreeBytes {
    void operator()(unsigned char *bytes) const { std::free(bytes); }
};

struct CarriedMetadata {
    int orientation = 0;  // 2 to 8, or 0 for none (1, upright, is none)
    std::unique_ptr<unsigned char, FreeBytes> icc_profile;  // an RGB profile, or null for none
    std::size_t icc_profile_size = 0;
    bool out_of_memory = false;  // memory ran out while reading them

    bool empty() const { return orientation == 0 && !icc_profile; }
};

// Rewinds `input` and reads its header segments up to the start of scan with the JPEG
// library, silently: a damaged header, or an input that can't be rewound (a pipe), carries
// nothing. The position of `input` is left wherever the reading ends.
CarriedMetadata read_carried_metadata(std::FILE *input);

}  // namespace picratio
