// CRC-32C against the published check values, and chaining.
#include "core/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},  // the standard check value
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  // The length comes from size(), not from a terminator, so all 32 zero bytes are summed.
  for (const Case& c : cases) EXPECT_EQ(mqi::Crc32c(0, c.data.data(), c.data.size()), c.crc);
}

TEST(Crc32cTest, ChainsOverPiecesOfAnyLength) {
  std::string text;
  // The cast keeps the low 8 bits (i = 7 gives 259, stored as 3); 37 being odd, all 256 byte
  // values occur before the pattern repeats.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 37);
  uint32_t whole = mqi::Crc32c(0, text.data(), text.size());
  // Cuts 0 and 1000 leave one piece empty, which must pass the running checksum through unchanged.
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    uint32_t first = mqi::Crc32c(0, text.data(), cut);
    EXPECT_EQ(mqi::Crc32c(first, text.data() + cut, text.size() - cut), whole) << cut;
  }
}

}  // namespace
