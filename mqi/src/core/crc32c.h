// crc32c.h -- CRC-32C (Castagnoli), the checksum every store keeps with
// the bytes it must never deliver damaged.
#ifndef MQI_SRC_CRC32C_H
#define MQI_SRC_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace mqi {

// Extends the checksum `crc` (0 to start) over `size` bytes at `data`.
// Crc32c(Crc32c(0, a), b) equals the checksum of a followed by b.
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

}  // namespace mqi

#endif  // MQI_SRC_CRC32C_H
