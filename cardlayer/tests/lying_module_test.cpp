// The layer against a module that lies on purpose (lying_module.cpp over the
// stand-in and SoftHSM2): every answer comes back, as an error where the module
// lied, and the memory stays flat.
#include <chrono>
#include <cstring>
#include <fstream>

#include "cardlayer/zemlor_certs.h"
#include "layer_test_support.h"

using namespace cardtest;

namespace {

constexpr const char* kUserPin = "1234";
constexpr const char* kSoPin = "12345678";
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kStandIn = std::string(CARDLAYER_STAGE_LIBDIR) + "/Brennet/libtavrin.so";

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The feature test sits
// in its own nested #if because a preprocessor without __has_feature could not parse it beside the
// defined() check.
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The second number in statm is the resident set in pages, scaled here by the page size: with
// 4096-byte pages, 2560 pages give 10240 kB. A file that cannot be read leaves the count at 0.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Each test gets its own folder holding one fresh token. What a test wants from the module goes
// through environment variables, so start() and useSoftHsm() have to set them before zemlor_init
// loads anything.
class LyingModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tokens = dir.file("tokens");
        std::filesystem::create_directories(tokens);
        setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
        createToken();
    }
    void TearDown() override {
        // Some tests have already unloaded the module, and for them this call finds nothing to do.
        // It matters when an ASSERT leaves a test early: TearDown still runs, and the next test
        // must not inherit a loaded module or these process-wide variables.
        zemlor_fini();
        for (const char* name :
             {"BN_LIBCONF", "TAVRIN_TOKEN_DIR", "SOFTHSM2_CONF", "LYING_TARGET", "LYING_LIES"})
            unsetenv(name);
    }

    // A fatal failure here during SetUp keeps the test body from running. Called from a body, it
    // ends just this helper.
    void createToken() {
        ASSERT_EQ(runTool({CARDLAYER_TAVRIN_TOKEN, "create", tokens + "/a.token", "--label",
                           "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin, "--force"}),
                  0);
    }
    void useSoftHsm() {
        if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
        std::filesystem::create_directories(dir.file("softhsm"));
        std::ofstream(dir.file("softhsm2.conf"))
            << "directories.tokendir = " << dir.file("softhsm") << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        // Set before the tool runs, because the child process inherits it. The token is then
        // initialised in the test's own folder, and the library loaded later in this process reads
        // the same configuration.
        setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        ASSERT_EQ(runTool({"softhsm2-util", "--init-token", "--free", "--label", "Lying", "--pin",
                           kUserPin, "--so-pin", kSoPin}),
                  0);
    }
    // The configuration names the lying module, while LYING_TARGET names the real one behind it.
    // Both variables must be in place before zemlor_init.
    void start(const std::string& lies, const std::string& target) {
        setenv("LYING_TARGET", target.c_str(), 1);
        setenv("LYING_LIES", lies.c_str(), 1);
        useConfig(dir.file("libconf"), std::string("module: ") + CARDLAYER_LYING_MODULE + "\n");
        ASSERT_EQ(zemlor_init(), CKR_OK) << lies;
    }
    CK_SLOT_ID firstSlot() {
        std::vector<SlotEntry> entries(16);
        int32_t count = 0;
        EXPECT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
        EXPECT_GT(count, 0);
        return count > 0 ? entries[0].slotID : 0;
    }

    TempFolder dir;
    std::string tokens;
};

TEST_F(LyingModuleTest, SearchesWithoutEndAreErrorsAndKeepNothing) {
    for (const char* lie : {"endless-search", "looping-search"}) {
        SCOPED_TRACE(lie);
        start(lie, kStandIn);
        const CK_SLOT_ID slot = firstSlot();
        // Taken after the module is loaded and has listed its slots once, so that their cost is
        // not charged to the searches.
        const long before = residentKb();
        for (int round = 0; round < 5; ++round) {
            CK_ULONG count = 7;
            EXPECT_EQ(zemlor_GetNumOfCertificates(slot, &count), CKR_GENERAL_ERROR);
            std::vector<CertificateRecord> records(16);
            count = records.size();
            EXPECT_EQ(zemlor_GetCertificatesAttribute(slot, records.data(), &count),
                      CKR_GENERAL_ERROR);
        }
        // AddressSanitizer keeps freed memory in quarantine: the bound holds for the real build.
        if (!kUnderAddressSanitizer) {
            // Five rounds make ten failing calls, so the bound of 32768 kB is passed once a call
            // keeps more than about 3.2 MB on average.
            EXPECT_LT(residentKb() - before, 32 * 1024) << "kB kept after five searches";
        }
        zemlor_fini();
    }
}

TEST_F(LyingModuleTest, SlotListsThatNeverFitOrCountUnwrittenSlotsAreErrors) {
    useSoftHsm();
    for (const std::string& target : {kStandIn, std::string(kSoftHsm)}) {
        for (const char* lie : {"slot-list-too-small", "grown-slot-count"}) {
            SCOPED_TRACE(target + " " + lie);
            start(lie, target);
            std::vector<SlotEntry> entries(16);
            // Starts at -1 so that the 0 expected below must have been written by the layer, even
            // though the call fails.
            int32_t count = -1;
            EXPECT_NE(zemlor_getReaderList(&count, entries.data()), CKR_OK);
            EXPECT_EQ(count, 0) << "no phantom readers";
            if (target == kSoftHsm) {
                // SoftHSM2 cannot block: the layer polls the slot list, which must not spin.
                CK_SLOT_ID slot = 0;
                const auto started = std::chrono::steady_clock::now();
                EXPECT_NE(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
            }
            zemlor_fini();
        }
    }
}

TEST_F(LyingModuleTest, MakersNameWithoutItsEntriesIsAStandardModule) {
    useSoftHsm();
    // The words after the list point into the C library (abort, exit): calling them
    // would end this test.
    for (const std::string& target : {kStandIn, std::string(kSoftHsm)}) {
        SCOPED_TRACE(target);
        start("maker-without-entries", target);
        const CK_SLOT_ID slot = firstSlot();
        TokenSummary summary{};
        EXPECT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
        uint64_t tries = 0;
        // The same answer as for a module of another maker. The manufacturer's name alone must not
        // lead the layer to call entries past the standard list.
        EXPECT_EQ(zemlor_GetRemainingtries(slot, 1, &tries), CKR_FUNCTION_NOT_SUPPORTED);
        zemlor_fini();
    }
}

// A token's names are data: a NUL inside the label, the serial number or an object's label
// reaches the records whole, with what follows it, in fields zero-filled past the name.
TEST_F(LyingModuleTest, NamesHoldingANulReachTheRecordsWhole) {
    start("nul-in-names", kStandIn);
    std::vector<SlotEntry> entries(16);
    int32_t count = static_cast<int32_t>(entries.size());
    ASSERT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
    ASSERT_GT(count, 0);
    // The length is given because a constructor taking just the literal would stop at the NUL and
    // hold "A".
    const std::string label("A\0lpha", 6);
    // Cuts zero bytes from the end of the field and stops at the first other byte, so a NUL inside
    // the name survives: "A\0lpha" in a wider field comes back as six bytes.
    auto name = [](const char* field, std::size_t width) {
        while (width > 0 && field[width - 1] == '\0') --width;
        return std::string(field, width);
    };
    EXPECT_EQ(name(entries[0].tokenName, sizeof entries[0].tokenName), label);
    const std::string listedSerial = name(entries[0].serialNumber, sizeof entries[0].serialNumber);
    // A Cryptoki serial number is 16 bytes wide, and the NUL takes one of them without shortening
    // it. A layer that stopped at the NUL would give size 1.
    ASSERT_EQ(listedSerial.size(), 16u);
    EXPECT_EQ(listedSerial[1], '\0');
    EXPECT_NE(listedSerial[2], '\0');

    const CK_SLOT_ID slot = entries[0].slotID;
    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
    EXPECT_EQ(name(summary.tokenName, sizeof summary.tokenName), label);
    EXPECT_EQ(name(summary.serialNumber, sizeof summary.serialNumber), listedSerial);

    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    ASSERT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "Pair", 2, nullptr), CKR_OK);
    std::vector<CertificateRecord> records(16);
    CK_ULONG listed = records.size();
    ASSERT_EQ(zemlor_GetCertificatesAttribute(slot, records.data(), &listed), CKR_OK);
    ASSERT_EQ(listed, 1u);
    EXPECT_EQ(name(records[0].keyLabel, sizeof records[0].keyLabel), std::string("P\0air", 5));
}

// The token goes before each call in turn of a session: listing, login, certificates,
// logout. Whatever each step answers, afterwards no token is listed.
TEST_F(LyingModuleTest, ATokenPulledBeforeAnyCallIsGoneAfterwards) {
    // Each round pulls the token one call later. The loop ends when the token file outlives the
    // session, which means the chosen call was never reached; the limit of 400 keeps a module that
    // always pulls from looping forever.
    for (int call = 1;; ++call) {
        ASSERT_LT(call, 400) << "the session never ran to its end";
        SCOPED_TRACE("pulled before call " + std::to_string(call));
        // The round before removed the token file, so each round needs a new one before the module
        // starts.
        createToken();
        start("pull-before=" + std::to_string(call), kStandIn);
        std::vector<SlotEntry> entries(16);
        int32_t count = 0;
        zemlor_getReaderList(&count, entries.data());
        // When the pull came early enough to leave nothing listed, slot 0 is used, so the later
        // steps still run without a token.
        const CK_SLOT_ID slot = count > 0 ? entries[0].slotID : 0;
        TokenSummary summary{};
        zemlor_get_tokenInfo(slot, &summary);
        uint64_t tries = 0;
        zemlor_login(slot, kUserPin, CKU_USER, &tries);
        std::vector<CertificateRecord> records(16);
        CK_ULONG listed = records.size();
        zemlor_GetCertificatesAttribute(slot, records.data(), &listed);
        zemlor_logout(slot);
        if (std::filesystem::exists(tokens + "/a.token")) break;  // the session ran whole
        count = -1;
        EXPECT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
        EXPECT_EQ(count, 0);
        zemlor_fini();
    }
}

}  // namespace
