// Texts on their way to the page: the bridge's one UTF-8 codec.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velanto::bridge {

// Code points of UTF-8 text; each byte that does not start a well-formed character (overlong
// forms, surrogates and values above U+10FFFF included) gives one U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(const std::u32string& text);

// The text of a fixed-width field: up to its first NUL or its width, with invalid UTF-8
// (a label cut inside a character, a card that is not UTF-8) replaced by U+FFFD.
std::string FieldText(const char* field, std::size_t width);
std::string FieldText(const unsigned char* field, std::size_t width);
// A name the token or a module gave, from a field the card layer zero-filled past it: up to
// its last byte that is not zero, so that a NUL inside is kept (the page shows it) and never
// cuts the name. Trailing NULs are the padding some modules use instead of blanks.
std::string NameText(const char* field, std::size_t width);

// A page error as one report for standard error: it starts with "Velanto page error:" (added
// when the page's text lacks it), its further lines (the stack) are indented, control
// characters other than tabs become "?", and a text past 64 KiB is cut.
std::string PageErrorLine(std::string_view text);

// Overwrites the characters of a string that held a secret.
void WipeString(std::string& secret);

}  // namespace velanto::bridge
