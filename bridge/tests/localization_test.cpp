#include "bridge/localization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace velanto::bridge {
namespace {

namespace fs = std::filesystem;

// The environment of one locale case; restored afterwards.
class LocaleEnvironment {
  public:
    LocaleEnvironment(const char* lcAll, const char* lcMessages, const char* lang) {
        Set("LC_ALL", lcAll);
        Set("LC_MESSAGES", lcMessages);
        Set("LANG", lang);
    }
    ~LocaleEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class LocalizationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("bridge-l10n-" + std::to_string(getpid()));
        fs::create_directories(folder_ / "locales");
        Localization::getInstance().SetFolders(folder_.string(), VELANTO_TEST_LOCALEDIR);
    }
    void TearDown() override { fs::remove_all(folder_); }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / "locales" / name, std::ios::binary) << text;
    }
    fs::path folder_;
};

TEST_F(LocalizationTest, UserLocaleFromTheEnvironment) {
    struct Case {
        const char *lcAll, *lcMessages, *lang, *expected;
    };
    const Case cases[] = {
        {"fr_CA.UTF-8", nullptr, "es_ES.UTF-8", "fr_CA"},
        {nullptr, nullptr, "es_MX.UTF-8", "es_MX"},
        {"", "de_DE@euro", "fr_FR", "de_DE"},
        {nullptr, nullptr, "C", "en_US"},
        {"POSIX", nullptr, "fr_FR", "en_US"},
        {nullptr, nullptr, "C.UTF-8", "en_US"},
        {nullptr, nullptr, nullptr, "en_US"},
    };
    for (const Case& c : cases) {
        LocaleEnvironment env(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(languagePreference(), c.expected) << (c.lang ? c.lang : "(unset)");
    }
}

TEST_F(LocalizationTest, PolicyTextsFollowTheUserLocale) {
    struct Case {
        const char* lang;
        const char* atLeast;
    };
    const Case cases[] = {
        {"fr_CA.UTF-8", "Doit comporter au moins 8 caractères"},
        {"es_MX.UTF-8", "Debe tener al menos 8 caracteres"},
        {"de_DE.UTF-8", "Muss mindestens 8 Zeichen lang sein"},
        {"it_IT.UTF-8", "Must be at least 8 characters long"},
        {"C", "Must be at least 8 characters long"},
    };
    for (const Case& c : cases) {
        LocaleEnvironment env(nullptr, nullptr, c.lang);
        EXPECT_EQ(TranslatePolicyLine(2, 8), c.atLeast) << c.lang;
        wchar_t out[kPolicyLineSize];
        Translate(40, out);
        EXPECT_EQ(std::wstring(out), L"");
    }
    LocaleEnvironment env(nullptr, nullptr, "fr_FR.UTF-8");
    wchar_t out[kPolicyLineSize];
    Translate(2, out);
    EXPECT_EQ(std::wstring(out), L"Doit comporter au moins %d caractères");
}

TEST_F(LocalizationTest, EveryPolicyTextIsTranslatedKeepingItsNumber) {
    for (const char* lang : {"fr_FR.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8"}) {
        LocaleEnvironment env(nullptr, nullptr, lang);
        for (unsigned id = 1; id < kPinPolicyTextCount; ++id) {
            const std::string english = PinPolicyText(id);
            const std::string line = TranslatePolicyLine(id);
            EXPECT_NE(line, english) << lang << " " << id;
            const bool numbered = english.find("%d") != std::string::npos;
            EXPECT_EQ(line.find("%d") != std::string::npos, numbered) << lang << " " << id;
            if (numbered) {
                EXPECT_NE(TranslatePolicyLine(id, 42).find("42"), std::string::npos);
            }
        }
    }
}

TEST_F(LocalizationTest, CataloguesAreReadWhileBadOnesAreLeftEmpty) {
    Write("en-US.json", R"({"identifier":"en-US","translations":{"YES":"Yes"}})");
    Write("fr-FR.json", std::string(R"({"identifier":"fr-FR","translations":{}})") +
                            std::string("\0trailing", 9));
    Write("notes.txt", "not a catalogue");
    Write("empty.json", "");
    Write("broken.json", R"({"identifier":"es-ES","translations":{)");
    Write("list.json", "[1, 2]");

    std::vector<std::string> paths;
    listDirectoryFiles((folder_ / "locales").string(), "json", paths);
    const auto texts = Localization::getInstance().ReadCatalogues();
    ASSERT_EQ(texts.size(), 5u);
    ASSERT_EQ(paths.size(), 5u);
    std::map<std::string, std::optional<std::string>> byName;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        byName[fs::path(paths[i]).filename().string()] = texts[i];
    }
    EXPECT_EQ(byName["en-US.json"], R"({"identifier":"en-US","translations":{"YES":"Yes"}})");
    EXPECT_EQ(byName["fr-FR.json"], R"({"identifier":"fr-FR","translations":{}})");
    EXPECT_EQ(byName["empty.json"], "");
    EXPECT_EQ(byName["broken.json"], std::nullopt);
    EXPECT_EQ(byName["list.json"], std::nullopt);
}

TEST_F(LocalizationTest, MissingFolderGivesNoCatalogues) {
    fs::remove_all(folder_ / "locales");
    EXPECT_TRUE(Localization::getInstance().ReadCatalogues().empty());
}

}  // namespace
}  // namespace velanto::bridge
