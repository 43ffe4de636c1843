// Finding, loading, initialising and unloading the module; the slot list and
// the slot wait, against the recording fake module.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "layer_test_support.h"

using namespace cardtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr CK_FLAGS kLoginRequired = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;

// The return code goes out through rv because the function returns the printed text. GoogleTest
// allows one stdout capture at a time, so the capture is closed here before any check can leave
// the test.
std::string captureInit(CK_RV* rv) {
    testing::internal::CaptureStdout();
    *rv = zemlor_init();
    return testing::internal::GetCapturedStdout();
}

// Asks for the slot count and looks for the one code that means no module. Any other answer, even
// an error, counts as loaded, as after a failed C_Initialize. On a loaded fake the question itself
// is recorded as a C_GetSlotList, so a test comparing calls has to do that first.
bool moduleLoaded() {
    int32_t count = -1;
    return zemlor_getReaderList(&count, nullptr) != CKR_VENDOR_NOT_LOADED;
}

}  // namespace

class ModuleLocationTest : public FakeModuleTest {};

TEST_F(ModuleLocationTest, ConfigurationWithoutAModuleTriesTheMakersDefaultPath) {
    useConfig(dir.file("libconf"), "# nothing chosen\n");
    CK_RV rv;
    std::string out = captureInit(&rv);
    EXPECT_EQ(rv, 439u);
    EXPECT_THAT(out, StartsWith("Error: "));
    EXPECT_THAT(out, HasSubstr("/usr/local/lib/Brennet/libtavrin.so"));
    EXPECT_EQ(out.back(), '\n');
    EXPECT_FALSE(moduleLoaded());
}

TEST_F(ModuleLocationTest, NeitherConfigurationNorMakersModuleChoosesTheP11KitProxy) {
    if (access("/usr/local/lib/Brennet/libtavrin.so", F_OK) == 0)
        GTEST_SKIP() << "the maker's module is installed here";
    // The file named here does not exist, unlike the case of a file that exists and chooses
    // nothing, which stays with the maker's default path even when no module lies there.
    setenv("BN_LIBCONF", dir.file("absent").c_str(), 1);
    char path[128] = {};
    ASSERT_TRUE(zemlor_chooseModule(path, sizeof path));
    EXPECT_STREQ(path, CARDLAYER_P11KIT_PROXY);
}

TEST_F(ModuleLocationTest, ModuleChosenForTheRunWinsOverTheConfiguration) {
    // The configured file is absent, so a successful zemlor_init proves that the path set for the
    // run was the one loaded.
    useConfig(dir.file("libconf"), "module: " + dir.file("absent.so") + "\n");
    zemlor_setModulePath(CARDLAYER_FAKE_MODULE);
    char path[128] = {};
    EXPECT_TRUE(zemlor_chooseModule(path, sizeof path));
    EXPECT_STREQ(path, CARDLAYER_FAKE_MODULE);
    ASSERT_EQ(zemlor_init(), CKR_OK);
    EXPECT_TRUE(moduleLoaded());
    zemlor_fini();

    // Cleared, the configuration decides again.
    zemlor_setModulePath(nullptr);
    // Choosing does not check that the file exists: the absent path is returned with success, and
    // the failure comes when zemlor_init tries to load it.
    EXPECT_TRUE(zemlor_chooseModule(path, sizeof path));
    EXPECT_EQ(std::string(path), dir.file("absent.so"));
    CK_RV rv;
    captureInit(&rv);
    EXPECT_EQ(rv, 439u);
}

TEST_F(ModuleLocationTest, LibKeyNamesTheFolderAboveBrennet) {
    std::filesystem::create_directories(dir.file("lib/Brennet"));
    std::filesystem::create_symlink(CARDLAYER_FAKE_MODULE, dir.file("lib/Brennet/libtavrin.so"));
    // An empty "module" names nothing and leaves the choice to "lib".
    useConfig(dir.file("libconf"), "# stand-in\nmodule: \nlib: " + dir.file("lib") + "\n");
    ASSERT_EQ(zemlor_init(), CKR_OK);
    // flags=2 is CKF_OS_LOCKING_OK, by which the layer asks the module to lock with the system's
    // own primitives. The record is compared before moduleLoaded() adds its slot listing to it.
    EXPECT_THAT(fake.calls(),
                ElementsAre("C_GetFunctionList", "C_Initialize flags=2", "C_GetInfo"));
    EXPECT_TRUE(moduleLoaded());
}

TEST_F(ModuleLocationTest, ModuleKeyWinsOverLib) {
    // "lib" comes first and points to a folder that does not exist, so success shows that the key
    // decides and not its place in the file.
    useConfig(dir.file("libconf"),
              "lib: " + dir.path() + "/nowhere\nmodule: " + CARDLAYER_FAKE_MODULE + "\n");
    EXPECT_EQ(zemlor_init(), CKR_OK);
}

TEST_F(ModuleLocationTest, PathsThatDoNotFit128BytesAreRefused) {
    // The folder fits the 128-byte buffer, the folder with the file name does not;
    // the module really lies there, so only the refusal keeps it from loading.
    std::string folder = dir.path() + "/" + std::string(110 - dir.path().size(), 'd');
    std::filesystem::create_directories(folder + "/Brennet");
    std::filesystem::create_symlink(CARDLAYER_FAKE_MODULE, folder + "/Brennet/libtavrin.so");
    ASSERT_GT(folder.size() + strlen("/Brennet/libtavrin.so"), 127u);
    // 111 characters, a slash, 40 letters and ".so" make 155, so the "module" key is over the
    // limit by itself, with nothing appended.
    std::string longModule = folder + "/" + std::string(40, 'm') + ".so";
    std::filesystem::create_symlink(CARDLAYER_FAKE_MODULE, longModule);

    for (const std::string& config : {"lib: " + folder + "\n", "module: " + longModule + "\n"}) {
        SCOPED_TRACE(config);
        useConfig(dir.file("libconf"), config);
        CK_RV rv;
        std::string out = captureInit(&rv);
        EXPECT_EQ(rv, 439u);
        EXPECT_THAT(out, StartsWith("Error: "));
        EXPECT_FALSE(moduleLoaded());
        // Not even C_GetFunctionList was recorded, so the refusal comes before the module is asked
        // for anything.
        EXPECT_TRUE(fake.calls().empty());
    }
}

TEST(ModuleLoadTest, ModuleWithoutGetFunctionListLoadsNothing) {
    TempFolder dir;
    useConfig(dir.file("libconf"), std::string("module: ") + CARDLAYER_NO_FUNCTIONS_MODULE + "\n");
    CK_RV rv;
    std::string out = captureInit(&rv);
    EXPECT_EQ(rv, 439u);
    EXPECT_THAT(out, StartsWith("Error: "));
    EXPECT_THAT(out, HasSubstr("C_GetFunctionList"));
    EXPECT_FALSE(moduleLoaded());
    // With RTLD_NOLOAD dlopen loads nothing and returns a handle only for a library already in the
    // process. Null therefore shows that the layer closed the file again once the function was not
    // found.
    EXPECT_EQ(dlopen(CARDLAYER_NO_FUNCTIONS_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    // This test has no fixture to clean up after it, and the variable would point later tests to a
    // folder that is gone.
    unsetenv("BN_LIBCONF");
}

// What the window tells of the module: which file, by which rule, and why it cannot be used.
TEST_F(ModuleLocationTest, ReportTellsTheModuleItsRuleAndWhyItFailed) {
    const std::string text = dir.file("notes.txt");
    std::ofstream(text) << "not a library\n";
    std::filesystem::create_directories(dir.file("lib/Brennet"));
    std::filesystem::create_symlink(CARDLAYER_FAKE_MODULE, dir.file("lib/Brennet/libtavrin.so"));
    struct Case {
        std::string given;   // --module, or empty
        std::string config;  // the configuration file's text
        const char* answer;  // a call of the fake module that refuses, or null
        std::string path;
        int rule;
        int outcome;
        CK_RV code;
    };
    const std::string lib = dir.file("lib") + "/Brennet/libtavrin.so";
    const std::string missing = dir.file("absent.so");
    // The path and the rule are expected in every row, whether or not loading worked. The code is
    // non-zero just in the two rows where the module itself refused a call; a file that is
    // missing, is no library or lacks the function has given no code to report.
    const Case cases[] = {
        {missing, "", nullptr, missing, ZEMLOR_MODULE_RULE_COMMAND_LINE, ZEMLOR_LOAD_MISSING, 0},
        {"", "module: " + text + "\n", nullptr, text, ZEMLOR_MODULE_RULE_CONFIG_MODULE,
         ZEMLOR_LOAD_NOT_LOADABLE, 0},
        {CARDLAYER_NO_FUNCTIONS_MODULE, "", nullptr, CARDLAYER_NO_FUNCTIONS_MODULE,
         ZEMLOR_MODULE_RULE_COMMAND_LINE, ZEMLOR_LOAD_NOT_PKCS11, 0},
        {"", "lib: " + dir.file("lib") + "\n", "C_GetFunctionList", lib,
         ZEMLOR_MODULE_RULE_CONFIG_LIB, ZEMLOR_LOAD_FUNCTION_LIST_REFUSED, CKR_HOST_MEMORY},
        {CARDLAYER_FAKE_MODULE, "", "C_Initialize", CARDLAYER_FAKE_MODULE,
         ZEMLOR_MODULE_RULE_COMMAND_LINE, ZEMLOR_LOAD_INITIALIZE_REFUSED, CKR_HOST_MEMORY},
        {"", "# nothing chosen\n", nullptr, "/usr/local/lib/Brennet/libtavrin.so",
         ZEMLOR_MODULE_RULE_DEFAULT, ZEMLOR_LOAD_MISSING, 0},
        {"", "lib: " + dir.file("lib") + "\n", nullptr, lib, ZEMLOR_MODULE_RULE_CONFIG_LIB,
         ZEMLOR_LOAD_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.outcome));
        useConfig(dir.file("libconf"), c.config);
        // An empty path withdraws the choice of the row before, so that the configuration decides
        // again. Without this the second row would still be judged by the first row's missing
        // file.
        zemlor_setModulePath(c.given.c_str());
        // Clears the refusal set by an earlier row before the new one is set. Otherwise the last
        // row, which expects success, would meet an old answer.
        fake.reset();
        if (c.answer) fake.setAnswer(c.answer, c.code);
        CK_RV rv;
        captureInit(&rv);
        ModuleReport report;
        zemlor_getModuleReport(&report);
        EXPECT_EQ(std::string(report.path), c.path);
        EXPECT_EQ(report.rule, c.rule);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.code, c.code);
        // The report names the configuration file when the file took part in the choice, and that
        // includes the default path, reached because the file chose nothing. A path given for the
        // run leaves the field empty, although a configuration file exists then too.
        const bool configured = c.rule == ZEMLOR_MODULE_RULE_CONFIG_MODULE ||
                                c.rule == ZEMLOR_MODULE_RULE_CONFIG_LIB ||
                                c.rule == ZEMLOR_MODULE_RULE_DEFAULT;
        EXPECT_EQ(std::string(report.configFile), configured ? dir.file("libconf") : "");
        if (c.outcome == ZEMLOR_LOAD_OK) {
            // The texts and the version mean something only when C_GetInfo was answered, so the
            // checks below stop here if it was not.
            ASSERT_TRUE(report.infoKnown);
            EXPECT_STREQ(report.manufacturer, "Brennet");
            EXPECT_STREQ(report.description, "recording fake");
            EXPECT_EQ(report.cryptokiVersion.minor, 40);
        } else {
            EXPECT_FALSE(report.infoKnown);
        }
        zemlor_fini();
    }
    // The chosen path is state of the process and would outlive this test.
    zemlor_setModulePath(nullptr);
}

TEST(ModuleLoadTest, FiniWithoutInitAnswersZero) {
    EXPECT_EQ(zemlor_fini(), CKR_OK);
}

class ModuleLifecycleTest : public FakeModuleTest {};

TEST_F(ModuleLifecycleTest, FailingGetFunctionListAnswersItsCodeSilently) {
    // A refusal by the module differs from a file that cannot be used: its own code comes back
    // unchanged and nothing is printed, where a missing file gives 439 and a line starting with
    // "Error: ".
    fake.setAnswer("C_GetFunctionList", CKR_HOST_MEMORY);
    CK_RV rv;
    EXPECT_EQ(captureInit(&rv), "");
    EXPECT_EQ(rv, CKR_HOST_MEMORY);
    EXPECT_FALSE(moduleLoaded());
}

TEST_F(ModuleLifecycleTest, ModuleThatCannotLockIsInitialisedWithoutArguments) {
    fake.setCantLock(1);
    EXPECT_EQ(zemlor_init(), CKR_OK);
    // The refused request for system locking is followed by a second C_Initialize with a null
    // argument, and the start then goes on to C_GetInfo as usual.
    EXPECT_THAT(fake.calls(), ElementsAre("C_GetFunctionList", "C_Initialize flags=2",
                                          "C_Initialize null", "C_GetInfo"));
}

// The library stays loaded after the refusal, so zemlor_fini still has to release it. C_Finalize
// must be left out because no C_Initialize succeeded.
TEST_F(ModuleLifecycleTest, FailedInitializeKeepsModuleButFiniSkipsFinalize) {
    fake.setAnswer("C_Initialize", CKR_DEVICE_ERROR);
    EXPECT_EQ(zemlor_init(), CKR_DEVICE_ERROR);
    EXPECT_TRUE(moduleLoaded());
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    for (const std::string& call : fake.calls())
        EXPECT_THAT(call, ::testing::Not(StartsWith("C_Finalize")));
    EXPECT_FALSE(moduleLoaded());
}

TEST_F(ModuleLifecycleTest, SecondInitAnswersTheModulesSecondInitialize) {
    load();
    // The second call reaches the module, and its answer is handed on. It takes no further hold on
    // the library, so the single zemlor_fini below unloads it.
    EXPECT_EQ(zemlor_init(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    EXPECT_FALSE(moduleLoaded());
}

TEST_F(ModuleLifecycleTest, ForeignModuleIsNeverAskedForCardValues) {
    // Set before load(), since the layer learns the manufacturer from C_GetInfo while it starts.
    fake.setManufacturer("Someone Else");
    fake.addSlot(3, "Reader", "Token", "0001", kLoginRequired, 1, 0, 1);
    load();
    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(3, &summary), CKR_OK);
    EXPECT_TRUE(summary.hasUserPIN);
    EXPECT_FALSE(summary.hasSignPIN);
    EXPECT_FALSE(summary.hasAdminPIN);
    uint64_t tries = 0;
    EXPECT_EQ(zemlor_GetRemainingtries(3, 1, &tries), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(zemlor_setUsingAuxiliaryPin(3, 1), CKR_FUNCTION_NOT_SUPPORTED);
    // One call for three questions: the remaining tries and the auxiliary PIN were refused inside
    // the layer, without touching the module.
    EXPECT_THAT(fake.calls(), ElementsAre("C_GetTokenInfo slot=3"));
}

class ReaderListTest : public FakeModuleTest {};

TEST_F(ReaderListTest, CountsOnlySlotsWithAToken) {
    fake.addSlot(1, "Reader one", "First", "1", kLoginRequired, 1, 0, 1);
    fake.addSlot(2, "Empty reader", "", "", 0, 1, 0, 0);
    // Slot IDs are names and not indexes, so a large one with a gap before it has to count like
    // any other.
    fake.addSlot(685997259, "Reader three", "Second", "2", kLoginRequired, 1, 0, 1);
    load();
    int32_t count = -1;
    EXPECT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
    EXPECT_EQ(count, 2);
    // Asking for the number alone costs one call. The module filters out the empty slot itself
    // because present=1 is passed, and no slot or token is read.
    EXPECT_THAT(fake.calls(), ElementsAre("C_GetSlotList present=1"));
}

TEST_F(ReaderListTest, TextsLoseTrailingBlanksAndRefillLeavesNothingBehind) {
    // 64 characters fill the description field completely and leave no room for a terminating NUL,
    // which is why it is compared by length below and not as a C string.
    const std::string fullDescription(64, 'R');
    fake.addSlot(7, fullDescription.c_str(), "Alpha", "1", kLoginRequired, 1, 0, 1);
    fake.addSlot(9, "Short reader", std::string(32, ' ').c_str(), "2", kLoginRequired, 1, 0, 1);
    load();
    SlotEntry entries[16];
    // Filled with a byte that is neither zero nor a blank, so that anything the layer leaves
    // unwritten shows up in the comparisons.
    std::memset(entries, 0x7F, sizeof entries);
    int32_t count = 0;
    ASSERT_EQ(zemlor_getReaderList(&count, entries), CKR_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(entries[0].slotID, 7u);
    EXPECT_EQ(std::string(entries[0].slotName, 64), fullDescription);
    EXPECT_STREQ(entries[0].tokenName, "Alpha");
    EXPECT_STREQ(entries[1].slotName, "Short reader");
    // Trimming has an exception: a label made of nothing but blanks keeps all 32 of them and does
    // not become an empty name.
    EXPECT_EQ(std::string(entries[1].tokenName), std::string(32, ' '));
    EXPECT_THAT(fake.calls(), ElementsAre("C_GetSlotList present=1", "C_GetSlotInfo slot=7",
                                          "C_GetTokenInfo slot=7", "C_GetSlotInfo slot=9",
                                          "C_GetTokenInfo slot=9"));

    // The shorter label goes into the same array. The field must read "Al" and 62 zero bytes; if
    // only the new text and one NUL were written, "ha" from "Alpha" would remain behind.
    fake.setLabel(7, "Al");
    ASSERT_EQ(zemlor_getReaderList(&count, entries), CKR_OK);
    EXPECT_EQ(std::string(entries[0].tokenName, sizeof entries[0].tokenName),
              std::string("Al") + std::string(62, '\0'));
}

// One slot failing alone is the proxy module's table test; here every read fails.
TEST_F(ReaderListTest, TokensThatCannotBeReadAreLeftOutNotAnError) {
    fake.addSlot(1, "Reader", "One", "1", kLoginRequired, 1, 0, 1);
    fake.addSlot(2, "Reader", "Two", "2", kLoginRequired, 1, 0, 1);
    load();
    fake.setAnswer("C_GetTokenInfo", CKR_DEVICE_REMOVED);
    SlotEntry entries[16] = {};
    int32_t count = 0;
    EXPECT_EQ(zemlor_getReaderList(&count, entries), CKR_OK);
    EXPECT_EQ(count, 0);
}

TEST(ReaderListUnloadedTest, AnswersNotLoadedWithCountZero) {
    int32_t count = 5;
    EXPECT_EQ(zemlor_getReaderList(&count, nullptr), CKR_VENDOR_NOT_LOADED);
    // Starting from 5, the count must be cleared even on failure, so a caller that ignores the
    // code walks over no entries.
    EXPECT_EQ(count, 0);
}

class SlotWaitTest : public FakeModuleTest {};

TEST_F(SlotWaitTest, BlockingWaitGetsTheWidenedFlagsAndTheSlot) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    load();
    CK_SLOT_ID slot = 0;
    // -2 is sign-extended to 64 bits, which gives the fffffffffffffffe seen below. Its lowest bit,
    // CKF_DONT_BLOCK, is clear, so the wait blocks.
    std::thread waiter([&] { EXPECT_EQ(zemlor_wait_slotEvent(-2, &slot), CKR_OK); });
    while (fake.waitersInside() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Posted once the waiter is inside the module, so the event ends a wait that is really under
    // way.
    fake.postEvent(4);
    waiter.join();
    EXPECT_EQ(slot, 4u);
    EXPECT_THAT(fake.calls(), ElementsAre("C_WaitForSlotEvent flags=fffffffffffffffe"));
}

TEST_F(SlotWaitTest, EventForgetsOnlyASessionThatNoLongerBelongsToTheSlot) {
    struct Case {
        const char* name;
        CK_RV sessionInfoAnswer;
        CK_SLOT_ID sessionSlot;  // as the module reports it
        std::vector<std::string> afterWait;
        bool kept;
    };
    // A session is kept when it still answers for slot 4, or when the failure says nothing about
    // the session. It is closed as well as forgotten only when the token was pulled. A handle that
    // now belongs to slot 8 must not be closed, since that would end another slot's session, and
    // an unknown handle leaves nothing to close.
    const Case cases[] = {
        {"live session of the slot", CKR_OK, 4, {"C_GetSessionInfo h=1"}, true},
        {"token pulled",
         CKR_DEVICE_REMOVED,
         4,
         {"C_GetSessionInfo h=1", "C_CloseSession h=1"},
         false},
        {"handle now of another slot", CKR_OK, 8, {"C_GetSessionInfo h=1"}, false},
        {"handle unknown", CKR_SESSION_HANDLE_INVALID, 4, {"C_GetSessionInfo h=1"}, false},
        {"passing module error", CKR_FUNCTION_FAILED, 4, {"C_GetSessionInfo h=1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the slots and answers of the row before, so both slots are added again before
        // load().
        fake.reset();
        fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
        fake.addSlot(8, "Reader", "Other", "2", kLoginRequired, 1, 0, 1);
        load();
        uint64_t tries = 0;
        ASSERT_EQ(zemlor_login(4, "1234", CKU_USER, &tries), CKR_OK);
        // The login opened the session with handle 1. Its slot and answer are changed only now, so
        // the login itself ran normally.
        fake.setSessionSlot(1, c.sessionSlot);
        fake.setAnswer("C_GetSessionInfo", c.sessionInfoAnswer);
        fake.clearCalls();

        CK_SLOT_ID slot = 0;
        std::thread waiter([&] { EXPECT_EQ(zemlor_wait_slotEvent(-2, &slot), CKR_OK); });
        while (fake.waitersInside() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fake.postEvent(4);
        waiter.join();
        auto calls = fake.calls();
        calls.erase(calls.begin());  // the wait itself
        EXPECT_EQ(calls, c.afterWait);

        // The module tells the truth again, so the first call of the PIN change depends on nothing
        // but whether the layer still holds the session.
        fake.setAnswer("C_GetSessionInfo", CKR_OK);
        fake.setSessionSlot(1, 4);
        fake.clearCalls();
        EXPECT_EQ(zemlor_change_pin(4, "1234", "5678", CKU_USER, &tries, 0, 0), CKR_OK);
        // A kept session is asked who is logged in on it before its PIN is changed.
        EXPECT_EQ(fake.calls().front(),
                  c.kept ? std::string("C_GetSessionInfo h=1") : "C_OpenSession slot=4 flags=6");
        zemlor_fini();
    }
}

TEST_F(SlotWaitTest, FiniReleasesTheWaiterAndUnloadsOnlyAfterItLeft) {
    load();
    // The 300 ms give zemlor_fini time to return too early if it did not wait for the thread.
    fake.setWait(1, 300);  // the module lets go of its waiter slowly
    std::atomic<bool> returned{false};
    CK_RV waitResult = CKR_OK;
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        waitResult = zemlor_wait_slotEvent(-2, &slot);
        returned = true;
    });
    while (fake.waitersInside() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    // Checked before the join, so a count of 0 means that zemlor_fini itself waited. Unloading
    // with the thread still inside would leave it returning into code that is no longer mapped.
    EXPECT_EQ(fake.waitersInside(), 0);
    waiter.join();
    EXPECT_NE(waitResult, CKR_OK);
    EXPECT_FALSE(moduleLoaded());
}

TEST_F(SlotWaitTest, FiniLetsCallsInFlightFinishBeforeFinalize) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    load();
    fake.setDelay("C_Login", 300);
    // Starts as an error, so the CKR_OK expected at the end can come only from the login.
    CK_RV loginResult = CKR_GENERAL_ERROR;
    std::thread caller([&] {
        uint64_t tries = 0;
        loginResult = zemlor_login(4, "1234", CKU_USER, &tries);
    });
    while (fake.calls().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // By now the login has made at least three module calls, and C_Login is slowed by 300 ms, so
    // the shutdown meets a call in flight.
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    caller.join();
    EXPECT_EQ(loginResult, CKR_OK);
    // C_Finalize has to be the last call, and busy=0 records that no other call was inside the
    // module when it came.
    EXPECT_EQ(fake.calls().back(), "C_Finalize busy=0");
}

TEST_F(SlotWaitTest, ModuleWithoutBlockingWaitIsPolledQuietly) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    fake.addSlot(8, "Reader", "Other", "2", kLoginRequired, 1, 0, 1);
    // The module offers no blocking wait, so the layer has to find changes by comparing one look
    // at the slots with the next.
    fake.setWait(0, 0);
    load();

    std::vector<CK_SLOT_ID> events;
    std::atomic<double> cpu{0};
    CK_RV last = CKR_OK;
    // The watcher measures its own CPU time, which leaves out the main thread. The events and the
    // last code are plain variables, and the main thread reads them only after the join.
    std::thread watcher([&] {
        const double start = threadCpuSeconds();
        for (;;) {
            CK_SLOT_ID slot = 0;
            last = zemlor_wait_slotEvent(-2, &slot);
            if (last != CKR_OK) break;
            events.push_back(slot);
        }
        cpu = threadCpuSeconds() - start;
    });
    // The layer looks about once a second, so 1500 ms leave room for a look before and after each
    // change. Two changes made between the same two looks could not be told apart in order.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fake.setPresent(8, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fake.setLabel(4, "Replaced");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const auto stopAsked = std::chrono::steady_clock::now();
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    watcher.join();
    // Shorter than the pause between two looks: zemlor_fini has to wake the sleeping watcher and
    // not wait for its next look.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::milliseconds(500));
    // Slot 8 lost its token. Slot 4 never became empty, so its event comes from the changed label
    // alone.
    EXPECT_THAT(events, ElementsAre(8u, 4u));
    EXPECT_EQ(last, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_LT(cpu.load(), 0.2);
    // A look at the slots about once a second, not a spin.
    size_t listings = 0;
    for (const std::string& call : fake.calls())
        if (call == "C_GetSlotList present=0") ++listings;
    // About 4.5 seconds at one look a second give four or five listings. The bounds leave room for
    // a slow machine, while a spinning loop would go far past 20.
    EXPECT_GE(listings, 3u);
    EXPECT_LE(listings, 20u);
}

TEST_F(SlotWaitTest, PolledWaitWithDontBlockAnswersNoEvent) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    fake.setWait(0, 0);
    load();
    CK_SLOT_ID slot = 0;
    // The token was there at load(), so the first look reports nothing: a token already present is
    // not an event.
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    fake.setPresent(4, 0);
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
}

TEST_F(SlotWaitTest, PolledTokenWhoseInformationFailsForAMomentHasNotChanged) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    fake.setWait(0, 0);
    load();
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    fake.setAnswer("C_GetTokenInfo", CKR_GENERAL_ERROR);
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    fake.setAnswer("C_GetTokenInfo", CKR_OK);
    // The good look ends the run of failures. Without that, the next failed look would count as
    // the second in a row and report a change too early.
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    // Replaced while its information could not be read: seen once it can.
    fake.setAnswer("C_GetTokenInfo", CKR_GENERAL_ERROR);
    fake.setLabel(4, "Replaced");
    // The label is new but cannot be read, and this is a first failure, so nothing is reported.
    // The last information that was read stays as the one to compare with.
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    fake.setAnswer("C_GetTokenInfo", CKR_OK);
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
    // Unreadable at two looks running, it has changed.
    fake.setAnswer("C_GetTokenInfo", CKR_GENERAL_ERROR);
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
    // Gone is gone, read or not.
    fake.setAnswer("C_GetTokenInfo", CKR_OK);
    // The token was last reported as unreadable, so reading it again is a change of its own. This
    // look uses up that event and leaves the removal below as the only one.
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    fake.setAnswer("C_GetTokenInfo", CKR_GENERAL_ERROR);
    fake.setPresent(4, 0);
    // The removal is reported at the first look, because an empty slot needs no token information
    // and gets no second chance.
    EXPECT_EQ(zemlor_wait_slotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
}

TEST_F(SlotWaitTest, SlotInfoFlagsOrZero) {
    fake.addSlot(4, "Reader", "Token", "1", kLoginRequired, 1, 0, 1);
    load();
    EXPECT_EQ(zemlor_get_slotInfo(4), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    // The flags are the return value, which leaves no place for an error code: an unknown slot
    // gives 0, just like a slot without any flag.
    EXPECT_EQ(zemlor_get_slotInfo(99), 0u);
}
