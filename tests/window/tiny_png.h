/*
 * Builds a PNG in memory: rows of pixels are wrapped in zlib stored (uncompressed) blocks with an
 * Adler-32 trailer, then framed as IHDR, IDAT and IEND chunks, each carrying its length and
 * CRC-32.
 */
#pragma once

// PNG files made by the tests (skins, screenshots): RGBA, stored without compression, which
// every reader takes.
#include <cstdint>
#include <functional>
#include <string>

namespace zern::test {

namespace png_detail {

inline uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd values, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  // The CRC covers the chunk type and data but not the length written before them.
  const std::string body = type + data;
  png += body;
  put32(png, crc32(body));
}

}  // namespace png_detail

// `pixel(x, y)` gives 0xRRGGBBAA.
inline std::string make_png(int width, int height, const std::function<uint32_t(int, int)>& pixel) {
  using namespace png_detail;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    // Each row is one zero filter byte and then four big-endian bytes per pixel, so 0xRRGGBBAA
    // lands as R, G, B, A; a 2x2 image gives 2 * (1 + 8) = 18 raw bytes.
    for (int x = 0; x < width; ++x) put32(raw, pixel(x, y));
  }
  // zlib with stored blocks of at most 65535 bytes.
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // The at == 0 test still emits one final, empty block when raw is empty (height 0).
  for (size_t at = 0; at < raw.size() || at == 0;) {
    // 70000 raw bytes make a 65535-byte block and then a final 4465-byte one.
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace zern::test
