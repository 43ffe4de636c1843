// Where the extension finds its data, and what the shell's initialization data can change.
#include <gtest/gtest.h>

#include "extension_settings.h"
#include "module_paths.h"

using velanto::webext::modulePathsFromFile;
using velanto::webext::settingsFromUserData;

// The expected folders follow from the module's path alone: the part before
// lib/velanto/web-extensions is the prefix, and share/velanto and share/locale are placed under
// it. So /usr/local/lib/... gives /usr/local/share/.... The last case has "." and ".." in its
// path, and neither may appear in the results.
TEST(ModulePathsTest, DataFoldersSitBesideTheModulesLibFolder) {
    struct Case {
        const char* module;
        const char* data;
        const char* locale;
    };
    const Case cases[] = {
        {"/work/build/stage/lib/velanto/web-extensions/libvelanto-webext.so",
         "/work/build/stage/share/velanto", "/work/build/stage/share/locale"},
        {"/usr/local/lib/velanto/web-extensions/libvelanto-webext.so", "/usr/local/share/velanto",
         "/usr/local/share/locale"},
        {"/opt/v/./lib/velanto/web-extensions/../web-extensions/libvelanto-webext.so",
         "/opt/v/share/velanto", "/opt/v/share/locale"},
    };
    for (const Case& c : cases) {
        auto paths = modulePathsFromFile(c.module);
        // The cases share these lines, so the module path is printed to tell which one failed.
        EXPECT_EQ(paths.dataDir, c.data) << c.module;
        EXPECT_EQ(paths.localeDir, c.locale) << c.module;
    }
}

// Each setting is judged by itself: a number, an empty string or a missing key leaves its default,
// while a valid neighbour still applies. Unknown keys and data that is no dictionary change
// nothing.
TEST(ExtensionSettingsTest, UserDataOverridesOnlyWhatItNamesWithTheRightType) {
    const velanto::webext::ModulePaths defaults{"/p/share/velanto", "/p/share/locale"};
    struct Case {
        const char* variant;  // GVariant text, or null for no user data
        const char* data;
        const char* locale;
        // Rows that leave this out expect an empty module path, as ModulePaths supplies no default
        // for it.
        const char* module = "";
    };
    // The empty dictionary is written with its type, since GVariant cannot infer one from {}
    // alone.
    const Case cases[] = {
        {nullptr, "/p/share/velanto", "/p/share/locale"},
        {"@a{sv} {}", "/p/share/velanto", "/p/share/locale"},
        {"{'data-dir': <'/d'>}", "/d", "/p/share/locale"},
        {"{'data-dir': <'/d'>, 'locale-dir': <'/l'>, 'other': <1>}", "/d", "/l"},
        {"{'data-dir': <42>, 'locale-dir': <''>}", "/p/share/velanto", "/p/share/locale"},
        {"'/not/a/dictionary'", "/p/share/velanto", "/p/share/locale"},
        {"{'module': <'/m/opensc-pkcs11.so'>}", "/p/share/velanto", "/p/share/locale",
         "/m/opensc-pkcs11.so"},
        {"{'module': <7>}", "/p/share/velanto", "/p/share/locale"},
    };
    for (const Case& c : cases) {
        // Stays null for the first row, which tests the call without any user data.
        GVariant* userData = nullptr;
        if (c.variant) {
            g_autoptr(GError) error = nullptr;
            userData = g_variant_parse(nullptr, c.variant, nullptr, nullptr, &error);
            // Stops the test on a mistyped row, which would otherwise pass null and be mistaken
            // for the case without data.
            ASSERT_NE(userData, nullptr) << c.variant << ": " << error->message;
            g_variant_ref_sink(userData);
        }
        auto settings = settingsFromUserData(userData, defaults);
        // A null text must not be streamed into the message, so the row without data is shown as
        // "none".
        EXPECT_EQ(settings.dataDir, c.data) << (c.variant ? c.variant : "none");
        EXPECT_EQ(settings.localeDir, c.locale) << (c.variant ? c.variant : "none");
        EXPECT_EQ(settings.modulePath, c.module) << (c.variant ? c.variant : "none");
        if (userData) g_variant_unref(userData);
    }
}
