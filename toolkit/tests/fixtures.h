/*
 * Finds test data by name and reads it whole; a file that cannot be opened gives an empty vector,
 * not an error.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string FixturePath(const std::string& name) {
    const char* dir = std::getenv("VELANTO_FIXTURES_DIR");
    /* A variable set to an empty text counts as unset. */
    return std::string(dir != nullptr && *dir ? dir : VELANTO_FIXTURES_DIR) + "/" + name;
}

inline std::vector<unsigned char> ReadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}
