// A libgd image that frees itself: each step of the run owns what it makes, and no path frees
// by hand. Header-only, and free of the C++ run-time library.
#pragma once

#include <memory>

#include <gd.h>

namespace picratio {

struct ImageDestroyer {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using OwnedImage = std::unique_ptr<gdImage, ImageDestroyer>;

}  // namespace picratio
