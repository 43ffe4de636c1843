/*
 * Sorts argv into program name, switches and plain arguments, kept in one process-wide object that
 * is empty until InitFromArgv fills it.
 */
#include "command_line.h"

CommandLine& CommandLine::GetGlobalCommandLine() {
    static CommandLine command_line;
    return command_line;
}

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
    program_.clear();
    switches_.clear();
    args_.clear();
    if (argc <= 0 || argv == nullptr) return;
    program_ = argv[0] != nullptr ? argv[0] : "";
    bool only_args = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        // A lone "-" and an empty string are shorter than two characters and so count as
        // arguments.
        if (only_args || arg.size() < 2 || arg[0] != '-') {
            args_.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_args = true;
            continue;
        }
        arg.remove_prefix(arg[1] == '-' ? 2 : 1);
        size_t equals = arg.find('=');
        // Only the first '=' separates: "--module=a=b" gives the name "module" and the value
        // "a=b".
        std::string name(arg.substr(0, equals));
        if (name.empty()) {
            args_.emplace_back(argv[i]);
            continue;
        }
        // A repeated switch keeps its last value. HasSwitch tells an empty value from an absent
        // switch, which GetSwitchValue cannot.
        switches_[name] =
            equals == std::string_view::npos ? "" : std::string(arg.substr(equals + 1));
    }
}

bool CommandLine::HasSwitch(std::string_view name) const {
    return switches_.contains(name);
}

std::string CommandLine::GetSwitchValue(std::string_view name) const {
    auto it = switches_.find(name);
    return it == switches_.end() ? std::string() : it->second;
}
