// The process's switches, parsed once from argv and read wherever a switch matters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

class CommandLine {
  public:
    static CommandLine& GetGlobalCommandLine();

    // Accepts "--name", "--name=value" and "-name"; everything after "--" is an argument.
    void InitFromArgv(int argc, const char* const* argv);
    bool HasSwitch(std::string_view name) const;
    std::string GetSwitchValue(std::string_view name) const;
    const std::vector<std::string>& GetArgs() const { return args_; }
    const std::string& GetProgram() const { return program_; }

  private:
    std::string program_;
    std::map<std::string, std::string, std::less<>> switches_;
    std::vector<std::string> args_;
};
