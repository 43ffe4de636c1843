// Lists tokens of N certificates (16, 100 and 500 unless told), each with its key
// pair and a two-entry certification path, on the stand-in module behind a
// counting module, and times one listing beside pkcs11-tool --list-objects on the
// same token: module calls per listed item, and the wall time against the time
// the calls cost at the card's delay.
//
// bench_cert_listing TAVRIN_TOOL TAVRIN_MODULE COUNTING_MODULE [DELAY_MS [N...]]
//
// With BENCH_KEEP_DIR set, each token is kept there as certs-N.token (for the
// page benchmark).
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cardlayer/zemlor.h"

// Measures how much a certificate listing costs the card layer in module calls and in time. For
// each size, main runs one benchmark round. The round has seedToken fill a new token through the
// external tool and points the environment at it. It then lists the token in this process through
// zemlor_GetCertificatesAttribute and once more through a pkcs11-tool child. The environment is
// the shared state: the card layer here and the children started by run both get their settings
// from it, so it must be set before either starts. A round passes on the correctness of the
// listing, not on its speed.
extern char** environ;

namespace {

constexpr const char* kUserPin = "1234";
// With 16 certificates, up to 40 module calls meet this goal. Missing either goal only prints "NOT
// met"; it changes neither benchmark's answer nor the exit code.
constexpr double kCallsPerItemGoal = 2.5;
constexpr double kWallGoal = 1.2;

// Starts a program, waits for it and answers its exit code, or -1 when it could not be started or
// was ended by a signal. The argument pointers borrow from argv, which outlives the child's start.
int run(const std::vector<std::string>& argv, bool quiet) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    // The p variant searches PATH, which lets the bare name "pkcs11-tool" work. Passing environ
    // hands the child whatever benchmark has set with setenv. Failure comes back as the return
    // value, and pid is then not usable.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writePem(const std::string& path, EVP_PKEY* key) {
    FILE* out = std::fopen(path.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, so nothing prompts for a
    // password when it is read back.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

void writeDer(const std::string& path, X509* certificate) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    int length = i2d_X509(certificate, &der);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool is started on it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
}

X509* makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuerKey, int serial) {
    X509* x = X509_new();
    // X.509 versions count from zero: 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Velanto Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate names itself as issuer and, below, signs with its own key;
    // that is how the CA is made. The subject must be complete by now, because the name is copied.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, key);
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

// A CA and N - 1 end entities it issued, every one with its key pair; one in
// eight RSA (slow to make), the others EC.
bool seedToken(const std::string& tool, const std::string& folder, const std::string& token,
               int certificates) {
    if (run({tool, "create", token, "--label", "Bench", "--user-pin", kUserPin}, true) != 0)
        return false;
    EVP_PKEY* caKey = EVP_RSA_gen(2048);
    X509* ca = makeCertificate("Bench CA", caKey, nullptr, nullptr, 1);
    for (int i = 0; i < certificates; ++i) {
        // Item 0 is the CA with its RSA key. After it, multiples of 8 get RSA and the rest EC: of
        // 16 items, 0 and 8 are RSA and 14 are EC.
        EVP_PKEY* key = i == 0 ? caKey : (i % 8 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
        // Serials run from 1 without repeats: the CA has 1 and item i has i + 1.
        X509* certificate =
            i == 0 ? ca : makeCertificate("Bench User " + std::to_string(i), key, ca, caKey, i + 1);
        std::string base = folder + "/item" + std::to_string(i);
        writePem(base + ".key", key);
        writeDer(base + ".der", certificate);
        if (run({tool, "add", token, "--cert", base + ".der", "--key", base + ".key"}, true) != 0)
            return false;
        // The CA and its key stay alive through the loop, since each later certificate takes its
        // issuer name and signature from them; they are freed after it.
        if (i != 0) {
            X509_free(certificate);
            EVP_PKEY_free(key);
        }
    }
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return true;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// One listing of a fresh token of `certificates` items, then pkcs11-tool on it.
bool benchmark(const std::string& tool, const std::string& tavrin, const std::string& counting,
               const std::string& delay, int certificates) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/bench-cert-listing-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string tokens = folder + "/tokens";
    std::filesystem::create_directory(tokens);
    auto seedStart = std::chrono::steady_clock::now();
    if (!seedToken(tool, folder, tokens + "/bench", certificates)) {
        std::fprintf(stderr, "cannot seed the token with %s\n", tool.c_str());
        return false;
    }
    std::printf("token of %d certificates with key pairs made in %.1f s\n", certificates,
                millisecondsSince(seedStart) / 1000);
    const std::string config = folder + "/libconf";
    std::ofstream(config) << "module: " << counting << "\n";
    setenv("BN_LIBCONF", config.c_str(), 1);
    setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
    setenv("TAVRIN_DELAY_MS", delay.c_str(), 1);
    setenv("CERT_PROXY_TARGET", tavrin.c_str(), 1);
    // An earlier round leaves this variable set for its pkcs11-tool run, so it is cleared before
    // the module is used in this process.
    unsetenv("CERT_PROXY_COUNT_FILE");

    // Opening the same library file twice in one process yields one loaded copy, so the functions
    // found here can read the counter of the module the card layer is configured to use.
    void* proxy = dlopen(counting.c_str(), RTLD_NOW);
    auto calls =
        proxy ? reinterpret_cast<unsigned long (*)()>(dlsym(proxy, "cert_proxy_calls")) : nullptr;
    auto reset = proxy ? reinterpret_cast<void (*)()>(dlsym(proxy, "cert_proxy_reset")) : nullptr;
    if (!calls || !reset) {
        std::fprintf(stderr, "cannot open the counting module %s\n", counting.c_str());
        return false;
    }
    if (zemlor_init() != CKR_OK) {
        std::fprintf(stderr, "the card layer cannot load the module\n");
        return false;
    }
    int32_t slots = 0;
    SlotEntry entry{};
    // The first call asks only for the number of readers. The second has room for a single entry,
    // so it is made only once that number is known to be 1.
    if (zemlor_getReaderList(&slots, nullptr) != CKR_OK || slots != 1 ||
        zemlor_getReaderList(&slots, &entry) != CKR_OK) {
        std::fprintf(stderr, "no token\n");
        zemlor_fini();
        return false;
    }

    std::vector<CertificateRecord> records(certificates + 16);
    for (CertificateRecord& r : records) {
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.publicKey, "0");
        // Zero would count as a key type in the tally below, so -1 marks a record whose type the
        // listing did not fill in.
        r.PublickeyType = -1;
    }
    // Goes in as the room available, 32 records for 16 certificates, and is read afterwards as the
    // number listed. The 16 spare records let a listing that returns too many show up as a wrong
    // count.
    CK_ULONG count = records.size();
    // Drops the calls made by initialisation and the reader list. The counter is read again before
    // zemlor_fini, so that only the listing is counted.
    reset();
    auto start = std::chrono::steady_clock::now();
    CK_RV rv = zemlor_GetCertificatesAttribute(entry.slotID, records.data(), &count);
    const double listingMs = millisecondsSince(start);
    const unsigned long listingCalls = calls();
    zemlor_fini();

    int paths = 0, keys = 0;
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(count, records.size()); ++i) {
        paths += records[i].certificationPathLength;
        keys += records[i].PublickeyType >= 0;
    }
    const double callsMs = listingCalls * std::stod(delay);
    const double perItem = count ? static_cast<double>(listingCalls) / count : 0;
    // At a 5 ms delay, 40 calls account for 200 ms; a listing that took 220 ms gives 1.10 and
    // meets the goal. A delay of 0 gives 0 instead of a division by zero.
    const double wallRatio = callsMs > 0 ? listingMs / callsMs : 0;
    std::printf("card layer listing of %d: answer %lu, %lu records, %d keys, %d path entries\n",
                certificates, rv, count, keys, paths);
    std::printf(
        "card layer listing of %d: %lu module calls, %.2f per item (goal <= %.1f: %s); "
        "%.1f ms, %.2f x calls x %s ms = %.1f ms (goal <= %.1f: %s)\n",
        certificates, listingCalls, perItem, kCallsPerItemGoal,
        perItem <= kCallsPerItemGoal ? "met" : "NOT met", listingMs, wallRatio, delay.c_str(),
        callsMs, kWallGoal, wallRatio <= kWallGoal ? "met" : "NOT met");

    const std::string countFile = folder + "/pkcs11-tool.calls";
    // The tool runs in its own process, where the counter here cannot see its calls, so its total
    // comes back through this file. A file that is absent or holds no number reads as 0 calls.
    setenv("CERT_PROXY_COUNT_FILE", countFile.c_str(), 1);
    start = std::chrono::steady_clock::now();
    int status =
        run({"pkcs11-tool", "--module", counting, "--login", "--pin", kUserPin, "--list-objects"},
            true);
    const double toolMs = millisecondsSince(start);
    unsigned long toolCalls = 0;
    if (FILE* in = std::fopen(countFile.c_str(), "r")) {
        if (std::fscanf(in, "%lu", &toolCalls) != 1) toolCalls = 0;
        std::fclose(in);
    }
    std::printf(
        "pkcs11-tool --list-objects on %d: exit %d, %lu module calls, %.1f ms (whole "
        "program); the card layer's listing takes %.2f of its time\n",
        certificates, status, toolCalls, toolMs, toolMs > 0 ? listingMs / toolMs : 0);
    dlclose(proxy);

    if (const char* keep = std::getenv("BENCH_KEEP_DIR")) {
        // The copy has to come before the folder is removed. Overwriting lets a repeated run
        // replace the token it kept earlier; otherwise copy_file would throw.
        std::filesystem::create_directories(keep);
        std::filesystem::copy_file(
            tokens + "/bench",
            std::string(keep) + "/certs-" + std::to_string(certificates) + ".token",
            std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(folder);
    // The CA's path has one entry and each other certificate's has two, itself and the CA: 16
    // certificates give 1 + 15 * 2 = 31, which is 2 * 16 - 1.
    return rv == CKR_OK && count == static_cast<CK_ULONG>(certificates) &&
           paths == 2 * certificates - 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s TAVRIN_TOOL TAVRIN_MODULE COUNTING_MODULE [DELAY_MS [N...]]\n",
                     argv[0]);
        return 2;
    }
    const std::string tool = argv[1], tavrin = argv[2], counting = argv[3];
    const std::string delay = argc > 4 ? argv[4] : "5";
    std::vector<int> sizes;
    for (int i = 5; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {16, 100, 500};
    bool ok = true;
    for (int size : sizes) {
        // atoi reads text that is not a number as 0, so such an argument ends here too, with the
        // same exit code as wrong usage.
        if (size < 1) {
            std::fprintf(stderr, "a token needs at least one certificate\n");
            return 2;
        }
        // benchmark stands left of && so that the remaining sizes still run after one has failed.
        ok = benchmark(tool, tavrin, counting, delay, size) && ok;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
