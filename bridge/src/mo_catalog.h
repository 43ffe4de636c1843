// A compiled gettext catalogue (.mo) read directly, for a user locale that the C library
// cannot select because it is not installed.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace velanto::bridge {

class MoCatalog {
  public:
    // Reads the file; no value when it is missing or not a well-formed catalogue.
    static std::optional<MoCatalog> Load(const std::string& path);
    // The translation of msgid, or no value.
    const std::string* Find(const std::string& msgid) const;

  private:
    std::unordered_map<std::string, std::string> messages_;
};

}  // namespace velanto::bridge
