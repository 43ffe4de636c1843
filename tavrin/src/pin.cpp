#include "pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tavrin/tavrin_ext.h"

namespace tavrin {

namespace {

constexpr uint32_t kIterations = 10000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

enum : uint8_t {
    kDigits = 0x01,
    kUpper = 0x02,
    kLower = 0x04,
    kSymbols = 0x08,
    kExtended = 0x10,
    kAnyLetter = 0x20,
};

Bytes Derive(const uint8_t* pin, size_t len, const Bytes& salt, uint32_t iterations) {
    Bytes out(kHashSize);
    static const char empty = 0;
    if (PKCS5_PBKDF2_HMAC(len ? reinterpret_cast<const char*>(pin) : &empty, static_cast<int>(len),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                          EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

// Code points of a PIN; a byte that does not start valid UTF-8 counts as one character.
std::vector<uint32_t> Characters(const uint8_t* p, size_t len) {
    std::vector<uint32_t> cps;
    size_t i = 0;
    while (i < len) {
        uint8_t b = p[i];
        size_t extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
        uint32_t v = b & (0x3F >> extra);
        bool ok = extra > 0 && i + extra < len;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            v = (v << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            cps.push_back(v);
            i += extra + 1;
        } else {
            cps.push_back(b);
            ++i;
        }
    }
    return cps;
}

uint8_t SetOf(uint32_t c) {
    if (c >= '0' && c <= '9') return kDigits;
    if (c >= 'A' && c <= 'Z') return kUpper;
    if (c >= 'a' && c <= 'z') return kLower;
    if (c >= 0x20 && c <= 0x7E) return kSymbols;
    return kExtended;
}

bool InSets(uint32_t c, uint8_t sets) {
    uint8_t s = SetOf(c);
    return (sets & s) || ((sets & kAnyLetter) && (s == kUpper || s == kLower));
}

bool HasCharOf(const std::vector<uint32_t>& cps, uint8_t set) {
    for (uint32_t c : cps)
        if (InSets(c, set)) return true;
    return false;
}

bool CoversSets(const std::vector<uint32_t>& cps, uint8_t sets) {
    // With letters of either case among the sets, case is not distinguished: any letter
    // stands for the upper- and lower-case sets.
    if (sets & kAnyLetter) sets &= static_cast<uint8_t>(~(kUpper | kLower));
    for (uint8_t bit = 1; bit <= kAnyLetter; bit <<= 1)
        if ((sets & bit) && !HasCharOf(cps, bit)) return false;
    return true;
}

unsigned long CheckRecord(const PolicyRecord& r, const std::vector<uint32_t>& cps) {
    int form = r[0] | (r[1] << 8);
    size_t n = cps.size();
    if (r[3] && n < r[3]) return TAVRIN_POLICY_TOO_SHORT;
    if (r[4] && n > r[4]) return TAVRIN_POLICY_TOO_LONG;
    uint8_t allowed = r[5] & 0x3F, mandatory = r[7] & 0x3F;
    if (allowed)
        for (uint32_t c : cps)
            if (!InSets(c, allowed)) return TAVRIN_POLICY_CHAR_NOT_ALLOWED;
    if (mandatory && !CoversSets(cps, mandatory)) return TAVRIN_POLICY_MANDATORY_SET_MISSING;
    if (r[6] == 0x55 && !CoversSets(cps, allowed | mandatory))
        return TAVRIN_POLICY_ONE_OF_EACH_MISSING;
    if (form != 1) return TAVRIN_POLICY_OK;

    std::map<uint32_t, size_t> counts;
    for (uint32_t c : cps) ++counts[c];
    if (r[8] != 0xFF) {
        size_t repeated = 0;
        for (const auto& [c, k] : counts) repeated += k > 1;
        if (repeated > r[8]) return TAVRIN_POLICY_TOO_MANY_REPEATED;
    }
    // A limit of 0 on occurrences or runs would refuse every PIN; it is read as "once", the
    // way the holder is told it ("not more than 0 times" repeated).
    if (r[9] != 0xFF)
        for (const auto& [c, k] : counts)
            if (k > std::max<size_t>(r[9], 1)) return TAVRIN_POLICY_CHAR_TOO_FREQUENT;

    size_t longestRun = n ? 1 : 0, run = 1;
    for (size_t i = 1; i < n; ++i) {
        run = cps[i] == cps[i - 1] ? run + 1 : 1;
        longestRun = std::max(longestRun, run);
    }
    if (r[10] == 0xAA && longestRun > 1) return TAVRIN_POLICY_ADJACENT_REPEAT;
    if (r[10] == 0x55 && r[14] != 0xFF && longestRun > std::max<size_t>(r[14], 1))
        return TAVRIN_POLICY_ADJACENT_TOO_LONG;

    if (r[13] != 0xFF) {
        // Longest stretch of characters that rise or fall by one, such as 1234 or dcba.
        size_t longest = n ? 1 : 0, len = 1;
        long step = 0;
        for (size_t i = 1; i < n; ++i) {
            long d = static_cast<long>(cps[i]) - static_cast<long>(cps[i - 1]);
            if ((d == 1 || d == -1) && (len == 1 || d == step)) {
                ++len;
            } else if (d == 1 || d == -1) {
                len = 2;
            } else {
                len = 1;
            }
            step = d;
            longest = std::max(longest, len);
        }
        if (longest >= 2 && longest > r[13]) return TAVRIN_POLICY_SEQUENCE_TOO_LONG;
    }
    return TAVRIN_POLICY_OK;
}

}  // namespace

PinHash HashPin(const uint8_t* pin, size_t len) {
    PinHash h;
    h.salt.resize(kSaltSize);
    if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1)
        throw std::runtime_error("no random bytes");
    h.iterations = kIterations;
    h.hash = Derive(pin, len, h.salt, h.iterations);
    return h;
}

bool PinMatches(const PinHash& stored, const uint8_t* pin, size_t len) {
    Bytes h = Derive(pin, len, stored.salt, stored.iterations);
    return h.size() == stored.hash.size() &&
           CRYPTO_memcmp(h.data(), stored.hash.data(), h.size()) == 0;
}

Pin MakePin(const uint8_t* pin, size_t len, uint32_t maxTries, std::optional<PolicyRecord> policy) {
    Pin p;
    p.current = HashPin(pin, len);
    p.maxTries = p.triesLeft = maxTries;
    p.policy = policy;
    p.mustChange = PolicyForm(policy) == 1 && (*policy)[18] == 0x55;
    return p;
}

int PolicyForm(const std::optional<PolicyRecord>& policy) {
    if (!policy) return 0;
    int form = (*policy)[0] | ((*policy)[1] << 8);
    return form == 1 || form == 2 ? form : 0;
}

unsigned long CheckPinComposition(const PolicyRecord& policy, const uint8_t* pin, size_t len) {
    std::optional<PolicyRecord> p = policy;
    if (!PolicyForm(p)) return TAVRIN_POLICY_OK;
    return CheckRecord(policy, Characters(pin, len));
}

unsigned long CheckPinPolicy(const Pin& target, const uint8_t* pin, size_t len, PinChange kind) {
    int form = PolicyForm(target.policy);
    if (!form) return TAVRIN_POLICY_OK;
    const PolicyRecord& r = *target.policy;
    if (form == 1 && kind == PinChange::kChange && r[17] == 0xAA)
        return TAVRIN_POLICY_CHANGE_FORBIDDEN;
    if (form == 1 && kind == PinChange::kUnblock && r[12] == 0xAA)
        return TAVRIN_POLICY_UNBLOCK_FORBIDDEN;
    if (unsigned long reason = CheckRecord(r, Characters(pin, len))) return reason;
    if (form == 1 && r[11] > 0) {
        if (PinMatches(target.current, pin, len)) return TAVRIN_POLICY_IN_HISTORY;
        size_t older = std::min<size_t>(target.history.size(), r[11] - 1u);
        for (size_t i = 0; i < older; ++i)
            if (PinMatches(target.history[i], pin, len)) return TAVRIN_POLICY_IN_HISTORY;
    }
    return TAVRIN_POLICY_OK;
}

void ReplacePin(Pin& target, const uint8_t* pin, size_t len) {
    size_t keep =
        PolicyForm(target.policy) == 1 && (*target.policy)[11] > 0 ? (*target.policy)[11] - 1u : 0;
    if (keep) {
        target.history.insert(target.history.begin(), target.current);
        if (target.history.size() > keep) target.history.resize(keep);
    } else {
        target.history.clear();
    }
    target.current = HashPin(pin, len);
    target.triesLeft = target.maxTries;
}

}  // namespace tavrin
