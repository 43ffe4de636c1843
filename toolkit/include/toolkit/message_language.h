// The one rule by which both programs choose the language of their texts.
#pragma once

#include <string>

// The user's locale as language_REGION from the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty, without codeset or modifier ("fr_CA.UTF-8@euro" gives "fr_CA"); empty
// when none is set.
std::string EnvironmentLocale();

// gettext's order: with no locale, or the C or POSIX locale, English ("en_US"); otherwise the
// entries of the colon-separated list `languages` (the value of LANGUAGE), or the locale when
// the list is empty. Of these the first in a language the program is translated into wins, so
// that gettext, which tries them in the same order, lands on the same one; when none is, the
// first (whose texts are then English everywhere).
std::string ChooseMessageLanguage(const std::string& languages, const std::string& locale);

// Whether the program's texts exist in the language of a name such as "de_AT" or "fr".
bool IsTranslatedLanguage(const std::string& name);
