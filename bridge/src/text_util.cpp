/*
 * Makes raw bytes fit to show as text: decoding replaces malformed UTF-8 with U+FFFD, and encoding
 * writes the result back as well-formed bytes. The field functions differ only in where they take
 * the text to end, then share that round trip. The page-error report makes it too before replacing
 * control characters byte by byte, which cannot split a character because the bytes of a
 * multi-byte one are 0x80 or above. Wiping stands apart and changes its string in place.
 */
#include "text_util.h"

namespace velanto::bridge {

std::u32string DecodeUtf8(std::string_view text) {
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t need = c < 0x80             ? 0
                                 : (c & 0xE0) == 0xC0 ? 1
                                 : (c & 0xF0) == 0xE0 ? 2
                                 : (c & 0xF8) == 0xF0 ? 3
                                                      : 4;
        char32_t cp = need == 0 ? c : need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
        // The first test also keeps need within kMin below; the second keeps a sequence cut off by
        // the end of the text from being read past it.
        bool ok = need < 4 && i + need < text.size();
        for (std::size_t k = 1; ok && k <= need; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            ok = (n & 0xC0) == 0x80;
            cp = (cp << 6) | (n & 0x3F);
        }
        // C0 80 decodes to 0, below kMin[1] = 0x80, so it is overlong. Only one byte is then
        // skipped, and the lone 80 gives a second U+FFFD.
        if (ok && (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += need + 1;
        } else {
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string FieldText(const unsigned char* field, std::size_t width) {
    std::size_t length = 0;
    while (length < width && field[length] != 0) ++length;
    return EncodeUtf8(DecodeUtf8(std::string_view(reinterpret_cast<const char*>(field), length)));
}

std::string FieldText(const char* field, std::size_t width) {
    return FieldText(reinterpret_cast<const unsigned char*>(field), width);
}

// Searches from the end, where FieldText stops at the first NUL: from "A\0B\0\0" this keeps three
// bytes, FieldText one.
std::string NameText(const char* field, std::size_t width) {
    while (width > 0 && field[width - 1] == '\0') --width;
    return EncodeUtf8(DecodeUtf8(std::string_view(field, width)));
}

void WipeString(std::string& secret) {
    // Writes through volatile must be carried out, even though nothing reads the characters again.
    // They come before clear(), which would set the loop's bound to 0.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

std::string PageErrorLine(std::string_view text) {
    // Enough for a message and a deep stack; a runaway text must not flood the terminal.
    constexpr std::size_t kLongest = 64 * 1024;
    constexpr std::string_view kPrefix = "Velanto page error:";
    const bool cut = text.size() > kLongest;
    // Cut inside a character, the rest of it becomes one U+FFFD.
    const std::string whole = EncodeUtf8(DecodeUtf8(text.substr(0, kLongest)));
    std::string line;
    line.reserve(whole.size() + kPrefix.size() + 16);
    if (whole.compare(0, kPrefix.size(), kPrefix) != 0) {
        line += kPrefix;
        line += ' ';
    }
    // Trailing breaks have become "\n" and four blanks by the end of this loop, so the trim after
    // it removes both characters.
    for (char c : whole) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\n    ";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            line += '?';  // no terminal control sequence from page text
        } else {
            line += c;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    if (cut) line += " [cut]";
    return line + "\n";
}

}  // namespace velanto::bridge
