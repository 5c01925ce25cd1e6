// The standard CRC-32 (ISO 3309 / ITU-T V.42, as in IEEE 802.3 and zlib):
// polynomial 0x04C11DB7 reflected, initial value and final XOR 0xFFFFFFFF.
// Made as a local object; it owns only its lookup table.
#pragma once

#include <cstddef>
#include <cstdint>

class CCRC32 {
 public:
  CCRC32();
  ~CCRC32() = default;

  // Fills the lookup table; calling it again gives the same table.
  void BuildTable();

  // The low `bits` bits of `value` in reverse order; the other bits are 0.
  [[nodiscard]] static std::uint32_t Reflect(std::uint32_t value, int bits);

  // Runs the bytes through the table into the running value `crc`.
  void Update(std::uint32_t& crc, const void* data, std::size_t length) const;

  // The CRC-32 of the whole block.
  [[nodiscard]] std::uint32_t Compute(const void* data, std::size_t length) const;

  [[nodiscard]] std::uint32_t TableEntry(int index) const { return table_[index & 0xFF]; }

 private:
  std::uint32_t table_[256];
};
