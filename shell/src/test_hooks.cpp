/*
 * Answers the shell's questions about test behaviour from environment variables, reading them
 * afresh at each call. The hooks that change how a running shell behaves first require the
 * --automation switch, so without it their variables have no effect; printing the menu needs the
 * variable alone.
 */
#include "test_hooks.h"

#include <glib.h>

#include <cstring>

#include "command_line.h"

namespace test_hooks {

std::optional<ChooserAnswer> ChooserAnswerOverride() {
    // Only a copy driven by a test may skip asking the user where files go.
    if (!CommandLine::GetGlobalCommandLine().HasSwitch("automation")) return std::nullopt;
    const char* value = g_getenv("VELANTO_TEST_CHOOSER_ANSWER");
    if (value == nullptr) return std::nullopt;
    // The default answer has accepted false, which is how a cancelled chooser looks.
    if (std::strcmp(value, "cancel") == 0) return ChooserAnswer{};
    return ChooserAnswer{true, value};
}

bool AnyNavigationAllowed() {
    if (!CommandLine::GetGlobalCommandLine().HasSwitch("automation")) return false;
    const char* value = g_getenv("VELANTO_TEST_ALLOW_NAVIGATION");
    // Unset, empty and "0" mean off; other text turns the hook on, "false" included.
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::optional<std::string> PageTextFile() {
    if (!CommandLine::GetGlobalCommandLine().HasSwitch("automation")) return std::nullopt;
    const char* value = g_getenv("VELANTO_TEST_PAGE_TEXT");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool DumpableForTests() {
    if (!CommandLine::GetGlobalCommandLine().HasSwitch("automation")) return false;
    const char* value = g_getenv("VELANTO_TEST_DUMPABLE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::optional<std::string> HelpUriFile() {
    if (!CommandLine::GetGlobalCommandLine().HasSwitch("automation")) return std::nullopt;
    const char* value = g_getenv("VELANTO_TEST_HELP_URI");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// No --automation is asked for here, as the program ends after printing.
bool PrintMenuRequested() {
    const char* value = g_getenv("VELANTO_TEST_PRINT_MENU");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace test_hooks
