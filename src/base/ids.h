// Identifiers and hashes the system makes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velna::base {

std::string NewUUID();  // version 4, in its usual text form
uint64_t Fnv1a64(std::string_view data);
std::string Hex(std::string_view bytes);  // lower-case
std::string Hex64(uint64_t v);            // 16 lower-case digits, leading zeros kept
std::string RandomBytes(size_t n);        // from the kernel's cryptographic source

}  // namespace velna::base
