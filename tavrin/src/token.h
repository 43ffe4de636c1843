// In-memory form of one token file: its description, PINs and objects.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

using Bytes = std::vector<uint8_t>;
using PolicyRecord = std::array<uint8_t, 22>;

struct PinHash {
    Bytes salt;
    Bytes hash;
    uint32_t iterations = 0;
};

struct Pin {
    PinHash current;
    uint32_t maxTries = 3;
    uint32_t triesLeft = 3;
    bool mustChange = false;
    std::optional<PolicyRecord> policy;
    // Earlier PINs, most recent first, kept only as far as the policy's history rule reaches.
    std::vector<PinHash> history;

    bool locked() const { return triesLeft == 0; }
};

struct Object {
    uint64_t uid = 0;  // stable within the file; the module maps it to a handle
    std::map<unsigned long, Bytes> attributes;
};

struct Token {
    std::string label;
    std::string serial;
    std::string model = "Tavrin token";
    uint8_t firmwareMajor = 1;
    uint8_t firmwareMinor = 0;
    bool loginRequired = true;
    bool pinpad = false;
    bool bio = false;
    bool initialized = true;  // false: a blank token, without PINs, that C_InitToken sets up
    std::optional<Pin> user;  // absent: the user PIN is not initialised
    std::optional<Pin> so;
    std::optional<Pin> sign;
    uint64_t nextUid = 1;
    std::vector<Object> objects;

    std::array<uint8_t, 12> pinCapabilities() const;
};

}  // namespace tavrin
