// libgd's gdImageCopyResampled as the command builds it, with this project's faster path,
// against the same function as Debian's source has it (cut from the unpatched gd.c when
// configuring and compiled with the same flags, cmake/libgd): seeded random truecolor
// pictures and copies, every byte of the canvas the same. Most cases are copies like the
// command's (a whole picture onto a fresh canvas of the copy's size); about a third are
// everything else a caller can ask for: blending modes, offsets, sources reaching past the
// picture's edge, clip rectangles, canvases with something on them, palette sources and
// the source drawn onto itself, where the faster path must leave the work to the loop.
//
// The cases are split into shards, separate ctest tests that run in parallel; each shard's
// cases come from the seed (PICRATIO_TEST_SEED) and the shard's number, and a failure names
// the case and what differs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include <gd.h>
#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/shards.hpp"

extern "C" void gdImageCopyResampledUnpatched(gdImagePtr dst, gdImagePtr src, int dstX, int dstY, int srcX, int srcY,
                                              int dstW, int dstH, int srcW, int srcH);

namespace {

constexpr std::uint64_t seed = PICRATIO_TEST_SEED;
constexpr int shards = 10;
constexpr int cases_per_shard = PICRATIO_RESAMPLE_CASES / shards;

// One call of gdImageCopyResampled and everything around it.
struct Case {
    int source_width = 0, source_height = 0;
    bool palette = false;
    enum Alpha { opaque, random_alpha, mixed } alpha = opaque;
    int canvas_width = 0, canvas_height = 0;
    bool prefilled = false;
    int blending = gdEffectReplace;
    bool onto_itself = false;
    int dst_x = 0, dst_y = 0, src_x = 0, src_y = 0, dst_w = 0, dst_h = 0, src_w = 0, src_h = 0;
    bool source_clip = false, canvas_clip = false;
    int source_clip_box[4] = {}, canvas_clip_box[4] = {};
    std::uint32_t pixels_seed = 0;

    std::string describe() const
    {
        std::ostringstream out;
        out << "source " << source_width << "x" << source_height << (palette ? " palette" : " truecolor")
            << " alpha " << (alpha == opaque ? "opaque" : alpha == random_alpha ? "random" : "mixed")
            << ", canvas " << canvas_width << "x" << canvas_height << (prefilled ? " prefilled" : "")
            << " blending " << blending << (onto_itself ? ", onto itself" : "") << ", dst (" << dst_x << ","
            << dst_y << ") " << dst_w << "x" << dst_h << ", src (" << src_x << "," << src_y << ") " << src_w << "x"
            << src_h;
        if (source_clip)
            out << ", source clip " << source_clip_box[0] << "," << source_clip_box[1] << "-" << source_clip_box[2]
                << "," << source_clip_box[3];
        if (canvas_clip)
            out << ", canvas clip " << canvas_clip_box[0] << "," << canvas_clip_box[1] << "-" << canvas_clip_box[2]
                << "," << canvas_clip_box[3];
        return out.str();
    }
};

class CaseMaker {
public:
    explicit CaseMaker(std::uint64_t seed_value) : random_(seed_value) {}

    Case next()
    {
        Case c;
        c.source_width = side();
        c.source_height = side();
        c.alpha = static_cast<Case::Alpha>(below(3));
        c.dst_w = copy_side(c.source_width);
        c.dst_h = copy_side(c.source_height);
        // At most a megapixel, which keeps the cases many: a large copy shows nothing that a
        // smaller one of the same shape doesn't.
        while (static_cast<long>(c.dst_w) * c.dst_h > 1L << 20)
            (c.dst_w > c.dst_h ? c.dst_w : c.dst_h) /= 2;
        c.src_w = c.source_width;
        c.src_h = c.source_height;
        c.canvas_width = c.dst_w;
        c.canvas_height = c.dst_h;
        c.pixels_seed = static_cast<std::uint32_t>(random_());
        if (below(100) < 30)
            irregular(c);
        return c;
    }

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Picture sides 1 to 700, the small ones more often, since they are where the edges are.
    int side()
    {
        const int kind = below(10);
        return kind < 5 ? between(1, 16) : kind < 8 ? between(17, 128) : between(129, 700);
    }

    // A copy's side: anything from 1 to 3 times the source's, 1, an exact multiple or
    // divisor, or a prime.
    int copy_side(int source)
    {
        static constexpr int primes[] = {2, 3, 5, 7, 11, 13, 17, 31, 61, 97, 127, 251, 331, 509, 769};
        switch (below(6)) {
        case 0: return 1;
        case 1: return source * between(1, 3);
        case 2: return std::max(1, source / between(1, 7));
        case 3: return primes[below(static_cast<int>(std::size(primes)))];
        default: return between(1, 3 * source);
        }
    }

    // Offsets, partial and overreaching sources, clips, blending, a canvas with something on
    // it, a palette source or the picture drawn onto itself: one or several of them.
    void irregular(Case &c)
    {
        if (below(2)) {
            c.canvas_width = std::max(1, c.dst_w + between(-c.dst_w / 2, 20));
            c.canvas_height = std::max(1, c.dst_h + between(-c.dst_h / 2, 20));
            c.dst_x = between(-10, 20);
            c.dst_y = between(-10, 20);
        }
        if (below(2)) {
            c.src_x = between(-5, c.source_width);
            c.src_y = between(-5, c.source_height);
            c.src_w = between(1, c.source_width + 5);
            c.src_h = between(1, c.source_height + 5);
        }
        c.prefilled = below(2);
        if (below(3) == 0)
            c.blending = between(gdEffectAlphaBlend, gdEffectMultiply);
        if (below(3) == 0) {
            c.canvas_clip = true;
            clip(c.canvas_clip_box, c.canvas_width, c.canvas_height);
        }
        if (below(3) == 0) {
            c.source_clip = true;
            clip(c.source_clip_box, c.source_width, c.source_height);
        }
        c.palette = below(6) == 0;
        if (!c.palette && below(12) == 0) {
            // The same picture as source and canvas: the canvas is the source.
            c.onto_itself = true;
            c.canvas_width = c.source_width;
            c.canvas_height = c.source_height;
        }
    }

    void clip(int box[4], int width, int height)
    {
        box[0] = between(0, width - 1);
        box[1] = between(0, height - 1);
        box[2] = between(box[0], width - 1);
        box[3] = between(box[1], height - 1);
    }

    std::mt19937_64 random_;
};

// The source's pixels, from the case's own seed: colours at random, alpha as the case says
// (mixed: opaque, transparent and random regions side by side).
gdImagePtr make_source(const Case &c)
{
    std::mt19937 random(c.pixels_seed);
    auto byte = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    if (c.palette) {
        gdImagePtr image = gdImageCreate(c.source_width, c.source_height);
        const int colours = 1 + byte(255);
        for (int i = 0; i < colours; ++i)
            gdImageColorAllocateAlpha(image, byte(256), byte(256), byte(256), c.alpha == Case::opaque ? 0 : byte(128));
        if (byte(2))
            gdImageColorTransparent(image, byte(colours));
        for (int y = 0; y < c.source_height; ++y)
            for (int x = 0; x < c.source_width; ++x)
                gdImageSetPixel(image, x, y, byte(colours));
        return image;
    }
    gdImagePtr image = gdImageCreateTrueColor(c.source_width, c.source_height);
    for (int y = 0; y < c.source_height; ++y)
        for (int x = 0; x < c.source_width; ++x) {
            int alpha = 0;
            if (c.alpha == Case::random_alpha)
                alpha = byte(128);
            else if (c.alpha == Case::mixed)
                alpha = (x / 7 + y / 5) % 3 == 0 ? 0 : (x / 7 + y / 5) % 3 == 1 ? gdAlphaTransparent : byte(128);
            image->tpixels[y][x] = gdTrueColorAlpha(byte(256), byte(256), byte(256), alpha);
        }
    return image;
}

gdImagePtr make_canvas(const Case &c, gdImagePtr source)
{
    gdImagePtr canvas = c.onto_itself ? source : gdImageCreateTrueColor(c.canvas_width, c.canvas_height);
    if (c.prefilled && !c.onto_itself) {
        std::mt19937 random(c.pixels_seed ^ 0x5bd1e995u);
        for (int y = 0; y < c.canvas_height; ++y)
            for (int x = 0; x < c.canvas_width; ++x)
                canvas->tpixels[y][x] = static_cast<int>(random() & 0x7fffffffu);
    }
    gdImageAlphaBlending(canvas, c.blending);
    if (c.canvas_clip)
        gdImageSetClip(canvas, c.canvas_clip_box[0], c.canvas_clip_box[1], c.canvas_clip_box[2], c.canvas_clip_box[3]);
    return canvas;
}

// The canvas one resampling function leaves for the case, from a fresh source and canvas (the
// source itself when the case draws onto itself).
template <typename Resample>
Image resampled(const Case &c, Resample resample)
{
    Image source(make_source(c));
    if (c.source_clip)
        gdImageSetClip(source.get(), c.source_clip_box[0], c.source_clip_box[1], c.source_clip_box[2],
                       c.source_clip_box[3]);
    Image canvas(make_canvas(c, source.get()));
    if (c.onto_itself)
        canvas.release();  // the source's own
    gdImagePtr onto = c.onto_itself ? source.get() : canvas.get();
    resample(onto, source.get(), c.dst_x, c.dst_y, c.src_x, c.src_y, c.dst_w, c.dst_h, c.src_w, c.src_h);
    return c.onto_itself ? std::move(source) : std::move(canvas);
}

// The first pixel where the unpatched and the patched function leave different canvases for
// the case, with both values and how many differ; "" if none does.
std::string difference(const Case &c)
{
    const Image unpatched = resampled(c, gdImageCopyResampledUnpatched);
    const Image patched = resampled(c, gdImageCopyResampled);
    const gdImagePtr a = unpatched.get(), b = patched.get();
    long differing = 0;
    std::string first;
    for (int y = 0; y < a->sy; ++y)
        for (int x = 0; x < a->sx; ++x)
            if (a->tpixels[y][x] != b->tpixels[y][x]) {
                if (differing++ == 0) {
                    char text[96];
                    std::snprintf(text, sizeof text, "at (%d,%d) unpatched 0x%08x patched 0x%08x", x, y,
                                  static_cast<unsigned>(a->tpixels[y][x]), static_cast<unsigned>(b->tpixels[y][x]));
                    first = text;
                }
            }
    return differing == 0 ? std::string() : std::to_string(differing) + " pixels differ, the first " + first;
}

class Resample : public testing::TestWithParam<int> {};

TEST_P(Resample, SameCanvasAsDebiansLoop)
{
    check_shard<CaseMaker>(seed, shards, GetParam(), cases_per_shard, difference);
}

INSTANTIATE_TEST_SUITE_P(Shards, Resample, testing::Range(0, shards));

// Sizes at which float rounding makes the loop read one column or row past the source's
// edge (a 5795-wide source at 0.5), where gdImageGetTrueColorPixel gives 0; a single row
// and column; a copy to one pixel; sources much larger than their copy.
TEST(ResampleEdges, SameCanvasAsDebiansLoop)
{
    const struct { int sw, sh, dw, dh; } sizes[] = {
        {5795, 3, 2897, 1}, {3, 5795, 1, 2897}, {1, 700, 3, 233}, {700, 1, 233, 3}, {1, 1, 1, 1},
        {1, 1, 700, 2}, {997, 13, 1, 1}, {4000, 2, 7, 1}, {641, 479, 160, 119}, {6, 6, 4, 4},
    };
    for (const auto &size : sizes)
        for (const Case::Alpha alpha : {Case::opaque, Case::random_alpha, Case::mixed}) {
            Case c;
            c.source_width = c.src_w = size.sw;
            c.source_height = c.src_h = size.sh;
            c.canvas_width = c.dst_w = size.dw;
            c.canvas_height = c.dst_h = size.dh;
            c.alpha = alpha;
            c.pixels_seed = static_cast<std::uint32_t>(seed) + static_cast<std::uint32_t>(size.sw);
            EXPECT_EQ(difference(c), "") << c.describe();
        }
}

} // namespace
