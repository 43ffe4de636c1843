// The dispatcher against the recording fake module: exact module calls, slot ids beyond 32
// bits, policy records and slot events on demand.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <sstream>

#include "bridge/bridge_state.h"
#include "dispatcher_fixture.h"

namespace velanto::bridge::testing {
namespace {

// Value types under which the fake holds a slot's remaining tries and policy records. The user PIN
// and the sign PIN have separate ones, so a mix-up between them shows in the answers.
constexpr CK_ULONG kUserTries = 14;
constexpr CK_ULONG kSignTries = 53;
constexpr CK_ULONG kUserPolicy = 42;
constexpr CK_ULONG kSignPolicy = 52;
// Cut to 32 bits this id would become 7, so a narrowing anywhere on the way changes the slot the
// page sees.
constexpr unsigned long long kBigSlot = 0x100000007ull;  // beyond 32 bits
constexpr unsigned long long kHugeSlot = 1ull << 53;     // the largest a double holds exactly

// The fake module's steering functions, bound on the instance the card layer loads.
class Fake {
  public:
    // Loading a library that is already loaded gives the same instance, which is why steering it
    // here also steers what the card layer calls. The path must therefore be the one SetUp
    // configures. reset() comes last because it is itself one of the bound pointers.
    Fake() {
        handle_ = dlopen(BRIDGE_FAKE_MODULE, RTLD_NOW);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        Bind(reset, "fake_reset");
        Bind(addSlot, "fake_add_slot");
        Bind(setAnswer, "fake_set_answer");
        Bind(setDelay, "fake_set_delay");
        Bind(setValue, "fake_set_value");
        Bind(postEvent, "fake_post_event");
        Bind(callText, "fake_calls");
        Bind(clearCalls, "fake_clear_calls");
        Bind(waitersInside, "fake_waiters_inside");
        Bind(callsOnThread, "fake_calls_on_thread");
        reset();
    }
    // Gives back only this handle's reference; the library stays loaded for as long as the card
    // layer holds one of its own.
    ~Fake() { dlclose(handle_); }

    // The calls since the last clear, without the watcher's waits.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::istringstream in(callText());
        for (std::string line; std::getline(in, line);) {
            // The watcher waits on its own thread and may enter the module at any moment, so its
            // lines would make exact comparisons depend on timing. rfind with position 0 tests
            // only the start of the line.
            if (line.rfind("C_WaitForSlotEvent", 0) != 0) out.push_back(line);
        }
        return out;
    }
    bool Called(const std::string& prefix) {
        for (const auto& line : Calls()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The fake stores plain bytes with a length, so a number is handed over as its eight bytes in
    // the machine's own order.
    void SetValue64(CK_SLOT_ID slot, CK_ULONG type, std::uint64_t value) {
        setValue(slot, type, &value, sizeof value);
    }
    // Gives every token the same reader, serial number and flags, and three user PIN tries. Later
    // expectations such as "Tries left: 3" and the serial number in the token information rest on
    // these values, so changing one here changes them too.
    void AddSlot(CK_SLOT_ID id, const char* label) {
        addSlot(id, "Reader", label, "0123456789ABCDEF", CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED,
                2, 1, 1);
        SetValue64(id, kUserTries, 3);
    }

    // These types must match the functions the fake module exports: the cast in Bind accepts
    // whatever type is declared here, and neither compiler nor loader compares the two.
    void (*reset)();
    void (*addSlot)(CK_SLOT_ID, const char*, const char*, const char*, CK_FLAGS, int, int, int);
    void (*setAnswer)(const char*, CK_RV);
    void (*setDelay)(const char*, int);
    void (*setValue)(CK_SLOT_ID, CK_ULONG, const void*, CK_ULONG);
    void (*postEvent)(CK_SLOT_ID);
    const char* (*callText)();
    void (*clearCalls)();
    int (*waitersInside)();
    int (*callsOnThread)(pthread_t, const char*);

  private:
    // Takes the function type from the member it fills. A missing name throws with that name while
    // the fixture is being built, instead of crashing later in a call through a null pointer.
    template <typename F>
    void Bind(F& target, const char* name) {
        target = reinterpret_cast<F>(dlsym(handle_, name));
        if (target == nullptr) throw std::runtime_error(name);
    }
    void* handle_;
};

// Runs the dispatcher on the fake module. GoogleTest makes a new fixture for each test and builds
// its members before SetUp, so the fake is bound and reset before the bridge is configured to load
// it. Tests add their slots, then call Init, and from there see only the module calls they cause.
class FakeModuleDispatcherTest : public DispatcherTest {
  protected:
    void SetUp() override { StartWith(std::string("module: ") + BRIDGE_FAKE_MODULE); }
    // Clears what the start itself called, so that a later comparison with an empty list holds. A
    // failed ASSERT leaves only this helper; the test that called it goes on.
    void Init() {
        ASSERT_EQ(AskCode("JS_C_Init"), 0);
        fake.clearCalls();
    }
    Fake fake;
};

// Where a case's callback goes among its arguments.
const ScriptValue kCallback = ScriptValue::String("<callback>");

// A page function called with arguments that fit, and once with a call of the wrong shape.
struct RowCase {
    // Also the key for the coverage check, so it must be spelled as the handler publishes it.
    std::string name;
    ScriptValueList arguments;  // kCallback marks the callback: answered later
    // Passed on as it stands: a kCallback in here is not replaced and reaches the function as an
    // ordinary string, not as something it could call.
    ScriptValueList wrongShape;
    ScriptValue wrongAnswer;  // what the wrong call answers at once
    // Last, so that a row can leave it out. Only JS_C_FinalImportCertificate sets it to false, and
    // its wrong call is then skipped.
    bool hasWrongShape = true;
};

// The rows run in this order against one started bridge, so they are not independent. Uninit
// stands near the end because card calls after it would be dropped and their callbacks never run.
// The folder has to be the one already chosen through JS_C_GetDirectory, or the export row would
// be refused without reaching the module.
std::vector<RowCase> RowCases(const std::string& folder) {
    const ScriptValue no = ScriptValue::Boolean(false);
    // The code with which the dispatcher refuses arguments that do not fit, used across these
    // tests.
    const ScriptValue bad = Num(7);
    // Holds no number, for the functions that answer a wrong call without a code.
    const ScriptValue none;
    const std::string file = folder + "/out.der";
    const std::string request = folder + "/out.csr";
    // Init comes again last, after Uninit, so that the module is loaded for the rows between.
    return {
        {"JS_C_GetTokenInfo", {Num(1), kCallback}, {Num(1)}, bad},
        {"JS_C_GetSlotList", {kCallback}, {Num(5)}, bad},
        {"JS_C_Login",
         {Num(1), Str("1234"), Num(1), kCallback},
         {Num(1), Str("1234"), Num(1)},
         bad},
        {"JS_C_GetPinPolicy", {Num(1), Num(1), kCallback}, {Num(1), Num(1)}, bad},
        {"JS_C_ChangePIN",
         {Num(1), Num(1), Str("1234"), Str("5678"), Str("5678"), no, kCallback},
         {Num(1), Num(1), Str("1234"), Str("5678"), Str("5678"), no},
         bad},
        {"JS_C_UnblockPIN",
         {Num(1), Str("5678"), Str("5678"), Num(0), no, kCallback},
         {Num(1), Str("5678"), Str("5678"), Num(0), no},
         bad},
        {"JS_C_ExportCertificate", {Num(1), kCallback}, {Num(1)}, bad},
        {"JS_C_GetCertificateDetails", {Num(1), Str("1"), kCallback}, {Num(1), Str("1")}, bad},
        {"JS_C_ExportCertificateFile",
         {Num(1), Str("1"), Str(file), kCallback},
         {Num(1), Str("1"), Str(file)},
         bad},
        {"JS_C_DeleteCertificate", {Num(1), Str("1"), kCallback}, {Num(1), Str("1")}, bad},
        {"JS_C_InitImportCertificate",
         {Num(1), ScriptValue::Bytes({0x30}), Str(""), kCallback},
         {Num(1), ScriptValue::Bytes({0x30}), Str("")},
         bad},
        {"JS_C_ImportCertificate",
         {Num(1), Str(""), Num(0), no, kCallback},
         {Num(1), Str(""), Num(0), kCallback},
         bad},
        {"JS_C_FinalImportCertificate", {}, {}, none, false},
        {"JS_C_GetKeyPairChoices", {Num(1), kCallback}, {Num(1)}, bad},
        {"JS_C_GenerateKeyPair",
         {Num(1), Num(8), Str("Mine"), Num(2), kCallback},
         {Num(1), Num(8), Str("Mine"), Num(2)},
         bad},
        {"JS_C_CreateCertificateRequest",
         {Num(1), Str("1"), Str("Me"), Str("me@example.org"), Str("Org"), Str(request), kCallback},
         {Num(1), Str("1"), Str("Me"), Str("me@example.org"), Str("Org"), Str(request)},
         bad},
        {"JS_C_InitToken",
         {Num(1), Str("12345678"), Str("12345678"), Str("New"), kCallback},
         {Num(1), Str("12345678"), Str("12345678"), Num(3), kCallback},
         bad},
        {"JS_C_InitUserPin",
         {Num(1), Str("12345678"), Str("1234"), Str("1234"), kCallback},
         {Num(1), Str("12345678"), Str("1234"), Str("1234")},
         bad},
        {"JS_C_CountTokenObjects", {Num(1), kCallback}, {Num(1)}, bad},
        {"JS_C_GetTokenUri", {Num(1), kCallback}, {kCallback}, bad},
        {"JS_C_GetItemUri",
         {Num(1), Str("1"), Str("certificate"), kCallback},
         {Num(1), Str("1"), Str("certificate")},
         bad},
        {"JS_C_GetSshPublicKey", {Num(1), Str("1"), kCallback}, {Num(1), Str("1")}, bad},
        {"JS_C_GetCertificateTrust", {Num(1), Str("1"), kCallback}, {Num(1), Str("1")}, bad},
        {"JS_C_Logout", {Num(1), kCallback}, {}, bad},
        {"JS_C_RegisterCallback", {kCallback}, {Num(1)}, none},
        {"JS_C_GetDirectory", {kCallback}, {Num(1)}, none},
        {"JS_C_GetAppVersion", {}, {Num(1)}, none},
        {"JS_C_ReportPageError", {Str("Velanto page error: the row check's own")}, {Num(1)}, bad},
        {"JS_C_GetModuleInfo", {}, {Num(1)}, none},
        {"JS_C_GetUserDefaultLocale", {}, {Num(1)}, none},
        {"JS_C_GetLocales", {}, {Num(1)}, none},
        {"JS_C_Uninit", {kCallback}, {Num(1)}, bad},
        {"JS_C_Init", {kCallback}, {}, bad},
    };
}

// The page's thread never waits on the card: every function that reaches the module does so
// on another thread and answers through its callback on the page's thread.
TEST_F(FakeModuleDispatcherTest, EveryFunctionAnswersOnThePageThreadWithoutCardWorkThere) {
    fake.AddSlot(1, "Token");
    // The test's own thread plays the page's thread: it makes the calls and runs the loop that
    // delivers the answers.
    const pthread_t page = pthread_self();
    Init();
    // The folder is chosen before the rows start, since the export row names a file in it and a
    // path is refused while no folder has been chosen.
    auto chosen = NewFunction();
    Call("JS_C_GetDirectory", {Fn(chosen)});
    handler->OpenDirectoryCallback(temp.path());
    ASSERT_TRUE(WaitForCalls(chosen, 1));

    const std::vector<RowCase> cases = RowCases(temp.path());
    std::set<std::string> covered;
    for (const RowCase& c : cases) covered.insert(c.name);
    // Ties the table to the handler's own list: a function added to the bridge fails here until it
    // gets a row. EXPECT rather than ASSERT, so that one run names all the missing ones.
    for (const std::string& name : ClientV8Handler::FunctionNames()) {
        EXPECT_TRUE(covered.count(name)) << name << " has no case here";
    }

    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty record, so a call found below belongs to this function and
        // not to the row before.
        fake.clearCalls();
        // The wrong shape is refused at once, before any card work.
        if (c.hasWrongShape) {
            const ScriptValue refused = Call(c.name, c.wrongShape);
            // The type is compared first because some functions refuse with no number at all;
            // reading a number is only right where the row expects one.
            EXPECT_EQ(refused.type(), c.wrongAnswer.type());
            if (c.wrongAnswer.IsNumber()) {
                EXPECT_EQ(refused.AsNumber(), c.wrongAnswer.AsNumber());
            }
            EXPECT_EQ(fake.Calls(), std::vector<std::string>{});
        }

        // A new function for each row keeps a late answer to one row from being counted for the
        // next.
        auto f = NewFunction();
        ScriptValueList arguments = c.arguments;
        bool answersLater = false;
        for (ScriptValue& a : arguments) {
            // The marker is known by its text, as the row holds a copy of kCallback. The row
            // itself stays unchanged; only the local copy of the arguments gets the real function.
            if (a.IsString() && a.AsString() == kCallback.AsString()) {
                a = Fn(f);
                answersLater = true;
            }
        }
        // These two keep their callback for later: one runs on a slot event, the other when a
        // folder is chosen. Waiting for an answer here would fail for both.
        const bool cardRow =
            answersLater && c.name != "JS_C_RegisterCallback" && c.name != "JS_C_GetDirectory";
        const ScriptValue now = Call(c.name, arguments);
        if (cardRow) {
            EXPECT_TRUE(now.IsUndefined());
            // Answers are delivered by the loop, and nothing has run it since the call. A callback
            // that has already run must have been called from inside the function.
            EXPECT_TRUE(f->calls.empty()) << "answered before the page's thread was free";
            ASSERT_TRUE(WaitForCalls(f, 1));
            EXPECT_TRUE(f->calls[0][0].IsNumber());
        }
        // Holds for the rows that answer at once as well: they may not reach the module on the
        // page's thread either.
        EXPECT_EQ(fake.callsOnThread(page, ""), 0) << ::testing::PrintToString(fake.Calls());
    }
}

// The module the window names in About, or whose failure it tells instead of the token.
TEST_F(FakeModuleDispatcherTest, ModuleInfoNamesTheModuleItsRuleAndItsOwnWords) {
    auto text = [](const ScriptValue& info, const char* key) {
        const ScriptValue* v = info.Get(key);
        return v && v->IsString() ? v->AsString() : std::string("<none>");
    };
    // Before the start: the module that the start would load.
    ScriptValue before = Call("JS_C_GetModuleInfo", {});
    // The path is known from the configuration alone, before anything is loaded. The manufacturer
    // is the module's own word, so its key is there but null until the start.
    EXPECT_EQ(text(before, "path"), BRIDGE_FAKE_MODULE);
    EXPECT_EQ(text(before, "outcome"), "notTried");
    EXPECT_TRUE(before.Get("manufacturer")->IsNull());

    Init();
    // Asked again after the start, since the first answer is a value from before it. The rule and
    // the configuration file show that the "module:" setting from SetUp decided which module was
    // loaded.
    ScriptValue info = Call("JS_C_GetModuleInfo", {});
    EXPECT_EQ(text(info, "path"), BRIDGE_FAKE_MODULE);
    EXPECT_EQ(text(info, "rule"), "configModule");
    EXPECT_EQ(text(info, "configFile"), temp.file("libconf"));
    EXPECT_EQ(text(info, "outcome"), "loaded");
    EXPECT_EQ(text(info, "manufacturer"), "Brennet");
    EXPECT_EQ(text(info, "description"), "recording fake");
    EXPECT_EQ(text(info, "cryptokiVersion"), "2.40");
}

// A page function that writes its name into a shared list when called.
class Marker : public ScriptFunction {
  public:
    // Keeps a reference to the list, not a copy, so that several markers write into one sequence.
    // The list must outlive every marker that may still be called.
    Marker(std::vector<std::string>& order, std::string name) : order_(order), name_(name) {}
    ScriptValue Call(const ScriptValueList& arguments) override {
        // Expects a number as the first argument and writes it without decimals, so an answer of
        // 161 to "change" is recorded as "change=161".
        order_.push_back(name_ + "=" + std::to_string(static_cast<long>(arguments[0].AsNumber())));
        return ScriptValue();
    }

  private:
    std::vector<std::string>& order_;
    std::string name_;
};

// Answers come back in the order of the calls, whatever each one's work: a refusal that needs
// no card work waits for the answers before it.
// A page error reaches standard error as one report that can be told from other output.
TEST_F(FakeModuleDispatcherTest, PageErrorsAreWrittenToStandardErrorAsOneMarkedReport) {
    struct Case {
        std::string text;
        std::string written;
    };
    // The marking words and a blank take 20 bytes, so this text is 6 KiB and 20 bytes over the
    // limit. It already starts with the words; the expected report therefore keeps the first 65536
    // bytes and adds nothing in front.
    const std::string longText = "Velanto page error: " + std::string(70 * 1024, 'x');
    const Case cases[] = {
        {"Velanto page error: TypeError: x is null\nShowToken@velanto:1:20\n@\n",
         "Velanto page error: TypeError: x is null\n    ShowToken@velanto:1:20\n    @\n"},
        // What the page writes to its console without the words gets them.
        {"ReferenceError: y", "Velanto page error: ReferenceError: y\n"},
        {"a label\x1b[2J\r with\ttab", "Velanto page error: a label?[2J? with\ttab\n"},
        {longText, longText.substr(0, 64 * 1024) + " [cut]\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // Captured around this single call, and ended before the next case starts a capture of its
        // own, so the whole output must be this one report.
        const ScriptValue answer = Call("JS_C_ReportPageError", {Str(c.text)});
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(answer.IsUndefined());
        EXPECT_EQ(written, c.written) << c.text.substr(0, 80);
    }
    ::testing::internal::CaptureStderr();
    // An argument that is no text is refused with 7, and the refusal leaves standard error empty.
    EXPECT_EQ(Call("JS_C_ReportPageError", {Num(3)}).AsNumber(), 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FakeModuleDispatcherTest, AnswersComeInTheOrderOfTheCalls) {
    fake.AddSlot(1, "Token");
    Init();
    // Makes the first call the slowest. If answers were sent as soon as each was known, the later
    // three would overtake it and the order below would differ.
    fake.setDelay("C_Login", 200);
    std::vector<std::string> order;
    auto mark = [&](const char* name) {
        return ScriptValue::Function(std::make_shared<Marker>(order, name));
    };
    Call("JS_C_Login", {Num(1), Str("1234"), Num(1), mark("login")});
    Call("JS_C_GetTokenInfo", {Num(1), mark("info")});
    // The new PIN "2" and its repetition "3" differ, which is answered with 161, the value of
    // CKR_PIN_INVALID. Its place in the list shows that even this answer waits for the login and
    // the token information.
    Call("JS_C_ChangePIN", {Num(1), Num(1), Str("1"), Str("2"), Str("3"),
                            ScriptValue::Boolean(false), mark("change")});
    Call("JS_C_Logout", {Num(1), mark("logout")});
    // Four calls, four entries: the loop runs until the last marker has written, so the comparison
    // sees the complete sequence.
    ASSERT_TRUE(loop->RunUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"login=0", "info=0", "change=161", "logout=0"}));
}

TEST_F(FakeModuleDispatcherTest, SecretsHoldingANulNeverReachTheCard) {
    fake.AddSlot(1, "Token");
    Init();
    // The literal is split because "\034" would be read as one octal escape. The explicit length
    // keeps all five bytes, where a conversion from a C string would stop after "12".
    const std::string cut(
        "12\0"
        "34",
        5);
    const ScriptValue no = ScriptValue::Boolean(false);
    // Read as a C string this PIN would be "12", and the card would count a wrong try for
    // something the user never typed. It has to be refused whole.
    EXPECT_EQ(AskCode("JS_C_Login", {Num(1), Str(cut), Num(1)}), 7);
    EXPECT_EQ(AskCode("JS_C_ChangePIN", {Num(1), Num(1), Str(cut), Str("5678"), Str("5678"), no}),
              7);
    // The old PIN is sound here and the new one equals its repetition, so the NUL is the only
    // reason left to refuse.
    EXPECT_EQ(AskCode("JS_C_ChangePIN", {Num(1), Num(1), Str("1234"), Str(cut), Str(cut), no}), 7);
    EXPECT_EQ(AskCode("JS_C_UnblockPIN", {Num(1), Str(cut), Str(cut), Num(0), no}), 7);
    EXPECT_EQ(AskCode("JS_C_InitImportCertificate", {Num(1), ScriptValue::Bytes({0x30}), Str(cut)}),
              7);
    // A file that is no byte array is refused the same way.
    EXPECT_EQ(AskCode("JS_C_InitImportCertificate", {Num(1), Str("3082"), Str("")}), 7);
    EXPECT_EQ(AskCode("JS_C_ImportCertificate", {Num(1), Str(cut), Num(0), no}), 7);
    // The bridge has been started and would pass calls on, so an empty record means that each
    // refusal came before the module was reached.
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{});
}

// However a token-information or listing request ends, the next one of its kind is taken.
TEST_F(FakeModuleDispatcherTest, DroppedRequestsFreeTheirKindAgain) {
    fake.AddSlot(1, "Token");
    // The busy flags live in the state that the whole process shares, so the test can read the
    // gate directly instead of inferring it from answers.
    BridgeState& state = SharedBridgeState();
    auto f = NewFunction();
    // Before a successful start the request is dropped unsent.
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    // Token information and the certificate listing have a flag each. Both are checked at every
    // stage, since a flag left set would block later requests of its kind.
    Call("JS_C_ExportCertificate", {Num(1), Fn(f)});
    EXPECT_FALSE(state.tokenInfoBusy);
    EXPECT_FALSE(state.certificateListBusy);

    // Queued behind a long operation when the operation thread stops: dropped with the queue.
    Init();
    // Keeps the operation thread inside the module for 300 ms, so that the two requests after it
    // are still queued when the bridge is shut down.
    fake.setDelay("C_GetSlotList", 300);
    Call("JS_C_GetSlotList", {Fn(f)});
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    Call("JS_C_ExportCertificate", {Num(1), Fn(f)});
    // The flag is set by the call itself, before the operation thread gets to the request. Without
    // this check the test would also pass if the flag were never set.
    EXPECT_TRUE(state.tokenInfoBusy);
    // Time for the slot list to enter the module. It is shorter than the delay, so the other two
    // requests are still waiting behind it.
    loop->RunFor(std::chrono::milliseconds(50));
    Call("JS_C_Uninit");
    loop->RunFor(std::chrono::milliseconds(100));
    // Neither queued request has run, so the flags can only have been freed by dropping them.
    EXPECT_FALSE(state.tokenInfoBusy);
    EXPECT_FALSE(state.certificateListBusy);
}

// Callbacks get codes as signed 32-bit numbers, which the page reads with >>> 0.
TEST_F(FakeModuleDispatcherTest, ModuleCodesComeBackWhole) {
    fake.AddSlot(1, "Token");
    Init();
    // CKR_PIN_INCORRECT is 0xA0 and must arrive as that number, not as a general failure.
    fake.setAnswer("C_Login", CKR_PIN_INCORRECT);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(1), Str("0000"), Num(1)}), 0xA0);
    fake.setAnswer("C_SetPIN", CKR_PIN_INVALID);
    fake.SetValue64(1, 44, 5);  // the card's policy refused the new PIN, reason 5
    // The module answers CKR_PIN_INVALID, but the page gets 0x80000005: the top bit set and the
    // reason 5 in the low bits. As a signed 32-bit number that is -2147483643, and >>> 0 turns it
    // back into 2147483653.
    EXPECT_EQ(AskCode("JS_C_ChangePIN", {Num(1), Num(1), Str("1234"), Str("5678"), Str("5678"),
                                         ScriptValue::Boolean(false)}),
              static_cast<std::int32_t>(0x80000005u));
}

TEST_F(FakeModuleDispatcherTest, SlotIdsBeyond32BitsTravelEndToEnd) {
    fake.AddSlot(kBigSlot, "Big");
    fake.AddSlot(kHugeSlot, "Huge");
    auto events = NewFunction();
    // Registered before the start, which shows that the callback is kept and serves events that
    // come once the watcher runs.
    Call("JS_C_RegisterCallback", {Fn(events)});
    Init();

    auto slots = NewFunction();
    EXPECT_TRUE(Call("JS_C_GetSlotList", {Fn(slots)}).IsUndefined());
    EXPECT_TRUE(slots->calls.empty());
    ASSERT_TRUE(WaitForCalls(slots, 1));
    const ScriptValueList& answer = slots->calls[0];
    // A code and then the list. These sizes are asserted because the lines after them index into
    // both.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].AsNumber(), 0);
    const ScriptValueList& list = answer[1].AsArray();
    ASSERT_EQ(list.size(), 2u);
    // Compares the keys as a sequence, so their order counts as well as their names.
    EXPECT_EQ(Keys(list[0]), (std::vector<std::string>{"slotID", "slotName", "tokenName",
                                                       "serialNumber", "tokenInitialized"}));
    EXPECT_EQ(SlotIdFrom(*list[0].Get("slotID")), kBigSlot);
    EXPECT_EQ(list[0].Get("tokenName")->AsString(), "Big");
    EXPECT_EQ(SlotIdFrom(*list[1].Get("slotID")), kHugeSlot);

    // The id the page got names the same slot when it comes back.
    auto info = NewFunction();
    // Sends back the very value the page was given, without converting it in the test. Only the
    // slot with the largest id is called "Huge", so its name proves that the id came through whole
    // in both directions.
    Call("JS_C_GetTokenInfo", {*list[1].Get("slotID"), Fn(info)});
    ASSERT_TRUE(WaitForCalls(info, 1));
    ASSERT_EQ(info->calls[0][0].AsNumber(), 0);
    EXPECT_EQ(info->calls[0][1].Get("tokenName")->AsString(), "Huge");

    fake.postEvent(kBigSlot);
    ASSERT_TRUE(WaitForCalls(events, 1));
    ASSERT_EQ(events->calls[0].size(), 1u);
    // 0x100000007 is 4294967303, which a double holds exactly, so plain equality is right here.
    EXPECT_EQ(events->calls[0][0].AsNumber(), static_cast<double>(kBigSlot));
    // The event and the list must lead to the same id, or the page could not tell which of its
    // listed tokens changed.
    EXPECT_EQ(SlotIdFrom(events->calls[0][0]), SlotIdFrom(*list[0].Get("slotID")));
}

TEST_F(FakeModuleDispatcherTest, EveryTokenIsListedHoweverMany) {
    // Enough tokens to show a list that is cut at a small fixed size. The last name is checked as
    // well as the count, so that twenty entries with repeated or shifted contents do not pass.
    for (CK_SLOT_ID id = 1; id <= 20; ++id)
        fake.AddSlot(id, ("Token " + std::to_string(id)).c_str());
    Init();
    auto slots = NewFunction();
    Call("JS_C_GetSlotList", {Fn(slots)});
    ASSERT_TRUE(WaitForCalls(slots, 1));
    ASSERT_EQ(slots->calls[0][0].AsNumber(), 0);
    const ScriptValueList& list = slots->calls[0][1].AsArray();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[19].Get("tokenName")->AsString(), "Token 20");
}

TEST_F(FakeModuleDispatcherTest, TokenInformationHasItsKeysInOrder) {
    fake.AddSlot(2, "Label");
    Init();
    auto info = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(2), Fn(info)});
    ASSERT_TRUE(WaitForCalls(info, 1));
    const ScriptValue& token = info->calls[0][1];
    // The page may walk these keys in order, so they are compared as a sequence: a key added,
    // dropped or moved fails here.
    EXPECT_EQ(Keys(token), (std::vector<std::string>{"tokenName",
                                                     "firmwareVersion",
                                                     "serialNumber",
                                                     "tokenFlags",
                                                     "hasUserPIN",
                                                     "userPinRetry",
                                                     "hasSignPIN",
                                                     "mustChangeSignPin",
                                                     "sigPinRetry",
                                                     "hasAdminPIN",
                                                     "adminPinRetry",
                                                     "hasBio",
                                                     "isSecurePinUser",
                                                     "bioTypeFlags",
                                                     "tokenInitialized",
                                                     "userPinTriesReported",
                                                     "userPinState",
                                                     "userPinToBeChanged",
                                                     "adminPinTriesReported",
                                                     "adminPinState",
                                                     "adminPinToBeChanged",
                                                     "manufacturer",
                                                     "model",
                                                     "hardwareVersion",
                                                     "firmwareVersionNumber"}));
    // The version comes in two forms, one with a leading "v" and one with the number alone; both
    // must show the same 2.1.
    EXPECT_EQ(token.Get("firmwareVersion")->AsString(), "v2.1");
    EXPECT_EQ(token.Get("firmwareVersionNumber")->AsString(), "2.1");
    EXPECT_EQ(token.Get("hardwareVersion")->AsString(), "0.0");
    EXPECT_EQ(token.Get("manufacturer")->AsString(), "fake");
    EXPECT_EQ(token.Get("model")->AsString(), "fake");
    EXPECT_EQ(token.Get("serialNumber")->AsString(), "0123456789ABCDEF");
    EXPECT_TRUE(token.Get("hasUserPIN")->AsBool());
    EXPECT_EQ(token.Get("userPinRetry")->AsNumber(), 3);
    EXPECT_FALSE(token.Get("hasAdminPIN")->AsBool());
    // A Boolean, although the name suggests a set of bits.
    EXPECT_TRUE(token.Get("bioTypeFlags")->IsBoolean());

    // A token that went away: (code, null).
    auto gone = NewFunction();
    // Set only after the first answer has been checked, so that the same slot first succeeds and
    // then fails. The failing answer keeps two arguments, with null where the information would
    // be.
    fake.setAnswer("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
    Call("JS_C_GetTokenInfo", {Num(2), Fn(gone)});
    ASSERT_TRUE(WaitForCalls(gone, 1));
    EXPECT_EQ(gone->calls[0][0].AsNumber(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(gone->calls[0][1].IsNull());
}

TEST_F(FakeModuleDispatcherTest, OneTokenInformationRequestAtATimeUntilASlotEvent) {
    fake.AddSlot(1, "Token");
    Init();
    // Long enough for the second request, the event and the third request to fall within the first
    // one's work: the event comes at about 50 ms, the third request at about 150 ms.
    fake.setDelay("C_GetTokenInfo", 300);
    auto f = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});  // dropped: the first is outstanding
    loop->RunFor(std::chrono::milliseconds(50));
    fake.postEvent(1);  // a token event re-opens the gate
    // The event passes through the watcher's thread, which clears the busy flags before it posts
    // the event. The third request must not come before that, or it would be dropped like the
    // second.
    loop->RunFor(std::chrono::milliseconds(100));
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    ASSERT_TRUE(WaitForCalls(f, 2));
    // Two answers have arrived for three requests. This extra time, longer than one delayed call,
    // would let a wrongly kept second request answer too.
    loop->RunFor(std::chrono::milliseconds(400));
    EXPECT_EQ(f->calls.size(), 2u);

    // Once answered, the next request is taken, also when its result has nowhere to go.
    fake.setDelay("C_GetTokenInfo", 0);
    // A number stands where the callback belongs, so there is no answer to wait for. The fixed
    // pause gives the request time to finish, and the next one shows that it freed the gate.
    Call("JS_C_GetTokenInfo", {Num(1), Num(5)});
    loop->RunFor(std::chrono::milliseconds(100));
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    ASSERT_TRUE(WaitForCalls(f, 3));
}

TEST_F(FakeModuleDispatcherTest, BackgroundCallsBeforeInitNeverCallBack) {
    fake.AddSlot(1, "Token");
    auto f = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    Call("JS_C_GetSlotList", {Fn(f)});
    Call("JS_C_ExportCertificate", {Num(1), Fn(f)});
    Call("JS_C_DeleteCertificate", {Num(1), Str("1"), Fn(f)});
    Call("JS_C_ExportCertificateFile", {Num(1), Str("1"), Str(temp.file("x.der")), Fn(f)});
    Call("JS_C_ImportCertificate", {Num(1), Str(""), Num(0), ScriptValue::Boolean(false), Fn(f)});
    Call("JS_C_InitImportCertificate", {Num(1), ScriptValue::Bytes({0x30}), Str(""), Fn(f)});
    // Nothing signals that a request was dropped, so silence over a fixed time has to serve as the
    // evidence, together with a record without module calls.
    loop->RunFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(f->calls.empty());
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{});

    // A successful start takes requests again, token information among them.
    Init();
    // A function of its own for the request after the start. f must stay uncalled to the end,
    // which shows that the early requests were dropped and not kept until the module was loaded.
    auto g = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(1), Fn(g)});
    ASSERT_TRUE(WaitForCalls(g, 1));
    EXPECT_TRUE(f->calls.empty());
}

TEST_F(FakeModuleDispatcherTest, UninitLetsTheRunningOperationFinishAndDropsTheQueue) {
    fake.AddSlot(1, "Token");
    Init();
    // The delay holds the first request inside the module while the second waits in the queue, so
    // the shutdown meets one operation of each kind.
    fake.setDelay("C_GetTokenInfo", 300);
    auto running = NewFunction();
    auto queued = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(1), Fn(running)});
    Call("JS_C_GetSlotList", {Fn(queued)});
    // Lets the first request enter the module. Stopping earlier could find both still queued, and
    // then the first would be dropped as well.
    loop->RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(AskCode("JS_C_Uninit"), 0);
    // The answer of the operation that was already running is still delivered after the shutdown
    // has reported success.
    ASSERT_TRUE(WaitForCalls(running, 1));
    loop->RunFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(queued->calls.empty());
    // The watcher has left its blocking wait too; a shutdown that only stopped the queue would
    // leave it inside the module.
    EXPECT_EQ(fake.waitersInside(), 0);

    // After JS_C_Uninit card calls are dropped again.
    auto late = NewFunction();
    Call("JS_C_GetSlotList", {Fn(late)});
    loop->RunFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(late->calls.empty());
}

TEST_F(FakeModuleDispatcherTest, SlotEventsStopAfterUninit) {
    fake.AddSlot(0, "First");
    fake.AddSlot(3, "Token");
    Init();
    fake.postEvent(3);  // nobody registered: dropped
    // Lets the event pass while nobody is registered. If a callback were registered at once, it
    // could still receive this event and upset the counts below.
    loop->RunFor(std::chrono::milliseconds(100));
    auto first = NewFunction();
    auto events = NewFunction();
    Call("JS_C_RegisterCallback", {Fn(first)});
    Call("JS_C_RegisterCallback", {Fn(events)});  // replaces the first
    // Ignoring it means that the earlier callback stays in place; the two events below still reach
    // it.
    Call("JS_C_RegisterCallback", {Num(1)});      // not a function: ignored
    // The watcher may gather events that come close together, but it keeps their order of arrival
    // and reports each slot once. Two different slots therefore give two calls, 3 before 0,
    // whether they were gathered or not.
    fake.postEvent(3);
    fake.postEvent(0);  // slot 0 is a slot like any other
    ASSERT_TRUE(WaitForCalls(events, 2));
    EXPECT_EQ(events->calls[0][0].AsNumber(), 3);
    EXPECT_EQ(events->calls[1][0].AsNumber(), 0);
    EXPECT_TRUE(first->calls.empty());

    Call("JS_C_Uninit");
    fake.postEvent(3);
    // Long enough for a watcher that was still running to deliver the event. The count must stay
    // at the two events from before the shutdown.
    loop->RunFor(std::chrono::milliseconds(500));
    EXPECT_EQ(events->calls.size(), 2u);
    EXPECT_EQ(fake.waitersInside(), 0);
}

TEST_F(FakeModuleDispatcherTest, ResultsForAGoneContextAreDroppedAndFreeTheGate) {
    fake.AddSlot(1, "Token");
    Init();
    auto f = NewFunction();
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    // The loop has not run since the request, so no answer can have been delivered yet: it will
    // find the context gone whenever it comes.
    context->alive = false;  // the page navigated away before the answer
    loop->RunFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(f->calls.empty());

    // Stands for the page loaded next. The busy flag belongs to the process and not to a context,
    // so an answer dropped for the old page must still free it, or this request would be refused.
    context = std::make_shared<FakeContext>(loop);
    Call("JS_C_GetTokenInfo", {Num(1), Fn(f)});
    ASSERT_TRUE(WaitForCalls(f, 1));
}

TEST_F(FakeModuleDispatcherTest, DirectoryAnswersRunTheLatestRequest) {
    handler->OpenDirectoryCallback("/nowhere");  // no request yet: nothing to run
    auto early = NewFunction();
    // Without a function to answer there is no request, so the window is not asked to open a
    // folder dialog either.
    Call("JS_C_GetDirectory", {Num(1)});
    EXPECT_EQ(context->messenger->requests, 0);

    auto f = NewFunction();
    EXPECT_TRUE(Call("JS_C_GetDirectory", {Fn(f)}).IsUndefined());
    // The call returns at once and sends one message; the answer comes only when the window
    // reports the folder, which is why f is still uncalled after the pause.
    EXPECT_EQ(context->messenger->requests, 1);
    loop->RunFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(f->calls.empty());

    // Letters outside ASCII show that the path reaches the page's function as the same UTF-8 text.
    const std::string path = "/home/usager/Téléchargements";
    handler->OpenDirectoryCallback(path);
    // The request stays in place after an answer, so a second answer runs the same function again.
    handler->OpenDirectoryCallback(path);
    ASSERT_TRUE(WaitForCalls(f, 2));
    EXPECT_EQ(f->calls[0].size(), 1u);
    EXPECT_EQ(f->calls[1][0].AsString(), path);
}

// Written files are the stand-in module's test; here only that a refused path never reaches
// the module.
TEST_F(FakeModuleDispatcherTest, ExportRefusesPathsOutsideTheChosenFolder) {
    fake.AddSlot(1, "Token");
    Init();
    const std::string folder = temp.file("chosen");
    // Gives the code for one path, or -1 if no answer came, a value that cannot be mistaken for
    // the expected 7. Clearing the record first ties the check to this path. EXPECT is used
    // because GoogleTest's ASSERT macros need a function that returns nothing.
    auto exportTo = [&](const std::string& path) {
        fake.clearCalls();
        auto f = NewFunction();
        Call("JS_C_ExportCertificateFile", {Num(1), Str("1"), Str(path), Fn(f)});
        EXPECT_TRUE(WaitForCalls(f, 1)) << path;
        EXPECT_EQ(fake.Calls(), std::vector<std::string>{}) << path;
        return f->calls.empty() ? -1.0 : f->calls[0][0].AsNumber();
    };

    // No folder chosen yet: nothing is written anywhere.
    EXPECT_EQ(exportTo(folder + "/cert.cer"), 7);

    auto chosen = NewFunction();
    Call("JS_C_GetDirectory", {Fn(chosen)});
    handler->OpenDirectoryCallback(folder);
    ASSERT_TRUE(WaitForCalls(chosen, 1));
    // Each path fails for its own reason: climbing out, a subfolder, the folder itself, its
    // parent. The folder's name followed by "x" would pass a bare comparison of beginnings. In the
    // last one a C function would read only as far as "/a", so the given length of 8 keeps the NUL
    // and what follows it.
    for (const std::string& path :
         {folder + "/../cert.cer", folder + "/../../etc/cert.cer", folder + "/sub/cert.cer",
          folder + "/..", folder + "/.", folder + "/", folder, temp.file("cert.cer"),
          folder + "x/cert.cer", std::string("cert.cer"), std::string(),
          folder + std::string("/a\0/../b", 8)}) {
        EXPECT_EQ(exportTo(path), 7) << path;
    }
}

TEST_F(FakeModuleDispatcherTest, DeletionWithAnIdentifierThatIsNoTextDeletesNothing) {
    fake.AddSlot(1, "Token");
    Init();
    // Numbers, null and a value never set are all tried, 0 among them, since a conversion to text
    // could turn any of them into an identifier that means something else.
    for (const ScriptValue& id : {Num(5), Num(0), ScriptValue::Null(), ScriptValue()}) {
        fake.clearCalls();
        auto f = NewFunction();
        Call("JS_C_DeleteCertificate", {Num(1), id, Fn(f)});
        // The number and order of arguments are right, so the refusal comes through the callback
        // and not as the call's own result.
        ASSERT_TRUE(WaitForCalls(f, 1));
        EXPECT_EQ(f->calls[0][0].AsNumber(), 7);
        EXPECT_EQ(fake.Calls(), std::vector<std::string>{});
    }
}

// The policy record as the card value delivers it.
using Policy = std::array<unsigned char, 22>;

// Builds a record in which only the lengths and character sets speak. The form goes in low byte
// first: 1 gives the bytes 1 and 0. The bytes set to 0xFF need that value because 0 can be a rule
// of its own: in byte 8 it means that no character may be repeated. The other rule bytes stay 0,
// which writes no line.
Policy MakePolicy(std::uint16_t form, unsigned char minLength, unsigned char maxLength,
                  unsigned char allowed, unsigned char oneOfEach, unsigned char mandatory) {
    Policy p{};
    p[0] = form & 0xFF;
    p[1] = form >> 8;
    p[3] = minLength;
    p[4] = maxLength;
    p[5] = allowed;
    p[6] = oneOfEach;
    p[7] = mandatory;
    // Every composition rule absent.
    p[8] = 0xFF;
    p[9] = 0xFF;
    p[13] = 0xFF;
    p[14] = 0xFF;
    return p;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which the object holds its lines, so a comparison checks the order as well as
// keys and texts. Every value must be a string.
Lines PolicyLines(const ScriptValue& policy) {
    Lines out;
    for (const auto& [key, value] : policy.AsObject()) out.emplace_back(key, value.AsString());
    return out;
}

TEST_F(FakeModuleDispatcherTest, PinPolicyLinesFollowTheRecord) {
    // The lines are compared in English, so the language is fixed first and does not depend on the
    // machine that runs the test.
    setenv("LANG", "C", 1);
    fake.AddSlot(1, "Token");
    Init();

    // Every set both allowed and mandatory: only the must-contain pass writes.
    Policy all = MakePolicy(1, 4, 8, 0x3F, 0, 0x3F);
    fake.setValue(1, kUserPolicy, all.data(), all.size());
    // The sets are both allowed and mandatory, yet no "Can contain" line is expected: a set that
    // must be used is not also listed as one that may be used.
    EXPECT_EQ(PolicyLines(AskValue("JS_C_GetPinPolicy", {Num(1), Num(1)})),
              (Lines{{"MaxTryLimit", "Tries left: 3"},
                     {"MinLength", "Must be at least 4 characters long"},
                     {"MaxLength", "Must be less than or equal to 8 characters long"},
                     {"Numeric", "Must contain numeric characters"},
                     {"NonAplha", "Must contain space, symbols or punctuation characters"},
                     {"Extended", "Must contain extended characters"},
                     {"Alphabetic", "Must contain uppercase or lowercase characters"},
                     {"NotCaseSensitive", "Must contain all characters (not case-sensitive)"}}));

    // One of each set, and every composition rule present.
    Policy rules = MakePolicy(1, 6, 12, 0x06, 0x55, 0x01);
    // Byte by byte: at most 3 different characters repeated, each at most 2 times, 4 earlier PINs
    // remembered, 5 in sequence, 2 adjacent. In the yes-or-no bytes 0x55 stands for yes and 0xAA
    // for no, so byte 12 forbids unblocking, byte 17 forbids a change, and byte 18 demands one
    // before first use.
    rules[8] = 3;
    rules[9] = 2;
    rules[10] = 0x55;
    rules[11] = 4;
    rules[12] = 0xAA;
    rules[13] = 5;
    rules[14] = 2;
    rules[17] = 0xAA;
    rules[18] = 0x55;
    fake.setValue(1, kUserPolicy, rules.data(), rules.size());
    // With one of each set demanded, the allowed sets 0x06, uppercase and lowercase, are worded as
    // "Must contain" although only 0x01, the digits, is mandatory.
    EXPECT_EQ(PolicyLines(AskValue("JS_C_GetPinPolicy", {Num(1), Num(1)})),
              (Lines{{"MaxTryLimit", "Tries left: 3"},
                     {"MinLength", "Must be at least 6 characters long"},
                     {"MaxLength", "Must be less than or equal to 12 characters long"},
                     {"AllowedCharSet", "Must contain one character from each character set"},
                     {"Numeric", "Must contain numeric characters"},
                     {"Uppercase", "Must contain uppercase characters"},
                     {"Lowercase", "Must contain lowercase characters"},
                     {"CompRule1B", "Must not have more than 3 different characters repeated"},
                     {"CompRule2", "Must not repeat a character more than 2 time(s)"},
                     {"History2", "Must not reuse the 4 previous PIN values"},
                     {"AllowUnblock", "PIN unblock not allowed"},
                     {"MaxSequenceChar", "Must not have more than 5 sequential characters"},
                     {"MaxAdjacentChar", "Must not repeat adjacent characters more than 2 time(s)"},
                     {"bAllowPinChange", "PIN change not allowed"},
                     {"bForcePinChange", "Must change PIN before first use"}}));

    // The other markers of the rules.
    rules[8] = 0;
    // Byte 14 still holds 2 from above, but forbidding adjacent repeats altogether takes the place
    // of its limit, so MaxAdjacentChar must be gone.
    rules[10] = 0xAA;
    rules[11] = 1;
    fake.setValue(1, kUserPolicy, rules.data(), rules.size());
    const ScriptValue markers = AskValue("JS_C_GetPinPolicy", {Num(1), Num(1)});
    EXPECT_EQ(markers.Get("CompRule1A")->AsString(), "Must not repeat a character");
    EXPECT_EQ(markers.Get("AdjacentRepeat")->AsString(),
              "Must not have adjacent repeated characters");
    EXPECT_EQ(markers.Get("History1")->AsString(), "Must not reuse the previous PIN values");
    // Get gives a null pointer for a key that is not there. Byte 8 yields either the 1A line or
    // the 1B line, never both here.
    EXPECT_EQ(markers.Get("CompRule1B"), nullptr);
    EXPECT_EQ(markers.Get("MaxAdjacentChar"), nullptr);

    // A basic policy: lengths and sets only, composition bytes ignored.
    Policy basic = MakePolicy(2, 4, 8, 0x1F, 0, 0x01);
    // In a record of form 1 this byte wrote the AllowUnblock line; the same value in form 2 must
    // write nothing.
    basic[12] = 0xAA;
    fake.setValue(1, kUserPolicy, basic.data(), basic.size());
    // 0x1F allows five sets, but the digits are mandatory too, so they appear only once, in the
    // last line, after the four sets that are merely allowed.
    EXPECT_EQ(PolicyLines(AskValue("JS_C_GetPinPolicy", {Num(1), Num(1)})),
              (Lines{{"MaxTryLimit", "Tries left: 3"},
                     {"MinLength", "Must be at least 4 characters long"},
                     {"MaxLength", "Must be less than or equal to 8 characters long"},
                     {"Uppercase", "Can contain uppercase characters"},
                     {"Lowercase", "Can contain lowercase characters"},
                     {"NonAplha", "Can contain space, symbols or punctuation characters"},
                     {"Extended", "Can contain extended characters"},
                     {"casesensitive", "Can contain all characters (case-sensitive)"},
                     {"Numeric", "Must contain numeric characters"}}));

    // The sign PIN (type 2) has its own record and tries.
    Policy sign = MakePolicy(2, 6, 6, 0x01, 0, 0x01);
    // The user PIN's record and its 3 tries are still in place, so the 5 tries and the length of 6
    // can only come from the sign PIN's own values.
    fake.setValue(1, kSignPolicy, sign.data(), sign.size());
    fake.SetValue64(1, kSignTries, 5);
    const ScriptValue signPolicy = AskValue("JS_C_GetPinPolicy", {Num(1), Num(2)});
    EXPECT_EQ(signPolicy.Get("MaxTryLimit")->AsString(), "Tries left: 5");
    EXPECT_EQ(signPolicy.Get("MinLength")->AsString(), "Must be at least 6 characters long");

    // Translated for a French user.
    setenv("LANG", "fr_CA.UTF-8", 1);
    // The same record is asked for again without a new start, so the language is taken from the
    // environment as it is now.
    const ScriptValue french = AskValue("JS_C_GetPinPolicy", {Num(1), Num(2)});
    EXPECT_EQ(french.Get("MinLength")->AsString(), "Doit comporter au moins 6 caractères");
    // The environment belongs to the whole process, so French would otherwise carry over into the
    // tests that run after this one.
    setenv("LANG", "C", 1);
}

TEST_F(FakeModuleDispatcherTest, TokensWithoutPolicyGetTheGenericLines) {
    // The card counts the tries; the lengths are the token's own, and a maximum of 0
    // bounds nothing.
    setenv("LANG", "C", 1);
    fake.AddSlot(1, "Token");
    Init();
    // No policy value was set for this slot. The keys are spelled differently from those of a
    // card's policy, "maxtrylimit" beside "MaxTryLimit", and the comparison holds them to it.
    EXPECT_EQ(PolicyLines(AskValue("JS_C_GetPinPolicy", {Num(1), Num(1)})),
              (Lines{{"maxtrylimit", "Tries left: 3"},
                     {"minValue", "Must be at least 0 characters long"}}));
}

// The numbers behind the lines, with which the page checks a new PIN before sending it.
TEST_F(FakeModuleDispatcherTest, PinPolicyLimitsComeWithTheLines) {
    fake.AddSlot(1, "Token");
    Init();
    // Picks the third argument, after the code and the lines. An answer that is too short is
    // reported and replaced by an empty value, so that the lambda does not index past its end.
    auto limits = [&](std::int32_t type) {
        const ScriptValueList answer = Ask("JS_C_GetPinPolicy", {Num(1), Num(type)});
        EXPECT_EQ(answer.size(), 3u);
        return answer.size() < 3 ? ScriptValue() : answer[2];
    };
    // No real limit is negative, so -1 shows a missing or wrongly typed field and cannot pass for
    // a valid 0.
    auto number = [](const ScriptValue& v, const char* key) {
        const ScriptValue* field = v.Get(key);
        return field && field->IsNumber() ? field->AsNumber() : -1.0;
    };
    // No policy of the card's own: the token's lengths, no upper bound where it gives 0.
    ScriptValue generic = limits(1);
    EXPECT_EQ(number(generic, "minLength"), 0);
    EXPECT_TRUE(generic.Get("maxLength")->IsNull());
    EXPECT_EQ(number(generic, "allowedCharSets"), 0);

    // The sets must reach the page as the record's own bits, 0x06 and 0x01, while the 0x55 marker
    // becomes a plain true.
    Policy oneOfEach = MakePolicy(1, 6, 12, 0x06, 0x55, 0x01);
    fake.setValue(1, kUserPolicy, oneOfEach.data(), oneOfEach.size());
    ScriptValue card = limits(1);
    EXPECT_EQ(number(card, "minLength"), 6);
    EXPECT_EQ(number(card, "maxLength"), 12);
    EXPECT_EQ(number(card, "allowedCharSets"), 0x06);
    EXPECT_EQ(number(card, "mandatoryCharSets"), 0x01);
    EXPECT_TRUE(card.Get("oneOfEach")->AsBool());
}

}  // namespace
}  // namespace velanto::bridge::testing
