// A grayscale JPEG written straight from its quantized coefficients, block by block, with a
// 16-bit quantization table, so that a test can give the decoder's IDCT any coefficient and
// quantization value: ones no encoder makes, over their whole ranges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// 64 values in natural (row by row) order.
using Block = std::array<std::int16_t, 64>;
using QuantTable = std::array<std::uint16_t, 64>;

// The picture of `blocks` (left to right, then top to bottom, `blocks_wide` to a row), every
// block decoding to exactly its coefficients: AC values in [-32767, 32767], DC any int16
// value but one that would need a difference of -32768 from the previous block's, which
// becomes its neighbour one above.
std::string coefficient_jpeg(int blocks_wide, const QuantTable &quant, std::vector<Block> &blocks);
