/*
 * Turns a Token into bytes and back, and moves those bytes to and from disk. Encoding writes JSON
 * with byte strings as hex, puts a 16-byte header before it and a SHA-256 of header and payload
 * after it. Decoding checks size, magic, version, length and digest in that order, so the JSON
 * parser sees only bytes whose digest matched. ReadTokenFile loads a bounded amount and hands it
 * to DecodeToken; WriteTokenFile encodes first, then replaces the target through a temporary file.
 * The parsing helpers throw on bad content, and DecodeToken turns that into false and a text in
 * `error`.
 */
#include "token_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tavrin {

namespace {

constexpr char kMagic[8] = {'T', 'A', 'V', 'R', 'I', 'N', 'T', 'K'};
constexpr uint16_t kVersion = 1;
// Magic at offset 0 (8 bytes), version at 8 (2), a zero field at 10 (2), payload length at 12 (4):
// 16 bytes in all.
constexpr size_t kHeaderSize = 16;
constexpr size_t kDigestSize = 32;
constexpr size_t kMaxPayload = 64u << 20;
// Far above what the module writes; a file asking for more would stall every PIN check.
constexpr uint32_t kMaxIterations = 1000000;

using nlohmann::json;

// Low byte first whatever the host's byte order: v = 0x0102 with n = 2 appends 02 01. Bits of v
// above n bytes are dropped.
void PutLE(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Walks from the last byte down, so the first byte ends lowest: 02 01 gives 0x01, then 0x0102. The
// caller must have n readable bytes at p.
uint64_t GetLE(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool Sha256(const uint8_t* data, size_t len, uint8_t out[kDigestSize]) {
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) == 1 && n == kDigestSize;
}

json HashToJson(const PinHash& h) {
    return json{{"salt", ToHex(h.salt)}, {"hash", ToHex(h.hash)}, {"iterations", h.iterations}};
}

PinHash HashFromJson(const json& j) {
    PinHash h;
    if (!FromHex(j.at("salt").get<std::string>(), h.salt) ||
        !FromHex(j.at("hash").get<std::string>(), h.hash))
        throw std::runtime_error("bad PIN hash");
    h.iterations = j.at("iterations").get<uint32_t>();
    // The upper limit itself passes. Zero iterations or an empty hash is refused here, so a loaded
    // PinHash has both.
    if (h.iterations == 0 || h.iterations > kMaxIterations || h.hash.empty())
        throw std::runtime_error("bad PIN hash");
    return h;
}

json PinToJson(const Pin& pin) {
    json j{{"current", HashToJson(pin.current)},
           {"maxTries", pin.maxTries},
           {"triesLeft", pin.triesLeft},
           {"mustChange", pin.mustChange}};
    // Written only when set; PinFromJson takes a missing key as "no policy".
    if (pin.policy) j["policy"] = ToHex(Bytes(pin.policy->begin(), pin.policy->end()));
    json history = json::array();
    for (const auto& h : pin.history) history.push_back(HashToJson(h));
    j["history"] = history;
    return j;
}

Pin PinFromJson(const json& j) {
    Pin pin;
    pin.current = HashFromJson(j.at("current"));
    pin.maxTries = j.at("maxTries").get<uint32_t>();
    pin.triesLeft = j.at("triesLeft").get<uint32_t>();
    pin.mustChange = j.at("mustChange").get<bool>();
    // triesLeft may be 0, because a locked PIN must stay locked after a reload. With maxTries 3,
    // the values 0 to 3 pass and 4 is refused.
    if (pin.maxTries == 0 || pin.triesLeft > pin.maxTries) throw std::runtime_error("bad tries");
    if (j.contains("policy")) {
        Bytes raw;
        // The size must match PolicyRecord exactly: the copy below has no bound of its own and
        // would run past the array on longer input.
        if (!FromHex(j["policy"].get<std::string>(), raw) || raw.size() != 22)
            throw std::runtime_error("bad policy");
        PolicyRecord rec;
        std::copy(raw.begin(), raw.end(), rec.begin());
        pin.policy = rec;
    }
    for (const auto& h : j.at("history")) pin.history.push_back(HashFromJson(h));
    return pin;
}

}  // namespace

std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Accepts both letter cases, and empty text gives empty bytes. An odd length returns before `out`
// is touched; a bad digit leaves the pairs decoded so far in it, so use `out` only after true.
bool FromHex(const std::string& text, Bytes& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool IsTokenFileName(const std::string& name) {
    return !name.empty() && name[0] != '.';
}

Bytes EncodeToken(const Token& t) {
    json j{{"label", t.label},
           {"serial", t.serial},
           {"model", t.model},
           {"firmware", {t.firmwareMajor, t.firmwareMinor}},
           {"loginRequired", t.loginRequired},
           {"pinpad", t.pinpad},
           {"bio", t.bio},
           {"nextUid", t.nextUid}};
    // Only a blank token carries this key; DecodeToken reads its absence as true.
    if (!t.initialized) j["initialized"] = false;
    if (t.user) j["user"] = PinToJson(*t.user);
    if (t.so) j["so"] = PinToJson(*t.so);
    if (t.sign) j["sign"] = PinToJson(*t.sign);
    json objects = json::array();
    for (const auto& o : t.objects) {
        json attrs = json::array();
        // A number followed by a string makes a two-element JSON array, [type, hex], which keeps
        // the type numeric. DecodeToken reads it back by position.
        for (const auto& [type, value] : o.attributes) attrs.push_back({type, ToHex(value)});
        objects.push_back({{"uid", o.uid}, {"attributes", attrs}});
    }
    j["objects"] = objects;
    // `replace` turns invalid UTF-8 in a label or serial into the replacement character; the
    // default handler would throw here instead.
    std::string payload = j.dump(-1, ' ', false, json::error_handler_t::replace);

    Bytes out(kMagic, kMagic + sizeof kMagic);
    PutLE(out, kVersion, 2);
    PutLE(out, 0, 2);
    PutLE(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t digest[kDigestSize];
    // The digest is taken before it is appended, and covers the header too, so a changed version
    // or length byte also fails the check.
    Sha256(out.data(), out.size(), digest);
    out.insert(out.end(), digest, digest + kDigestSize);
    return out;
}

bool DecodeToken(const Bytes& data, Token& token, std::string& error) {
    // At least 48 bytes, which makes the fixed header offsets below readable.
    if (data.size() < kHeaderSize + kDigestSize) {
        error = "file too short";
        return false;
    }
    if (memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a token file";
        return false;
    }
    uint64_t version = GetLE(data.data() + 8, 2);
    // Comes before length and digest, so a file of another version is reported as such and not as
    // damaged.
    if (version != kVersion) {
        error = "unsupported token file version " + std::to_string(version);
        return false;
    }
    uint64_t length = GetLE(data.data() + 12, 4);
    // The size must fit exactly: a 100-byte payload needs a 148-byte file, and 147 or 149 is
    // refused. The sum is 64-bit and cannot wrap.
    if (length > kMaxPayload || data.size() != kHeaderSize + length + kDigestSize) {
        error = "truncated or oversized token file";
        return false;
    }
    uint8_t digest[kDigestSize];
    if (!Sha256(data.data(), kHeaderSize + length, digest) ||
        memcmp(digest, data.data() + kHeaderSize + length, kDigestSize) != 0) {
        error = "checksum mismatch";
        return false;
    }
    try {
        json j = json::parse(data.begin() + kHeaderSize, data.begin() + kHeaderSize + length);
        // Filled apart from `token`, so a failure halfway leaves the caller's token unchanged.
        Token t;
        t.label = j.at("label").get<std::string>();
        t.serial = j.at("serial").get<std::string>();
        t.model = j.at("model").get<std::string>();
        t.firmwareMajor = j.at("firmware").at(0).get<uint8_t>();
        t.firmwareMinor = j.at("firmware").at(1).get<uint8_t>();
        t.loginRequired = j.at("loginRequired").get<bool>();
        t.pinpad = j.at("pinpad").get<bool>();
        t.bio = j.at("bio").get<bool>();
        t.nextUid = j.at("nextUid").get<uint64_t>();
        t.initialized = j.value("initialized", true);
        if (j.contains("user")) t.user = PinFromJson(j["user"]);
        if (j.contains("so")) t.so = PinFromJson(j["so"]);
        if (j.contains("sign")) t.sign = PinFromJson(j["sign"]);
        for (const auto& o : j.at("objects")) {
            Object obj;
            obj.uid = o.at("uid").get<uint64_t>();
            // nextUid is above the uids already given out: with nextUid 5, only 1 to 4 are valid.
            // A higher one could collide with an object added later.
            if (obj.uid == 0 || obj.uid >= t.nextUid) throw std::runtime_error("bad object uid");
            for (const auto& a : o.at("attributes")) {
                Bytes value;
                if (!FromHex(a.at(1).get<std::string>(), value))
                    throw std::runtime_error("bad attribute value");
                obj.attributes[a.at(0).get<unsigned long>()] = std::move(value);
            }
            t.objects.push_back(std::move(obj));
        }
        token = std::move(t);
    } catch (const std::exception& e) {
        error = std::string("malformed token content: ") + e.what();
        return false;
    }
    return true;
}

bool ReadTokenFile(const std::string& path, Token& token, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    Bytes data;
    struct stat st {};
    // The size is only a hint for reserving memory; the loop below finds the real end and enforces
    // the limit.
    if (fstat(fd, &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kMaxPayload + kHeaderSize + kDigestSize)
        data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Taken before close, which may change errno.
            error = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
        if (data.size() > kMaxPayload + kHeaderSize + kDigestSize) {
            close(fd);
            error = "file too large";
            return false;
        }
    }
    close(fd);
    return DecodeToken(data, token, error);
}

bool WriteTokenFile(const std::string& path, const Token& token, std::string& error) {
    Bytes data = EncodeToken(token);
    std::string dir = ".", base = path;
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" belongs to ".".
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    // The same folder keeps the rename within one file system, which it needs to be atomic. The
    // leading dot makes IsTokenFileName reject the name, and mkostemp fills in the X's in place.
    std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    // For failures while fd is still open. The error number comes in by value because close and
    // unlink may overwrite errno.
    auto fail = [&](int err) {
        error = strerror(err);
        close(fd);
        unlink(tmp.c_str());
        return false;
    };
    fchmod(fd, 0600);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<size_t>(n);
    }
    // Must precede the rename; otherwise a power loss could leave the target's name on content
    // that never reached the disk.
    if (fsync(fd) != 0) return fail(errno);
    // Does not go through `fail`, which would close fd a second time.
    if (close(fd) != 0) {
        error = strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    // Makes the rename itself durable. A failure here is not reported, since the new file is
    // already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace tavrin
