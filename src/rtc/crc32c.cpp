/*
 * Computes CRC-32C either with the SSE 4.2 crc32 instruction, chosen at run time on x86-64, or
 * with a 256-entry table built at compile time. Both paths start from all ones and invert the
 * result, so they give the same value. sealSctpChecksum zeroes the checksum field, sums the whole
 * packet and stores the sum low byte first.
 */
#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quillo::rtc {
namespace {

// The reflected polynomial 0x1edc6f41.
constexpr std::uint32_t kPolynomial = 0x82f63b78u;

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Each entry is its index passed through eight reflected division steps, so one lookup later
    // advances the CRC by a whole byte.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kTable = makeTable();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(const std::uint8_t* p, std::size_t n) {
  std::uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment requirement on p.
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
  return ~c;
}

bool haveInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

std::uint32_t crc32cPortable(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t b : data) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

std::uint32_t crc32c(std::span<const std::uint8_t> data) {
#if defined(__x86_64__)
  if (haveInstruction()) return crc32cInstruction(data.data(), data.size());
#endif
  return crc32cPortable(data);
}

void sealSctpChecksum(std::span<std::uint8_t> packet) {
  constexpr std::size_t kField = 8, kHeader = 12;
  if (packet.size() < kHeader) return;
  std::memset(packet.data() + kField, 0, 4);
  std::uint32_t sum = crc32c(packet);
  for (int i = 0; i < 4; ++i) packet[kField + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

}  // namespace quillo::rtc
