/*
 * Makes kernel random bytes, version 4 UUID text, 64-bit FNV-1a hashes and lower-case hex; NewUUID
 * draws 16 bytes through RandomBytes and formats them with Hex.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace velna::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    // getrandom may fill fewer bytes than asked, so the loop continues from got until all n are
    // written; an EINTR interruption just retries.
    ssize_t k = getrandom(out.data() + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no source of randomness: nothing safe to fall back on
    }
    got += static_cast<size_t>(k);
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become binary 10, the
  // version and variant bits of RFC 4122.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Hex64(uint64_t v) {
  std::string out(16, '0');
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = digits[v & 15];
  return out;
}

}  // namespace velna::base
