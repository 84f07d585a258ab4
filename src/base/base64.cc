/*
 * Converts bytes to padded base64 text and back. Encoding emits four alphabet characters per three
 * input bytes and pads the last group with '='. Decoding drops CR and LF, needs a multiple of four
 * characters, and maps each character back through a 256-entry table in which -1 marks characters
 * outside the alphabet.
 */
#include "base/base64.h"

#include <array>

namespace velna::base {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Reverse lookup built at compile time: each alphabet character's byte indexes its 6-bit value,
// and every other byte stays -1 so the decoder can reject it.
constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}();
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. For example, "foob" encodes "foo" as "Zm9v", then the single
  // 'b' gives two characters and "==", so the result is "Zm9vYg==".
  if (size_t rest = data.size() - i) {
    unsigned v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // '=' is accepted only in the third or fourth place of the last quad. Once padding has
      // started, any later alphabet character fails the check below, so "A=B=" is rejected.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = kValues[static_cast<unsigned char>(c)];
      if (d < 0 || pad) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    // Each '=' drops one output byte: "Yg==" (pad 2) yields one byte, and a single '=' yields two.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

}  // namespace velna::base
