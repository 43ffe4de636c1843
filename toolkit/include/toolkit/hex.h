// Decoder of lower-case hexadecimal text.
#pragma once

#include <string>

// Empty for an odd number of digits or any character outside 0-9a-f; the bytes are cut at
// the first NUL.
std::string hex_to_string(const std::string& hex);
