// Card texts on their way to the page.
#pragma once

#include <cstddef>
#include <string>

namespace velanto::bridge {

// The text of a fixed-width field: up to its first NUL or its width, with invalid UTF-8
// (a label cut inside a character, a card that is not UTF-8) replaced by U+FFFD.
std::string FieldText(const char* field, std::size_t width);
std::string FieldText(const unsigned char* field, std::size_t width);

// Overwrites the characters of a string that held a secret.
void WipeString(std::string& secret);

}  // namespace velanto::bridge
