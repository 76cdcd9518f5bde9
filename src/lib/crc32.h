// CRC-32 of the member trailers (reflected polynomial 0xEDB88320): the running
// value of a byte sequence and the value of two sequences joined.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ploda {

// The CRC of the bytes that came before (0 for none) followed by these bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count);

// The table method, always available; crc32_update uses it where no faster
// kernel applies.
uint32_t crc32_update_table(uint32_t crc, const uint8_t* bytes, size_t count);

}  // namespace ploda
