/*
 * Loads a whole gettext .mo file into memory and copies its pairs of original and translated text
 * into a hash map for lookup. Load settles the byte order from the first word, reads the entry
 * count and two table offsets, then walks both tables in step. An entry that points outside the
 * file rejects all of it, so a caller never holds a half-read catalogue. Find works on the map
 * alone.
 */
#include "mo_catalog.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace velanto::bridge {

namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kSwappedMagic = 0xde120495;
constexpr std::size_t kMaxCatalogue = 16 * 1024 * 1024;

// Reverses the four bytes: 0xde120495 becomes 0x950412de.
std::uint32_t Swap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

std::optional<MoCatalog> MoCatalog::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() < 20 || bytes.size() > kMaxCatalogue) return std::nullopt;

    auto word = [&](std::size_t offset, bool swapped, std::uint32_t& out) {
        // Subtracting after the first test cannot wrap, as offset + 4 could near the top of the
        // range.
        if (offset > bytes.size() || bytes.size() - offset < 4) return false;
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        out = swapped ? Swap(v) : v;
        return true;
    };
    std::uint32_t magic = 0;
    word(0, false, magic);
    if (magic != kMagic && magic != kSwappedMagic) return std::nullopt;
    const bool swapped = magic == kSwappedMagic;
    std::uint32_t count = 0, originals = 0, translations = 0;
    if (!word(8, swapped, count) || !word(12, swapped, originals) ||
        !word(16, swapped, translations)) {
        return std::nullopt;
    }
    auto string = [&](std::uint32_t table, std::uint32_t i, std::string& out) {
        std::uint32_t length = 0, offset = 0;
        // A table row is eight bytes, length then offset: row 3 of a table at 28 starts at 52.
        const std::size_t entry = static_cast<std::size_t>(table) + 8ull * i;
        if (!word(entry, swapped, length) || !word(entry + 4, swapped, offset)) return false;
        if (offset > bytes.size() || bytes.size() - offset < length) return false;
        out.assign(bytes.data() + offset, length);
        return true;
    };
    MoCatalog catalog;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string original, translated;
        if (!string(originals, i, original) || !string(translations, i, translated)) {
            return std::nullopt;
        }
        if (original.empty()) continue;  // the header
        // Plural forms carry their variants after a NUL; the singular is what is looked up.
        original = original.substr(0, original.find('\0'));
        translated = translated.substr(0, translated.find('\0'));
        // An untranslated entry is left out, so Find answers null for it and not an empty text.
        if (!translated.empty())
            catalog.messages_.emplace(std::move(original), std::move(translated));
    }
    return catalog;
}

const std::string* MoCatalog::Find(const std::string& msgid) const {
    auto it = messages_.find(msgid);
    return it == messages_.end() ? nullptr : &it->second;
}

}  // namespace velanto::bridge
