/*
 * Encodes bytes as standard Base64 by sizing the output once and filling it in place, three input
 * bytes to four characters. A one- or two-byte remainder is padded with "=".
 */
#include "common/base64.h"

#include <cstdint>

namespace qorin {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written into place: outputs can be whole archives, so no appending.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* w = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    w[0] = ALPHABET[group >> 18];
    w[1] = ALPHABET[group >> 12 & 0x3F];
    w[2] = ALPHABET[group >> 6 & 0x3F];
    w[3] = ALPHABET[group & 0x3F];
    w += 4;
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte fills only the top 8 bits of the 24-bit group, giving two letters and
    // "=="; two leftover bytes give three letters and one "=".
    const uint32_t group = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    w[0] = ALPHABET[group >> 18];
    w[1] = ALPHABET[group >> 12 & 0x3F];
    w[2] = rest == 2 ? ALPHABET[group >> 6 & 0x3F] : '=';
    w[3] = '=';
  }
  return out;
}

}  // namespace qorin
