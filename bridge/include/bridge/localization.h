// The page's locale catalogues, the user's locale and the translated PIN-policy texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velanto::bridge {

class Localization {
  public:
    static Localization& getInstance();

    // dataFolder: the renderer data folder (catalogues in its locales/ subfolder);
    // localeFolder: where <lang>/LC_MESSAGES/velanto-renderer.mo live.
    void SetFolders(std::string dataFolder, std::string localeFolder);

    // Translation of an English text in the "velanto-renderer" domain through gettext, in the
    // language of languagePreference(); the text itself when there is none.
    std::string getLocalizedString(const std::string& key) const;

    // The renderer data folder.
    std::string getMainBundlePath() const;

    // Every catalogue file of locales/ whose name ends in "json", in the file system's order:
    // its text (up to a NUL byte), or no value for a file that cannot be read or is not a
    // JSON object (reported on standard error). An empty file gives the empty text.
    std::vector<std::optional<std::string>> ReadCatalogues() const;

  private:
    Localization() = default;
    std::string dataFolder_;
    std::string localeFolder_;
};

// The language of the page and the policy lines as language_REGION, by the rule the shell also
// applies (ChooseMessageLanguage): LANGUAGE's first translated entry, else the locale of LC_ALL,
// LC_MESSAGES or LANG ("fr_CA.UTF-8" gives "fr_CA"); unset, C or POSIX gives "en_US".
std::string languagePreference();

// Appends dir + "/" + name for each entry of dir whose name ends in ext; always true.
bool listDirectoryFiles(const std::string& dir, const std::string& ext,
                        std::vector<std::string>& out);

void InitLocalization();
void DeinitLocalization();

// Number of PIN-policy texts (ids 0 to kPinPolicyTextCount - 1) and the English text of one;
// an unknown id gives the empty text.
inline constexpr unsigned kPinPolicyTextCount = 33;
const std::string& PinPolicyText(unsigned id);

// The translated text of a policy entry as a wide string into out (500 wide characters:
// a longer text is cut to 499 and the terminator).
inline constexpr std::size_t kPolicyLineSize = 500;
void Translate(unsigned id, wchar_t* out);

// The translated line of a policy entry, UTF-8, with "%d" replaced by number where given.
std::string TranslatePolicyLine(unsigned id);
std::string TranslatePolicyLine(unsigned id, long long number);

}  // namespace velanto::bridge
