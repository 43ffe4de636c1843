#include "bridge/localization.h"

#include <dirent.h>
#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "text_util.h"
#include "toolkit/message_language.h"

// glibc's counter of catalogue changes, which gettext's documentation has programs raise after
// changing LANGUAGE.
extern "C" int _nl_msg_cat_cntr;

namespace velanto::bridge {

namespace {

// Marks the texts that xgettext collects for the translators.
#define N_(text) text

constexpr const char* kDomain = VELANTO_RENDERER_DOMAIN;
// Far above any real catalogue; a bigger file is refused instead of read whole.
constexpr std::uintmax_t kMaxCatalogueBytes = 4 * 1024 * 1024;

const std::string kPinPolicyTexts[kPinPolicyTextCount] = {
    "",
    N_("Tries left: %d"),
    N_("Must be at least %d characters long"),
    N_("Must be less than or equal to %d characters long"),
    N_("Can contain numeric characters"),
    N_("Can contain uppercase characters"),
    N_("Can contain lowercase characters"),
    N_("Can contain space, symbols or punctuation characters"),
    N_("Can contain extended characters"),
    N_("Can contain uppercase or lowercase characters"),
    N_("Can contain all characters (case-sensitive)"),
    N_("Can contain all characters (not case-sensitive)"),
    N_("Must contain one character from each character set"),
    N_("Must contain numeric characters"),
    N_("Must contain uppercase characters"),
    N_("Must contain lowercase characters"),
    N_("Must contain space, symbols or punctuation characters"),
    N_("Must contain extended characters"),
    N_("Must contain uppercase or lowercase characters"),
    N_("Must contain all characters (case-sensitive)"),
    N_("Must contain all characters (not case-sensitive)"),
    N_("Must not repeat a character"),
    N_("Must not have more than %d different characters repeated"),
    N_("Must not repeat a character more than %d time(s)"),
    N_("Must not have adjacent repeated characters"),
    N_("Must not reuse the previous PIN values"),
    N_("Must not reuse the %d previous PIN values"),
    N_("PIN unblock not allowed"),
    N_("Must not have more than %d sequential characters"),
    N_("Must not repeat adjacent characters more than %d time(s)"),
    N_("PIN change not allowed"),
    N_("Must change PIN before first use"),
    N_("Must be %d characters long"),
};

// Whether the policy texts are translated: gettext needs a messages locale other than C, and the
// user's own is often not installed, so C.UTF-8 stands in (the language comes from LANGUAGE).
// LANGUAGE is set to the language the page is shown in; a value this process wrote is told apart
// from the one it found, so that a change of the user's environment is still followed.
std::mutex languageMutex;
std::optional<std::string> ownLanguage;    // what this process last wrote into LANGUAGE
std::optional<std::string> foundLanguage;  // LANGUAGE as it was before that

std::string LanguageVariable() {
    const char* value = std::getenv("LANGUAGE");
    if (value == nullptr) return {};
    if (ownLanguage && *ownLanguage == value) return foundLanguage.value_or("");
    return value;
}

void UseLanguage(const std::string& language) {
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (messages == nullptr || std::strcmp(messages, "C") == 0 ||
        std::strcmp(messages, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    const char* current = std::getenv("LANGUAGE");
    if (current != nullptr && language == current) return;
    if (!ownLanguage || current == nullptr || *ownLanguage != current)
        foundLanguage = current ? std::optional<std::string>(current) : std::nullopt;
    setenv("LANGUAGE", language.c_str(), 1);
    ownLanguage = language;
    // gettext keeps its answers per messages locale; this makes it look again.
    ++_nl_msg_cat_cntr;
}

// The translated text of a policy entry, with "%d" replaced by number where given, cut to a line.
std::u32string PolicyLine(unsigned id, std::optional<long long> number) {
    const std::string format = Localization::getInstance().getLocalizedString(PinPolicyText(id));
    std::string line;
    if (!number) {
        line = format;
    } else {
        // Only "%d" and "%%" are conversions; a translation cannot make the number anything else.
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] == '%' && i + 1 < format.size()) {
                if (format[i + 1] == 'd') {
                    line += std::to_string(*number);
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
    }
    std::u32string text = DecodeUtf8(line);
    // A line holds 500 wide characters with its terminator.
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
    std::lock_guard<std::mutex> lock(languageMutex);
    UseLanguage(ChooseMessageLanguage(LanguageVariable(), EnvironmentLocale()));
    return dgettext(kDomain, key.c_str());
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
    std::lock_guard<std::mutex> lock(languageMutex);
    return ChooseMessageLanguage(LanguageVariable(), EnvironmentLocale());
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
    const std::u32string text = PolicyLine(id, std::nullopt);
    std::size_t i = 0;
    for (; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
    out[i] = L'\0';
}

std::string TranslatePolicyLine(unsigned id) {
    return EncodeUtf8(PolicyLine(id, std::nullopt));
}

std::string TranslatePolicyLine(unsigned id, long long number) {
    return EncodeUtf8(PolicyLine(id, number));
}

}  // namespace velanto::bridge
