#include "bridge/localization.h"

#include <dirent.h>
#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mo_catalog.h"

namespace velanto::bridge {

namespace {

constexpr const char* kDomain = VELANTO_RENDERER_DOMAIN;
// Far above any real catalogue; a bigger file is refused instead of read whole.
constexpr std::uintmax_t kMaxCatalogueBytes = 4 * 1024 * 1024;

const std::string kPinPolicyTexts[kPinPolicyTextCount] = {
    "",
    "PIN maximum try limit is %d",
    "Must be at least %d characters long",
    "Must be less than or equal to %d characters long",
    "Can contain numeric characters",
    "Can contain uppercase characters",
    "Can contain lowercase characters",
    "Can contain space, symbols or punctuation characters",
    "Can contain extended characters",
    "Can contain uppercase or lowercase characters",
    "Can contain all characters (case-sensitive)",
    "Can contain all characters (not case-sensitive)",
    "Must contain one character from each character set",
    "Must contain numeric characters",
    "Must contain uppercase characters",
    "Must contain lowercase characters",
    "Must contain space, symbols or punctuation characters",
    "Must contain extended characters",
    "Must contain uppercase or lowercase characters",
    "Must contain all characters (case-sensitive)",
    "Must contain all characters (not case-sensitive)",
    "Must not repeat a character",
    "Must not have more than %d different characters repeated",
    "Must not repeat a character more than %d time(s)",
    "Must not have adjacent repeated characters",
    "Must not reuse the previous PIN values",
    "Must not reuse the %d previous PIN values",
    "PIN unblock not allowed",
    "Must not have more than %d sequential characters",
    "Must not repeat adjacent characters more than %d time(s)",
    "PIN change not allowed",
    "Must change PIN before first use",
    "Must be %d characters long",
};

bool IsCLocale(const std::string& name) {
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// The catalogues read directly, by path; renderer thread, but cheap to guard.
std::mutex catalogueMutex;
std::map<std::string, std::optional<MoCatalog>> catalogueCache;

const MoCatalog* CatalogueAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(catalogueMutex);
    auto it = catalogueCache.find(path);
    if (it == catalogueCache.end()) it = catalogueCache.emplace(path, MoCatalog::Load(path)).first;
    return it->second ? &*it->second : nullptr;
}

std::u32string DecodeUtf8(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t need = c < 0x80             ? 0
                           : (c & 0xE0) == 0xC0 ? 1
                           : (c & 0xF0) == 0xE0 ? 2
                           : (c & 0xF8) == 0xF0 ? 3
                                                : 4;
        char32_t cp = need == 0 ? c : need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = need < 4 && i + need < text.size();
        for (std::size_t k = 1; ok && k <= need; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (n & 0x3F);
        }
        if (ok && cp <= 0x10FFFF) {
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

// A line holds 500 wide characters with its terminator.
std::u32string CutToLine(std::u32string text) {
    if (text.size() > kPolicyLineSize - 1) text.resize(kPolicyLineSize - 1);
    return text;
}

}  // namespace

Localization& Localization::getInstance() {
    static Localization* instance = new Localization();
    return *instance;
}

void Localization::SetFolders(std::string dataFolder, std::string localeFolder) {
    dataFolder_ = std::move(dataFolder);
    localeFolder_ = std::move(localeFolder);
    if (!localeFolder_.empty()) {
        // Only this domain is bound; the web process's own domains stay as they are.
        bindtextdomain(kDomain, localeFolder_.c_str());
        bind_textdomain_codeset(kDomain, "UTF-8");
    }
}

std::string Localization::getLocalizedString(const std::string& key) const {
    if (key.empty() || localeFolder_.empty()) return key;
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (messages != nullptr && !IsCLocale(messages)) {
        return dgettext(kDomain, key.c_str());
    }
    // The C library runs in the C locale, typically because the user's locale is not
    // installed: look the text up for the locale the environment names.
    const std::string locale = languagePreference();
    const std::string language = locale.substr(0, locale.find('_'));
    for (const std::string& name : {locale, language}) {
        const MoCatalog* catalogue =
            CatalogueAt(localeFolder_ + "/" + name + "/LC_MESSAGES/" + kDomain + ".mo");
        if (catalogue == nullptr) continue;
        if (const std::string* found = catalogue->Find(key)) return *found;
    }
    return key;
}

std::string Localization::getMainBundlePath() const {
    return dataFolder_;
}

std::vector<std::optional<std::string>> Localization::ReadCatalogues() const {
    std::vector<std::optional<std::string>> texts;
    if (dataFolder_.empty()) return texts;
    std::vector<std::string> paths;
    listDirectoryFiles(dataFolder_ + "/locales", "json", paths);
    for (const std::string& path : paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "Error: locale catalogue %s cannot be read\n", path.c_str());
            texts.emplace_back();
            continue;
        }
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxCatalogueBytes) {
            std::fprintf(stderr, "Error: locale catalogue %s is too large\n", path.c_str());
            texts.emplace_back();
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "Error: locale catalogue %s cannot be read\n", path.c_str());
            texts.emplace_back();
            continue;
        }
        text = text.substr(0, text.find('\0'));
        if (text.empty()) {
            texts.emplace_back(std::move(text));
            continue;
        }
        // The page stops loading at the first catalogue it cannot parse; keep such a file
        // out so that the others still load.
        try {
            const auto json = nlohmann::json::parse(text);
            if (!json.is_object() || !json.contains("identifier") ||
                !json["identifier"].is_string() || !json.contains("translations") ||
                !json["translations"].is_object()) {
                std::fprintf(stderr,
                             "Error: locale catalogue %s has no \"identifier\" text and "
                             "\"translations\" object\n",
                             path.c_str());
                texts.emplace_back();
                continue;
            }
        } catch (const nlohmann::json::exception& e) {
            std::fprintf(stderr, "Error: locale catalogue %s is not valid JSON: %s\n", path.c_str(),
                         e.what());
            texts.emplace_back();
            continue;
        }
        texts.emplace_back(std::move(text));
    }
    return texts;
}

std::string languagePreference() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        std::string name = value;
        name = name.substr(0, name.find_first_of(".@"));
        if (IsCLocale(name) || name.empty()) return "en_US";
        return name;
    }
    return "en_US";
}

bool listDirectoryFiles(const std::string& dir, const std::string& ext,
                        std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return true;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() >= ext.size() &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            out.push_back(dir + "/" + name);
        }
    }
    closedir(d);
    return true;
}

void InitLocalization() {
    Localization::getInstance();
}

void DeinitLocalization() {}

const std::string& PinPolicyText(unsigned id) {
    static const std::string empty;
    return id < kPinPolicyTextCount ? kPinPolicyTexts[id] : empty;
}

void Translate(unsigned id, wchar_t* out) {
    const std::u32string text =
        CutToLine(DecodeUtf8(Localization::getInstance().getLocalizedString(PinPolicyText(id))));
    std::size_t i = 0;
    for (; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
    out[i] = L'\0';
}

std::string TranslatePolicyLine(unsigned id) {
    return EncodeUtf8(
        CutToLine(DecodeUtf8(Localization::getInstance().getLocalizedString(PinPolicyText(id)))));
}

std::string TranslatePolicyLine(unsigned id, long long number) {
    const std::string format = Localization::getInstance().getLocalizedString(PinPolicyText(id));
    // Only "%d" and "%%" are conversions; a translation cannot make the number anything else.
    std::string line;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'd') {
                line += std::to_string(number);
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                line += '%';
                ++i;
                continue;
            }
        }
        line += format[i];
    }
    return EncodeUtf8(CutToLine(DecodeUtf8(line)));
}

}  // namespace velanto::bridge
