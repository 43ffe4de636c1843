// The program's own options, read before the window system is opened, so that --help,
// --version and a mistyped option are answered on any terminal, also one without a display.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct ParsedOptions {
    // Set when the program is to leave at once with this status: 0 after --help or
    // --version, kUsageStatus after a mistake on the command line.
    std::optional<int> exit_status;
    // The accepted options in the "--name" / "--name=value" form that CommandLine reads.
    std::vector<std::string> switches;
};

inline constexpr int kUsageStatus = 2;

// Follows GNU conventions: help and version on `out`, a mistake as one line on `err`
// followed by a hint at --help.
ParsedOptions ParseOptions(int argc, const char* const* argv, std::FILE* out, std::FILE* err);
