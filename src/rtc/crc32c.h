// CRC-32C, the checksum in SCTP's common header. usrsctp computes it byte by
// byte from tables; on processors with SSE 4.2 the crc32 instruction does
// the same several times faster.
#pragma once

#include <cstdint>
#include <span>

namespace quillo::rtc {

// The CRC-32C of data (its check value for "123456789" is 0xe3069283).
std::uint32_t crc32c(std::span<const std::uint8_t> data);
// The same, from tables only (what crc32c uses without the instruction).
std::uint32_t crc32cPortable(std::span<const std::uint8_t> data);
// Fills in the checksum of an SCTP packet (bytes 8 to 11 of its common
// header, least significant byte first), computed with those bytes zero.
// Packets shorter than the header are left alone.
void sealSctpChecksum(std::span<std::uint8_t> packet);

}  // namespace quillo::rtc
