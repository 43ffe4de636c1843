// tavrin-token: creates, shows, fills and removes the token files of the tavrin module.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "key_objects.h"
#include "pin.h"
#include "tavrin/tavrin_ext.h"
#include "token_file.h"

namespace tavrin {
namespace {

// The exit status for a UsageError; main prints the usage text along with the message.
constexpr int kBadArguments = 2;
// The exit status for a FileError, and for whatever other std::exception reaches main.
constexpr int kFileError = 1;

const char kUsage[] =
    "usage:\n"
    "  tavrin-token create FILE --label TEXT --user-pin PIN [--so-pin PIN] [--sign-pin PIN]\n"
    "               [--serial TEXT] [--firmware MAJOR.MINOR] [--tries N] [--no-login-required]\n"
    "               [--pinpad] [--bio] [--user-must-change] [--so-must-change]\n"
    "               [--sign-must-change] [--policy user|admin|sign=HEX]... [--force]\n"
    "  tavrin-token create FILE --blank [--serial TEXT] [--firmware MAJOR.MINOR] [--pinpad] "
    "[--force]\n"
    "  tavrin-token show FILE\n"
    "  tavrin-token add FILE [--cert CERT] [--key KEY] [--label TEXT] [--id HEX] [--private]\n"
    "                   [--visible-key]\n"
    "  tavrin-token insert FILE FOLDER|DEST\n"
    "  tavrin-token remove FILE\n"
    "  tavrin-token --help | --version\n";

// Thrown when the command line itself is at fault. It does not derive from std::exception, so main
// needs a handler of its own for it.
struct UsageError {
    std::string message;
};

// Thrown when a token, certificate or key file cannot be read, written or replaced. The message
// names the trouble in full, as main adds only the program's name and no usage text.
struct FileError {
    std::string message;
};

// Holds a PIN and overwrites its bytes when the value is replaced or the object goes away. set()
// tells an option that was not given from one given with an empty value: --user-pin "" counts as
// set and is then refused by the length check in Fill.
class SecretString {
  public:
    SecretString() = default;
    SecretString& operator=(const std::string& v) {
        // The wipe has to come before the assignment, which may release the old buffer or
        // overwrite just the start of it.
        Clear();
        value_ = v;
        set_ = true;
        return *this;
    }
    ~SecretString() { Clear(); }
    bool set() const { return set_; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(value_.data()); }
    size_t size() const { return value_.size(); }

  private:
    // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is
    // about to be released.
    void Clear() { OPENSSL_cleanse(value_.data(), value_.size()); }
    std::string value_;
    bool set_ = false;
};

// Walks "--name value" and "--flag" arguments after the command and its file.
class Options {
  public:
    // Copies the arguments from index first onward. With first equal to argc the list is empty,
    // which Run for "insert" relies on.
    Options(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) args_.push_back(argv[i]);
    }
    // Calls one handler per option, in command line order. The handlers store into variables of
    // Create and Add, so a repeated option leaves its last value, and an error thrown halfway has
    // changed nothing outside the process.
    void Run(const std::map<std::string, std::function<void(const std::string&)>>& withValue,
             const std::map<std::string, std::function<void()>>& flags) {
        for (size_t i = 0; i < args_.size(); ++i) {
            std::string a = args_[i];
            if (auto f = flags.find(a); f != flags.end()) {
                f->second();
                continue;
            }
            auto v = withValue.find(a);
            if (v == withValue.end()) throw UsageError{"unknown option " + a};
            if (i + 1 >= args_.size()) throw UsageError{a + " needs a value"};
            // The next argument is taken as the value whatever it looks like: "--label --force"
            // sets the label "--force" and does not turn the flag on.
            v->second(args_[++i]);
        }
    }
    ~Options() {
        // The list does not know which arguments were PINs, so every copy is wiped.
        for (auto& a : args_) OPENSSL_cleanse(a.data(), a.size());
    }

  private:
    std::vector<std::string> args_;
};

// Reads a decimal number from 0 to max or throws a UsageError that names the option. With max 255,
// "255" is accepted, while "256", "12x" and "" are refused.
unsigned long Number(const std::string& text, const std::string& what, unsigned long max) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    // An empty text leaves end at the terminator just as a good number does, so it needs its own
    // test. So does a leading minus, because strtoul negates in unsigned arithmetic: with a 64-bit
    // long, "-18446744073709551615" would come out as 1.
    if (text.empty() || *end || errno || v > max || text[0] == '-')
        throw UsageError{what + " must be a number up to " + std::to_string(max)};
    return v;
}

// Eight random bytes become 16 hexadecimal digits, which is also the longest serial number that
// --serial accepts.
std::string RandomSerial() {
    uint8_t b[8];
    RAND_bytes(b, sizeof b);
    std::string hex = ToHex(Bytes(b, b + sizeof b));
    for (char& c : hex) c = static_cast<char>(toupper(c));
    return hex;
}

// Turns a failed read into a FileError that starts with the path. Show, add, insert and remove all
// come through here, so each of them stops at a file that ReadTokenFile rejects.
Token Load(const std::string& path) {
    Token t;
    std::string error;
    if (!ReadTokenFile(path, t, error)) throw FileError{path + ": " + error};
    return t;
}

// The counterpart of Load: a failed write becomes a FileError that starts with the path.
void Save(const std::string& path, const Token& t) {
    std::string error;
    if (!WriteTokenFile(path, t, error)) throw FileError{path + ": " + error};
}

// The label and PINs of a token made ready to use.
void Fill(Token& t, const SecretString& userPin, const SecretString& soPin,
          const SecretString& signPin, const std::map<std::string, PolicyRecord>& policies,
          uint32_t tr, bool userMust, bool soMust, bool signMust, bool haveLabel) {
    // The checks here may throw at any point, even after the user PIN is made below, because t is
    // still local to Create and nothing has been written.
    if (!haveLabel) throw UsageError{"create needs --label"};
    if (!userPin.set()) throw UsageError{"create needs --user-pin"};
    // A policy is used only while its PIN is being made, so without that PIN it would be dropped
    // silently. The user policy needs no such test, since --user-pin is required.
    if (policies.count("admin") && !soPin.set()) throw UsageError{"--policy admin= needs --so-pin"};
    if (policies.count("sign") && !signPin.set())
        throw UsageError{"--policy sign= needs --sign-pin"};
    // The size is counted in bytes. An optional PIN that was not given is skipped, but one given
    // as an empty text is refused.
    for (const SecretString* p : {&userPin, &soPin, &signPin})
        if (p->set() && (p->size() < 4 || p->size() > 64))
            throw UsageError{"a PIN has 4 to 64 characters"};
    // Looks up the policy given for one PIN; nullopt tells MakePin that the command line named
    // none.
    auto policyOf = [&](const char* which) -> std::optional<PolicyRecord> {
        if (auto it = policies.find(which); it != policies.end()) return it->second;
        return std::nullopt;
    };
    t.user = MakePin(userPin.data(), userPin.size(), tr, policyOf("user"));
    // Or-ing keeps a mustChange that MakePin may have set already; the option can turn it on but
    // not off.
    t.user->mustChange |= userMust;
    if (soPin.set()) {
        t.so = MakePin(soPin.data(), soPin.size(), tr, policyOf("admin"));
        t.so->mustChange |= soMust;
    } else if (soMust) {
        // The flag would have no PIN to act on, so it is refused rather than ignored.
        throw UsageError{"--so-must-change needs --so-pin"};
    }
    if (signPin.set()) {
        t.sign = MakePin(signPin.data(), signPin.size(), tr, policyOf("sign"));
        t.sign->mustChange |= signMust;
    } else if (signMust) {
        throw UsageError{"--sign-must-change needs --sign-pin"};
    }
}

// Gathers all options first, then checks how they fit together, and writes the file as the last
// step. An error on the way therefore leaves path as it was.
int Create(const std::string& path, Options& opts) {
    Token t;
    SecretString userPin, soPin, signPin;
    unsigned long tries = 3;
    bool userMust = false, soMust = false, signMust = false, force = false, haveLabel = false;
    bool blank = false;
    std::map<std::string, PolicyRecord> policies;
    opts.Run(
        {{"--label",
          [&](const std::string& v) {
              // The label field of PKCS#11's CK_TOKEN_INFO is 32 bytes wide. The limit counts
              // bytes, so an accented letter in UTF-8 uses two of them.
              if (v.size() > 32) throw UsageError{"--label holds at most 32 bytes"};
              t.label = v;
              haveLabel = true;
          }},
         {"--user-pin", [&](const std::string& v) { userPin = v; }},
         {"--so-pin", [&](const std::string& v) { soPin = v; }},
         {"--sign-pin", [&](const std::string& v) { signPin = v; }},
         {"--serial",
          [&](const std::string& v) {
              // The serial number field of CK_TOKEN_INFO has 16 bytes. An empty value is refused
              // because an empty serial means "make a random one" further down.
              if (v.empty() || v.size() > 16) throw UsageError{"--serial holds 1 to 16 bytes"};
              t.serial = v;
          }},
         {"--firmware",
          [&](const std::string& v) {
              // Splits at the first dot: "5.12" gives 5 and 12, while "1.2.3" leaves "2.3" as the
              // minor part, which Number refuses. The limit of 255 makes the casts to one byte
              // exact.
              auto dot = v.find('.');
              if (dot == std::string::npos) throw UsageError{"--firmware needs MAJOR.MINOR"};
              t.firmwareMajor = static_cast<uint8_t>(Number(v.substr(0, dot), "--firmware", 255));
              t.firmwareMinor = static_cast<uint8_t>(Number(v.substr(dot + 1), "--firmware", 255));
          }},
         {"--tries",
          [&](const std::string& v) {
              tries = Number(v, "--tries", 255);
              // Number lets zero through, so it is excluded here.
              if (!tries) throw UsageError{"--tries must be at least 1"};
          }},
         {"--policy",
          [&](const std::string& v) {
              // Without a '=' eq is npos and which becomes the whole text. The test for npos must
              // precede the use of eq + 1, which would wrap to 0 and read the name as digits.
              auto eq = v.find('=');
              std::string which = v.substr(0, eq);
              Bytes raw;
              if (eq == std::string::npos ||
                  (which != "user" && which != "admin" && which != "sign"))
                  throw UsageError{"--policy needs user=HEX, admin=HEX or sign=HEX"};
              // 44 digits decode to 22 bytes. std::copy checks no bounds, so the length has to be
              // settled before the bytes go into rec.
              if (!FromHex(v.substr(eq + 1), raw) || raw.size() != 22)
                  throw UsageError{"--policy needs 44 hexadecimal digits (22 bytes)"};
              PolicyRecord rec;
              std::copy(raw.begin(), raw.end(), rec.begin());
              policies[which] = rec;
          }}},
        {{"--no-login-required", [&] { t.loginRequired = false; }},
         {"--pinpad", [&] { t.pinpad = true; }},
         {"--bio", [&] { t.bio = true; }},
         {"--user-must-change", [&] { userMust = true; }},
         {"--so-must-change", [&] { soMust = true; }},
         {"--sign-must-change", [&] { signMust = true; }},
         {"--force", [&] { force = true; }},
         {"--blank", [&] { blank = true; }}});
    if (blank) {
        // A new card as it comes: no label, no PINs, nothing on it until it is set up.
        if (haveLabel || userPin.set() || soPin.set() || signPin.set() || !policies.empty() ||
            userMust || soMust || signMust)
            throw UsageError{"a blank token has no label, PINs or policies"};
        // Fill is skipped, so the token keeps the empty label and the absent PINs it started with.
        t.initialized = false;
    } else {
        Fill(t, userPin, soPin, signPin, policies, static_cast<uint32_t>(tries), userMust, soMust,
             signMust, haveLabel);
    }
    // Applies to blank and filled tokens alike.
    if (t.serial.empty()) t.serial = RandomSerial();
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link whose target is gone also counts as
    // existing.
    if (!force && lstat(path.c_str(), &st) == 0)
        throw FileError{path + " exists (use --force to replace it)"};
    Save(path, t);
    return 0;
}

// Makes an attribute that is present but has no bytes visible; for an absent one Show prints no
// line at all.
std::string Hex(const Bytes& b) {
    return b.empty() ? "(empty)" : ToHex(b);
}

// Attribute values are raw bytes, and a number among them is a CK_ULONG in the machine's own
// layout. An absent value or one of another length gives the fallback. memcpy is used because the
// byte buffer need not be aligned for a CK_ULONG.
CK_ULONG UlongOf(const Attributes& a, CK_ATTRIBUTE_TYPE t, CK_ULONG fallback) {
    auto it = a.find(t);
    if (it == a.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v;
    memcpy(&v, it->second.data(), sizeof v);
    return v;
}

// True only for a single non-zero byte; an absent attribute or one of another length counts as
// false.
bool BoolOf(const Attributes& a, CK_ATTRIBUTE_TYPE t) {
    auto it = a.find(t);
    return it != a.end() && it->second.size() == 1 && it->second[0];
}

// Gives the bytes as they are, without conversion; an absent attribute looks the same as an empty
// one.
std::string Text(const Attributes& a, CK_ATTRIBUTE_TYPE t) {
    auto it = a.find(t);
    return it == a.end() ? std::string() : std::string(it->second.begin(), it->second.end());
}

void ShowPin(const char* name, const std::optional<Pin>& pin) {
    if (!pin) {
        std::cout << "  " << name << ": none\n";
        return;
    }
    std::cout << "  " << name << ": " << pin->triesLeft << " of " << pin->maxTries << " tries left"
              << (pin->locked() ? ", locked" : "") << (pin->mustChange ? ", must be changed" : "")
              << "\n";
    // The form is read from the first two bytes, low byte first: bytes 01 02 give 1 + 2 * 256 =
    // 513.
    if (pin->policy)
        std::cout << "    policy " << ToHex(Bytes(pin->policy->begin(), pin->policy->end()))
                  << " (form " << ((*pin->policy)[0] | ((*pin->policy)[1] << 8)) << ")\n";
    if (!pin->history.empty()) std::cout << "    " << pin->history.size() << " earlier PINs kept\n";
}

// Prints the state of the token without changing the file. For PINs it shows counters, flags and
// policy, not the PIN values.
int Show(const std::string& path) {
    Token t = Load(path);
    // int() around the firmware parts makes the stream print numbers; a uint8_t would come out as
    // a character.
    std::cout << "Token file: " << path << "\n"
              << "Label: " << t.label << "\n"
              << "Initialized: " << (t.initialized ? "yes" : "no (blank)") << "\n"
              << "Serial number: " << t.serial << "\n"
              << "Model: " << t.model << "\n"
              << "Firmware: " << int(t.firmwareMajor) << "." << int(t.firmwareMinor) << "\n"
              << "Login required: " << (t.loginRequired ? "yes" : "no") << "\n"
              << "PIN pad: " << (t.pinpad ? "yes" : "no") << "\n"
              << "Biometrics: " << (t.bio ? "yes" : "no") << "\n"
              << "PINs:\n";
    ShowPin("user PIN", t.user);
    ShowPin("admin PIN", t.so);
    ShowPin("sign PIN", t.sign);
    std::cout << "Objects: " << t.objects.size() << "\n";
    static const std::map<CK_ULONG, const char*> classes = {{CKO_DATA, "data"},
                                                            {CKO_CERTIFICATE, "certificate"},
                                                            {CKO_PUBLIC_KEY, "public key"},
                                                            {CKO_PRIVATE_KEY, "private key"},
                                                            {CKO_SECRET_KEY, "secret key"}};
    for (const auto& o : t.objects) {
        const Attributes& a = o.attributes;
        // An object without a usable class gets a value that is not in the table, so it is listed
        // simply as "object".
        CK_ULONG cls = UlongOf(a, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
        auto c = classes.find(cls);
        std::cout << "  #" << o.uid << " " << (c == classes.end() ? "object" : c->second)
                  << (BoolOf(a, CKA_PRIVATE) ? " (private)" : "") << "\n"
                  << "    label: " << Text(a, CKA_LABEL) << "\n";
        if (a.count(CKA_ID)) std::cout << "    id: " << Hex(a.at(CKA_ID)) << "\n";
        if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
            CK_ULONG kt = UlongOf(a, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
            std::cout << "    key type: "
                      << (kt == CKK_RSA  ? "RSA"
                          : kt == CKK_EC ? "EC"
                                         : std::to_string(kt));
            // The size comes from the modulus length in whole bytes: 256 bytes show as 2048 bits.
            if (kt == CKK_RSA && a.count(CKA_MODULUS))
                std::cout << ", " << a.at(CKA_MODULUS).size() * 8 << " bits";
            std::cout << "\n";
        }
        if (cls == CKO_CERTIFICATE) {
            if (a.count(CKA_SUBJECT))
                std::cout << "    subject: " << DescribeName(a.at(CKA_SUBJECT)) << "\n";
            if (a.count(CKA_ISSUER))
                std::cout << "    issuer: " << DescribeName(a.at(CKA_ISSUER)) << "\n";
            if (a.count(CKA_VALUE))
                std::cout << "    value: " << a.at(CKA_VALUE).size() << " bytes\n";
        }
    }
    return 0;
}

// Adds a certificate, a key pair or both to an existing token. Everything is built in memory and
// saved once at the end, so either all the new objects reach the file or none do.
int Add(const std::string& path, Options& opts) {
    std::string certPath, keyPath, label;
    bool haveLabel = false, haveId = false, makePrivate = false, visibleKey = false;
    Bytes id;
    opts.Run({{"--cert", [&](const std::string& v) { certPath = v; }},
              {"--key", [&](const std::string& v) { keyPath = v; }},
              {"--label",
               [&](const std::string& v) {
                   label = v;
                   haveLabel = true;
               }},
              {"--id",
               [&](const std::string& v) {
                   std::string digits;
                   // Colons are dropped, so "01:AB:FF" and "01ABFF" give the same three bytes.
                   for (char c : v)
                       if (c != ':') digits.push_back(c);
                   if (!FromHex(digits, id) || id.empty())
                       throw UsageError{"--id needs hexadecimal bytes"};
                   haveId = true;
               }}},
             {{"--private", [&] { makePrivate = true; }},
              {"--visible-key", [&] { visibleKey = true; }}});
    if (certPath.empty() && keyPath.empty()) throw UsageError{"add needs --cert or --key"};
    Token t = Load(path);
    std::string error;
    Attributes cert;
    KeyObjects keys;
    if (!certPath.empty() && !LoadCertificate(certPath, cert, error)) throw FileError{error};
    if (!keyPath.empty() && !LoadKeyPair(keyPath, keys, error)) throw FileError{error};
    // The id is chosen in this order: --id, the key's default, the one derived from the
    // certificate. With both files given the key's id goes on all three objects, which is how
    // PKCS#11 programs pair a certificate with its key. If nothing yields an id it stays empty.
    if (!haveId) {
        if (!keyPath.empty()) {
            id = keys.defaultId;
        } else if (auto derived = CertificateKeyId(cert)) {
            id = *derived;
        }
    }
    // The fallback for a key alone is "Key " and the first four id bytes in hexadecimal; the min
    // keeps the range inside an id shorter than that.
    if (!haveLabel)
        label = certPath.empty()
                    ? "Key " + ToHex(Bytes(id.begin(), id.begin() + std::min<size_t>(4, id.size())))
                    : CertificateLabel(cert);
    Bytes labelBytes(label.begin(), label.end());
    // Takes the attributes by value, so the caller's maps stay unchanged. A failure from
    // CompleteObject throws before Save is reached, so the uid used up here does not get into the
    // file.
    auto add = [&](Attributes a) {
        a[CKA_ID] = id;
        a[CKA_LABEL] = labelBytes;
        Object o;
        o.uid = t.nextUid++;
        o.attributes = std::move(a);
        if (CompleteObject(o.attributes) != CKR_OK)
            throw FileError{"the object from " + (certPath.empty() ? keyPath : certPath) +
                            " is incomplete"};
        t.objects.push_back(std::move(o));
    };
    if (!keyPath.empty()) {
        // With the certificate's subject on both keys, a program can also find the key by the name
        // in the certificate.
        if (!certPath.empty()) {
            keys.privateKey[CKA_SUBJECT] = cert[CKA_SUBJECT];
            keys.publicKey[CKA_SUBJECT] = cert[CKA_SUBJECT];
        }
        // Under PKCS#11 a sensitive, non-extractable key can be used but not read out or wrapped.
        // These lines replace whatever LoadKeyPair put there, so they must come before add copies
        // the map.
        keys.privateKey[CKA_SENSITIVE] = {CK_TRUE};
        keys.privateKey[CKA_EXTRACTABLE] = {CK_FALSE};
        // Some cards show their private keys without a login; such a key cannot be made
        // private or public later.
        if (visibleKey) keys.privateKey[CKA_PRIVATE] = {CK_FALSE};
        add(keys.privateKey);
        add(keys.publicKey);
    }
    if (!certPath.empty()) {
        // --private acts on the certificate alone; whether the private key shows without a login
        // is up to --visible-key.
        if (makePrivate) cert[CKA_PRIVATE] = {CK_TRUE};
        add(cert);
    }
    Save(path, t);
    for (auto& [type, v] : keys.privateKey) OPENSSL_cleanse(v.data(), v.size());
    return 0;
}

// Picks the command and returns the exit status of success; failures leave as exceptions, which
// main turns into messages and statuses.
int Run(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "Creates, fills, shows and removes the token files of the stand-in PKCS#11\n"
                     "module libtavrin.so. Each file in the module's token folder is a token in\n"
                     "a reader.\n\n"
                  << kUsage
                  << "\nThe token folder is $TAVRIN_TOKEN_DIR, else ~/.local/share/tavrin/tokens.\n"
                     "The manual page tavrin-token(1) tells more.\n";
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "tavrin-token " << TAVRIN_VERSION << "\n";
        return 0;
    }
    if (argc < 3) throw UsageError{"a command and a token file are needed"};
    std::string command = argv[1], file = argv[2];
    // "insert" takes a second plain argument, which Options would reject as an unknown option. It
    // therefore gets an empty list and checks argc itself.
    Options opts(argc, argv, command == "insert" ? argc : 3);
    if (command == "create") return Create(file, opts);
    if (command == "add") return Add(file, opts);
    // With no options defined, anything after the file name is refused here, before show or remove
    // touches the file.
    opts.Run({}, {});
    if (command == "show") return Show(file);
    if (command == "insert") {
        // Copies a prepared token into the folder in one step, as a card put into a reader.
        if (argc != 4) throw UsageError{"insert needs a token file and a destination"};
        std::string dest = argv[3];
        struct stat st {};
        // For a folder the file's own name is appended: "cards/a.tok" inserted into "reader"
        // becomes "reader/a.tok". Any other destination is taken as the full path.
        if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto slash = file.rfind('/');
            dest += "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
        }
        // Unlike create, insert has no --force: a token that is already there has to be removed
        // first.
        if (lstat(dest.c_str(), &st) == 0) throw FileError{dest + " exists"};
        Save(dest, Load(file));
        return 0;
    }
    if (command == "remove") {
        // The result is not needed; a file that does not read as a token throws here, before
        // unlink.
        Load(file);  // only token files
        if (unlink(file.c_str()) != 0) throw FileError{file + ": " + strerror(errno)};
        return 0;
    }
    throw UsageError{"unknown command " + command};
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
    try {
        return tavrin::Run(argc, argv);
    } catch (const tavrin::UsageError& e) {
        std::cerr << "tavrin-token: " << e.message << "\n" << tavrin::kUsage;
        return tavrin::kBadArguments;
    } catch (const tavrin::FileError& e) {
        std::cerr << "tavrin-token: " << e.message << "\n";
        // The first two types are unrelated to std::exception, so the last handler is left with
        // errors from the libraries, such as a failed allocation.
        return tavrin::kFileError;
    } catch (const std::exception& e) {
        std::cerr << "tavrin-token: " << e.what() << "\n";
        return tavrin::kFileError;
    }
}
