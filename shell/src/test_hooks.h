// Test-only switches, read from the environment. They exist so that end-to-end tests can
// drive parts of the shell that would otherwise need a person at the screen; nothing in
// normal use sets them.
#pragma once

#include <optional>
#include <string>

namespace test_hooks {

// VELANTO_TEST_CHOOSER_ANSWER: answer the folder chooser without showing it. "cancel"
// cancels; any other value is taken as the chosen folder. Honoured only with --automation.
struct ChooserAnswer {
    bool accepted = false;
    std::string path;
};
std::optional<ChooserAnswer> ChooserAnswerOverride();

// VELANTO_TEST_ALLOW_NAVIGATION: let an automation session navigate the view to other
// documents (load-error and storage tests). Honoured only with --automation.
bool AnyNavigationAllowed();

// VELANTO_TEST_PAGE_TEXT: a file that the shell keeps filled with the text of the page shown
// (read every 300 ms), for tests that watch the window after an automation session is gone
// (the driver ends its session when the page's process dies). Honoured only with --automation.
std::optional<std::string> PageTextFile();

// VELANTO_TEST_DUMPABLE: leave both processes dumpable, so that a test can read their memory
// (gcore) for secrets left behind. Honoured only with --automation.
bool DumpableForTests();

// VELANTO_TEST_HELP_URI: a file that the shell fills with the address the help window shows,
// each time it changes. Honoured only with --automation.
std::optional<std::string> HelpUriFile();

// VELANTO_TEST_PRINT_MENU: print the menu bar as built (titles after translation) to
// standard output and end before any window is created.
bool PrintMenuRequested();

}  // namespace test_hooks
