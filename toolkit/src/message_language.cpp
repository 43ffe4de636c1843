/*
 * Picks the language for messages from a colon-separated preference list and a locale name.
 * Codesets and modifiers are stripped before names are compared, and the translated list is
 * consulted by language part alone.
 */
#include "toolkit/message_language.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// English is the texts themselves; the others have catalogues and gettext translations. The
// list is the page's own, ui/languages.json.
#include "message_languages.inc"

std::string WithoutCodeset(const std::string& value) {
    return value.substr(0, value.find_first_of(".@"));
}

bool IsCLocale(const std::string& name) {
    return name.empty() || name == "C" || name == "POSIX";
}

}  // namespace

std::string EnvironmentLocale() {
    // The order is the precedence POSIX gives these variables; an empty one counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return WithoutCodeset(value);
    }
    return {};
}

bool IsTranslatedLanguage(const std::string& name) {
    const std::string language = name.substr(0, name.find('_'));
    for (const char* translated : kTranslated)
        if (language == translated) return true;
    return false;
}

std::string ChooseMessageLanguage(const std::string& languages, const std::string& locale) {
    // The C locale wins over the list, as in gettext.
    if (IsCLocale(WithoutCodeset(locale))) return "en_US";
    std::vector<std::string> entries;
    std::istringstream list(languages);
    for (std::string entry; std::getline(list, entry, ':');) {
        entry = WithoutCodeset(entry);
        if (!IsCLocale(entry)) entries.push_back(entry);
    }
    if (entries.empty()) entries.push_back(WithoutCodeset(locale));
    // The first translated entry wins; with none, the caller still gets the first preference.
    for (const std::string& entry : entries)
        if (IsTranslatedLanguage(entry)) return entry;
    return entries.front();
}
