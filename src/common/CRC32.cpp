// CRC-32 with a byte-wise lookup table, used to derive short check numbers
// from texts (the accession numbers of new worklist entries).
#include "common/CRC32.h"

namespace {
constexpr std::uint32_t kPolynomial = 0x04C11DB7;
}

CCRC32::CCRC32() { BuildTable(); }

void CCRC32::BuildTable() {
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = Reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit)
      value = (value << 1) ^ ((value & 0x80000000u) ? kPolynomial : 0);
    table_[i] = Reflect(value, 32);
  }
}

std::uint32_t CCRC32::Reflect(std::uint32_t value, int bits) {
  std::uint32_t result = 0;
  for (int i = 0; i < bits && i < 32; ++i) {
    result = (result << 1) | (value & 1);
    value >>= 1;
  }
  return result;
}

void CCRC32::Update(std::uint32_t& crc, const void* data, std::size_t length) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table_[(crc ^ bytes[i]) & 0xFF];
}

std::uint32_t CCRC32::Compute(const void* data, std::size_t length) const {
  std::uint32_t crc = 0xFFFFFFFF;
  Update(crc, data, length);
  return ~crc;
}
