// A small encoder of pack data for the tests: code lengths from byte
// frequencies (limited in length), the header, the codes and the end code.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Code lengths of the byte values 0 to 255 and of the end code (entry 256);
// 0 marks a byte that does not occur.
constexpr unsigned PACK_END = 256;
using PackLengths = std::array<unsigned, 257>;

// Huffman code lengths for the bytes of data and an end code, no longer than
// limit (at most 25), forming a complete tree with the end code at the longest length.
PackLengths pack_code_lengths(const std::vector<uint8_t>& data, unsigned limit = 24);

// The pack data after the two signature bytes, coded with the given lengths
// (a complete tree with the end code at the longest length), declaring
// declared_length as the restored length.
std::vector<uint8_t> pack_data(const std::vector<uint8_t>& data, const PackLengths& lengths,
                               uint32_t declared_length);
// The same with lengths from the frequencies and the true length.
std::vector<uint8_t> pack_data(const std::vector<uint8_t>& data);
// A whole pack file: the signature 0x1F 0x1E and pack_data.
std::vector<uint8_t> pack_file(const std::vector<uint8_t>& data);
