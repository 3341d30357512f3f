#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zern {

// 8 to 64 bytes, each printable ASCII other than the blank (0x21..0x7E).
bool is_valid_client_id(std::string_view text);

// 32 lower-case hexadecimal digits of the bytes, in byte order.
std::string client_id_from_bytes(const std::array<uint8_t, 16>& bytes);

// 16 bytes from the system's random source; when there is none, the clock (nanoseconds since
// the epoch, 128 bits, low half XORed with the process id, least significant byte first).
std::array<uint8_t, 16> client_id_bytes();
// The clock fallback of client_id_bytes.
std::array<uint8_t, 16> clock_client_id_bytes(int64_t nanos_since_epoch, uint32_t pid);

// The installation's id from ".client_id" in the data directory (trimmed); a missing,
// unreadable or malformed file gets a new id written in its place (a failed write is dropped).
std::string load_or_create_client_id(const std::filesystem::path& data_dir);

}  // namespace zern
