#include "encoded_copy.hpp"

namespace picratio {

EncodedCopy::EncodedCopy(gdImagePtr canvas, const CarriedMetadata &metadata) : metadata_(metadata)
{
    int size = 0;
    constexpr int default_quality = -1;  // leaves the quality to the JPEG library: 75
    bytes_.reset(static_cast<unsigned char *>(gdImageJpegPtr(canvas, &size, default_quality)));
    if (!bytes_)
        return;
    size_ = static_cast<std::size_t>(size);
    header_size_ = metadata.empty() ? size_ : after_jfif_header(bytes_.get(), size_);
}

OutputContent EncodedCopy::content() const
{
    return {size_ + carrying_segments_size(metadata_), write_to, this};
}

// The JPEG's own header, the segments that carry the metadata right after it, then the rest.
bool EncodedCopy::write_to(std::FILE *file, const void *copy)
{
    const auto &self = *static_cast<const EncodedCopy *>(copy);
    const unsigned char *bytes = self.bytes_.get();
    const std::size_t rest = self.size_ - self.header_size_;
    return std::fwrite(bytes, 1, self.header_size_, file) == self.header_size_ &&
           write_carrying_segments(file, self.metadata_) &&
           std::fwrite(bytes + self.header_size_, 1, rest, file) == rest;
}

}  // namespace picratio
