// The dispatcher against SoftHSM2: large slot ids from a module no one here wrote, and a slot
// wait that the module cannot block in.
#include <sys/wait.h>
#include <time.h>

#include "dispatcher_fixture.h"

namespace velanto::bridge::testing {
namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

class SoftHsmDispatcherTest : public DispatcherTest {
  protected:
    void SetUp() override {
        if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
        std::filesystem::create_directories(temp.file("tokens"));
        std::ofstream(temp.file("softhsm2.conf"))
            << "directories.tokendir = " << temp.file("tokens") << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", temp.file("softhsm2.conf").c_str(), 1);
        setenv("LANG", "C", 1);
        for (const char* label : {"Velanto A", "Velanto B"}) {
            const std::string command = std::string("softhsm2-util --init-token --free --label '") +
                                        label + "' --pin 123456 --so-pin 87654321 >/dev/null 2>&1";
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        StartWith(std::string("module: ") + kSoftHsm);
    }
    void TearDown() override {
        DispatcherTest::TearDown();
        unsetenv("SOFTHSM2_CONF");
    }
};

TEST_F(SoftHsmDispatcherTest, LargeSlotIdsAndAWatcherThatDoesNotSpin) {
    const double cpuBefore = ProcessCpuSeconds();
    ASSERT_EQ(AskCode("JS_C_Init"), 0);

    auto slots = NewFunction();
    Call("JS_C_GetSlotList", {Fn(slots)});
    ASSERT_TRUE(WaitForCalls(slots, 1));
    ASSERT_EQ(slots->calls[0][0].AsNumber(), 0);
    ScriptValue slotA;
    for (const ScriptValue& entry : slots->calls[0][1].AsArray()) {
        if (entry.Get("tokenName")->AsString() == "Velanto A") slotA = *entry.Get("slotID");
    }
    ASSERT_TRUE(slotA.IsNumber());
    EXPECT_GT(slotA.AsNumber(), 4094);  // SoftHSM2 numbers its slots far beyond a small table

    // The id the page got reaches the same token.
    auto info = NewFunction();
    Call("JS_C_GetTokenInfo", {slotA, Fn(info)});
    ASSERT_TRUE(WaitForCalls(info, 1));
    ASSERT_EQ(info->calls[0][0].AsNumber(), 0);
    EXPECT_EQ(info->calls[0][1].Get("tokenName")->AsString(), "Velanto A");
    EXPECT_EQ(AskCode("JS_C_Login", {slotA, Str("123456"), Num(1)}), 0);
    EXPECT_EQ(AskCode("JS_C_Logout", {slotA}), 0);

    // A module without card values has no policy: the token's PIN lengths, and no try
    // limit, since nobody counted one.
    setenv("LANG", "C", 1);
    const ScriptValueList answer = Ask("JS_C_GetPinPolicy", {slotA, Num(1)});
    ASSERT_EQ(answer.size(), 3u);
    const ScriptValue& policy = answer[1];
    EXPECT_EQ(Keys(policy), (std::vector<std::string>{"minValue", "maxValue"}));
    EXPECT_EQ(answer[2].Get("minLength")->AsNumber(), 4);
    EXPECT_EQ(answer[2].Get("maxLength")->AsNumber(), 255);
    EXPECT_EQ(policy.Get("minValue")->AsString(), "Must be at least 4 characters long");
    EXPECT_EQ(policy.Get("maxValue")->AsString(),
              "Must be less than or equal to 255 characters long");

    // The module answers its slot wait at once; the watcher must not turn that into a loop.
    loop->RunFor(std::chrono::milliseconds(2000));
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.5) << "CPU seconds while idle for 2 s";
}

}  // namespace
}  // namespace velanto::bridge::testing
