// The dispatcher's table: one row per page function. Adding an operation is one row here and
// its functions (argument check, card work, conversion of the answer).
#include <algorithm>
#include <cstdio>

#include "bridge/card_operation_task.h"
#include "bridge/localization.h"
#include "bridge/operation_thread.h"
#include "bridge/slot_watcher.h"
#include "certificate_functions.h"
#include "page_function.h"
#include "pin_policy.h"
#include "setup_functions.h"
#include "text_util.h"

namespace velanto::bridge {

// Defined here and not in the header, where OperationThread and SlotWatcher are only declared:
// unique_ptr needs the complete types to destroy them.
HandlerState::HandlerState() = default;
HandlerState::~HandlerState() = default;

const std::string& HandlerState::ChosenFolder() const {
    // Gives the returned reference something to refer to before GetDirectory has made a task.
    static const std::string none;
    return directoryTask ? directoryTask->chosenDirectory() : none;
}

std::shared_ptr<TaskRunner> HandlerState::RendererRunner(const Context& context) const {
    // The configured runner wins over the context's own. The result is null when there is neither,
    // so callers have to pass on a null runner as well.
    if (settings.rendererRunner) return settings.rendererRunner;
    return context ? context->GetTaskRunner() : nullptr;
}

bool Request::TakeCallback(const ScriptValue& value) {
    if (!value.IsFunction()) return false;
    callback = value.AsFunction();
    return true;
}

void PostCardWork(HandlerState& state, const Context& context,
                  std::shared_ptr<ScriptFunction> callback, std::function<std::int32_t()> work,
                  std::function<void(Reply&)> convert, std::unique_ptr<BusyClaim> busy) {
    // Created on first use, so an Uninit that comes before any Init also has a thread to run on.
    // PostCardWork does not look at state.started; the Card rows test it before they get here.
    if (!state.operationThread) {
        state.operationThread = std::make_unique<OperationThread>("CARD_OPERATIONS");
    }
    // The conversion keeps state by reference, so the handler state must outlive each posted task.
    // The page pointer may be null, in which case the reply has no messenger.
    auto task = std::make_shared<CardOperationTask>(
        std::move(work), [&state, convert = std::move(convert)](ScriptValueList& arguments,
                                                                ScriptContext* page, bool live) {
            Reply reply{arguments, state, page ? page->GetMessenger() : nullptr, live};
            if (convert) convert(reply);
        });
    // Everything the task needs is set before it is posted, because the operation thread may start
    // on it at once. The busy claim travels with the task and not with this call, which returns
    // long before the card work ends.
    task->holdBusy(std::move(busy));
    task->setCallback(std::move(callback));
    task->setTopV8Context(context);
    task->setRendererRunner(state.RendererRunner(context));
    state.operationThread->GetTaskRunner()->PostTask(CardOperationTask::AsClosure(std::move(task)));
}

namespace {

// The callbacks and Request::refusal use signed 32-bit codes, while the CKR_ constants are meant
// for the wider CK_RV.
constexpr std::int32_t kArgumentsBad = static_cast<std::int32_t>(CKR_ARGUMENTS_BAD);
constexpr std::int32_t kPinInvalid = static_cast<std::int32_t>(CKR_PIN_INVALID);

// What refuses a new PIN and its confirmation (and the current PIN, when one is given): a NUL
// in any of them, or a confirmation that differs. 0 when nothing does.
std::int32_t NewPinRefusal(const Secret& fresh, const Secret& confirmation,
                           const Secret* current = nullptr) {
    // The PINs are later handed on with c_str(), where a text ends at its first NUL, so one with a
    // NUL inside would reach the card shortened. This test comes before the comparison: a pair
    // that differs and also holds a NUL is answered as bad arguments.
    if (fresh.HoldsNul() || confirmation.HoldsNul() || (current && current->HoldsNul()))
        return kArgumentsBad;
    // A new PIN 1234 confirmed as 1235 gives kPinInvalid, and Card then answers with that code
    // without calling the work function.
    return fresh.str() != confirmation.str() ? kPinInvalid : 0;
}

// A negative number from the page keeps its sign while it is widened, so -1 becomes the largest
// CK_USER_TYPE value and not a small, plausible one.
CK_USER_TYPE UserTypeFrom(const ScriptValue& value) {
    return static_cast<CK_USER_TYPE>(static_cast<std::int64_t>(IntFrom(value)));
}

// JS_C_Init(callback(code)): loads the module on the operation thread; the slot watcher starts
// once it answers 0.
void Init(const Args& a, HandlerState& state, const Context& context, ScriptValue& ret) {
    // A call of the wrong shape is answered through the return value and changes nothing: neither
    // the started flag nor the queue is touched.
    if (a.size() != 1 || !a[0].IsFunction()) {
        ret = ScriptValue::Number(CKR_ARGUMENTS_BAD);
        return;
    }
    // The calls that follow are queued behind the start and run once it is done.
    state.started = true;
    PostCardWork(
        state, context, a[0].AsFunction(), [] { return CodeOf(zemlor_init()); },
        [](Reply& reply) {
            // A failed start closes the gate for later card calls. Those queued while the start
            // was running are not withdrawn and still run.
            if (reply.code() != 0) {
                reply.state.started = false;
                return;
            }
            // A repeated Init finds the watcher in place and leaves it running, so there is one
            // watcher at a time.
            if (reply.state.slotWatcher) return;
            reply.state.slotWatcher = std::make_unique<SlotWatcher>();
            reply.state.slotWatcher->Start();
        });
}

// JS_C_Uninit([callback(code)]): the running operation finishes and the queued ones are
// dropped, so nothing is inside the module or waiting to enter it when it is finalised.
void Uninit(const Args& a, HandlerState& state, const Context& context, ScriptValue& ret) {
    if (a.size() > 1 || (a.size() == 1 && !a[0].IsFunction())) {
        ret = ScriptValue::Number(CKR_ARGUMENTS_BAD);
        return;
    }
    // The order of these steps matters. The finalising work is posted after DropQueued, which
    // would otherwise discard it with the rest, and the import is told to end directly from this
    // thread, since a posted request would wait behind that very import.
    if (state.slotWatcher) state.slotWatcher->Stop();
    state.started = false;
    // An import under way stops writing at its next object and takes back what it wrote.
    zemlor_FinalImportCert();
    if (state.operationThread) state.operationThread->DropQueued();
    PostCardWork(
        state, context, a.empty() ? nullptr : a[0].AsFunction(),
        [] {
            // Finalising a module that was never loaded, or is gone, leaves nothing to report.
            zemlor_fini();
            return 0;
        },
        [](Reply& reply) {
            // This waits for the conversion because the watcher may sit in a call into the module
            // until zemlor_fini has run. Joining right after Stop, above, could therefore block
            // the renderer thread.
            if (!reply.state.slotWatcher) return;
            reply.state.slotWatcher->Join();  // the finalised module has released its wait
            reply.state.slotWatcher.reset();
        });
}

// Called with arguments, this leaves ret as it came and reports no code, unlike Init.
// GetModuleInfo, GetUserDefaultLocale and GetLocales do the same.
void GetAppVersion(const Args& a, HandlerState&, const Context&, ScriptValue& ret) {
    if (a.empty()) ret = ScriptValue::String(VELANTO_APP_VERSION);
}

// (text): an error of the page, written to standard error. The engine keeps the console of an
// ephemeral session to itself, so the page's own error handler reports here.
void ReportPageError(const Args& a, HandlerState&, const Context&, ScriptValue& ret) {
    if (a.size() != 1 || !a[0].IsString()) {
        ret = ScriptValue::Number(CKR_ARGUMENTS_BAD);
        return;
    }
    const std::string line = PageErrorLine(a[0].AsString());
    // Written by length and not as a format, so a percent sign in the page's text is printed as it
    // stands.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The page gets these names as plain text, so they are part of its interface. A rule without a
// case of its own comes out as p11kitProxy, which means that a new rule needs a case here to be
// told apart.
const char* ModuleRuleName(std::uint8_t rule) {
    switch (rule) {
        case ZEMLOR_MODULE_RULE_COMMAND_LINE:
            return "commandLine";
        case ZEMLOR_MODULE_RULE_CONFIG_MODULE:
            return "configModule";
        case ZEMLOR_MODULE_RULE_CONFIG_LIB:
            return "configLib";
        case ZEMLOR_MODULE_RULE_DEFAULT:
            return "makersDefault";
        default:
            return "p11kitProxy";
    }
}

const char* ModuleOutcomeName(std::uint8_t outcome) {
    switch (outcome) {
        case ZEMLOR_LOAD_OK:
            return "loaded";
        case ZEMLOR_LOAD_PATH_TOO_LONG:
            return "pathTooLong";
        case ZEMLOR_LOAD_MISSING:
            return "missing";
        case ZEMLOR_LOAD_NOT_LOADABLE:
            return "notLoadable";
        case ZEMLOR_LOAD_NOT_PKCS11:
            return "notPkcs11";
        case ZEMLOR_LOAD_FUNCTION_LIST_REFUSED:
            return "functionListRefused";
        case ZEMLOR_LOAD_INITIALIZE_REFUSED:
            return "initializeRefused";
        // Also catches an outcome this switch does not know, so a new ZEMLOR_LOAD_ value without a
        // case would be shown as a module that was not tried.
        default:
            return "notTried";
    }
}

// The byte-sized fields are promoted to int and print as digits, not as characters: major 3 and
// minor 0 give 3.0.
std::string VersionText(const CK_VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// () -> {path, rule, configFile, outcome, code, manufacturer, description, libraryVersion,
// cryptokiVersion}: the module of the last JS_C_Init and what became of it, so that the window
// can say it. The texts of C_GetInfo are null when the module gave none.
void GetModuleInfo(const Args& a, HandlerState&, const Context&, ScriptValue& ret) {
    if (!a.empty()) return;
    // Answered on the renderer thread without queuing behind the card work. The load itself runs
    // on the operation thread, so the page should ask from the callback of JS_C_Init; asked
    // earlier, the report may not yet be about that start.
    auto report = std::make_unique<ModuleReport>();
    zemlor_getModuleReport(report.get());
    const ModuleReport& r = *report;
    ScriptValue info = ScriptValue::Object();
    // The width is passed in because field is a plain pointer in here. The sizeof has to be taken
    // at the call, where the array member still has its full type.
    auto text = [](const char* field, std::size_t width) {
        return ScriptValue::String(FieldText(field, width));
    };
    auto name = [](const char* field, std::size_t width) {
        return ScriptValue::String(NameText(field, width));
    };
    info.Set("path", text(r.path, sizeof r.path));
    info.Set("rule", ScriptValue::String(ModuleRuleName(r.rule)));
    info.Set("configFile", text(r.configFile, sizeof r.configFile));
    info.Set("outcome", ScriptValue::String(ModuleOutcomeName(r.outcome)));
    // Passed as an unsigned value, unlike the codes given to callbacks: 0x80000001 is shown here
    // as 2147483649, where CodeOf would make it negative.
    info.Set("code", ScriptValue::Number(static_cast<std::uint32_t>(r.code)));
    info.Set("manufacturer",
             r.infoKnown ? name(r.manufacturer, sizeof r.manufacturer) : ScriptValue::Null());
    info.Set("description",
             r.infoKnown ? name(r.description, sizeof r.description) : ScriptValue::Null());
    info.Set("libraryVersion", r.infoKnown ? ScriptValue::String(VersionText(r.libraryVersion))
                                           : ScriptValue::Null());
    info.Set("cryptokiVersion", r.infoKnown ? ScriptValue::String(VersionText(r.cryptokiVersion))
                                            : ScriptValue::Null());
    ret = std::move(info);
}

void GetUserDefaultLocale(const Args& a, HandlerState&, const Context&, ScriptValue& ret) {
    if (a.empty()) ret = ScriptValue::String(languagePreference());
}

void GetLocales(const Args& a, HandlerState&, const Context&, ScriptValue& ret) {
    if (!a.empty()) return;
    ScriptValue list = ScriptValue::Array();
    // A catalogue that could not be used keeps its place as undefined, while an empty file stays
    // an empty text. With three files and a malformed second one, the page gets text, undefined,
    // text.
    for (auto& text : Localization::getInstance().ReadCatalogues()) {
        list.Append(text ? ScriptValue::String(std::move(*text)) : ScriptValue::Undefined());
    }
    ret = std::move(list);
}

// (callback(slot)): called for every token insertion and removal; registering again replaces it.
void RegisterCallback(const Args& a, HandlerState& state, const Context& context, ScriptValue&) {
    // A call of the wrong shape is ignored without an answer, and an earlier registration stays in
    // force. The started flag is not consulted, so the page can register before JS_C_Init.
    if (a.size() != 1 || !a[0].IsFunction()) return;
    auto task = std::make_shared<V8HandlerTask>();
    task->setTopV8Context(context);
    task->setCallback(a[0].AsFunction());
    // The runner is stored along with the task, so that whoever raises a slot event knows where to
    // post it.
    SharedBridgeState().SetSlotEventTarget(std::move(task), state.RendererRunner(context));
}

// (callback(path)): asks the UI process for a folder; no answer comes when the user cancels.
void GetDirectory(const Args& a, HandlerState& state, const Context& context, ScriptValue&) {
    if (a.size() != 1 || !a[0].IsFunction()) return;
    state.directoryCallback = a[0].AsFunction();
    auto task = std::make_shared<V8HandlerTask>();
    task->setOperation(V8HandlerTask::kDirectoryAnswer);
    task->setTopV8Context(context);
    task->setCallback(state.directoryCallback);
    // Stored before the message is sent, so that the task is in place by the time an answer can
    // come. A second request replaces both the task and the callback of the first.
    state.directoryTask = std::move(task);
    // Without a context or a messenger nothing is asked, and the stored task simply stays without
    // an answer.
    if (auto messenger = context ? context->GetMessenger() : nullptr) {
        messenger->SendOpenDirectory();
    }
}

// (slot, callback(code, token or null)).
struct TokenRequest : Request {
    std::uint64_t slot = 0;
    // Filled on the operation thread by ReadTokenInfo and read on the renderer thread by
    // TokenAnswer. The steps follow one another and share the request through Card's closures, so
    // it needs no lock.
    TokenSummary summary{};
};

bool ReadToken(const Args& a, HandlerState&, TokenRequest& r) {
    // The count is tested first, so the index of the callback exists when it is taken. The other
    // readers keep to the same order: shape first, then the values, and false only for a wrong
    // shape.
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV ReadTokenInfo(TokenRequest& r) {
    return zemlor_get_tokenInfo(r.slot, &r.summary);
}

const char* PinStateName(std::uint8_t state) {
    switch (state) {
        case ZEMLOR_PIN_STATE_COUNT_LOW:
            return "countLow";
        case ZEMLOR_PIN_STATE_FINAL_TRY:
            return "finalTry";
        case ZEMLOR_PIN_STATE_LOCKED:
            return "locked";
        // An unknown state is shown as normal, so a new ZEMLOR_PIN_STATE_ value needs its own case
        // to be noticed by the page.
        default:
            return "normal";
    }
}

void TokenAnswer(TokenRequest& r, Reply& reply) {
    // The conversion runs after a failure too, when the summary may not have been filled. The null
    // keeps the callback at two arguments either way.
    if (reply.code() != 0) {
        reply.arguments.push_back(ScriptValue::Null());
        return;
    }
    const TokenSummary& t = r.summary;
    ScriptValue token = ScriptValue::Object();
    token.Set("tokenName", ScriptValue::String(NameText(t.tokenName, sizeof t.tokenName)));
    token.Set("firmwareVersion",
              ScriptValue::String(FieldText(t.firmwareVersion, sizeof t.firmwareVersion)));
    token.Set("serialNumber", ScriptValue::String(NameText(t.serialNumber, sizeof t.serialNumber)));
    // Numbers reach the page as doubles, which hold whole numbers exactly up to 2^53.
    token.Set("tokenFlags", ScriptValue::Number(static_cast<double>(t.tokenFlags)));
    token.Set("hasUserPIN", ScriptValue::Boolean(t.hasUserPIN));
    token.Set("userPinRetry", ScriptValue::Number(static_cast<double>(t.userPinRetry)));
    token.Set("hasSignPIN", ScriptValue::Boolean(t.hasSignPIN));
    token.Set("mustChangeSignPin", ScriptValue::Boolean(t.mustChangeSignPin != 0));
    token.Set("sigPinRetry", ScriptValue::Number(static_cast<double>(t.sigPinRetry)));
    token.Set("hasAdminPIN", ScriptValue::Boolean(t.hasAdminPIN));
    token.Set("adminPinRetry", ScriptValue::Number(static_cast<double>(t.adminPinRetry)));
    token.Set("hasBio", ScriptValue::Boolean(t.hasBio != 0));
    token.Set("isSecurePinUser", ScriptValue::Boolean(t.isSecurePinUser != 0));
    // Reduced to whether any bit is set; the page does not learn which.
    token.Set("bioTypeFlags", ScriptValue::Boolean(t.bioTypeFlags != 0));
    token.Set("tokenInitialized", ScriptValue::Boolean(t.tokenInitialized));
    token.Set("userPinTriesReported", ScriptValue::Boolean(t.userPinTriesReported));
    token.Set("userPinState", ScriptValue::String(PinStateName(t.userPinState)));
    token.Set("userPinToBeChanged", ScriptValue::Boolean(t.userPinToBeChanged));
    token.Set("adminPinTriesReported", ScriptValue::Boolean(t.adminPinTriesReported));
    token.Set("adminPinState", ScriptValue::String(PinStateName(t.adminPinState)));
    token.Set("adminPinToBeChanged", ScriptValue::Boolean(t.adminPinToBeChanged));
    token.Set("manufacturer", ScriptValue::String(NameText(t.manufacturer, sizeof t.manufacturer)));
    token.Set("model", ScriptValue::String(NameText(t.model, sizeof t.model)));
    token.Set("hardwareVersion", ScriptValue::String(VersionText(t.hardwareVersion)));
    token.Set("firmwareVersionNumber", ScriptValue::String(VersionText(t.firmwareVersionNumber)));
    reply.arguments.push_back(std::move(token));
}

// (callback(code, slots)): the slots that hold a token.
struct SlotListRequest : Request {
    std::vector<SlotEntry> entries;
};

bool ReadSlotList(const Args& a, HandlerState&, SlotListRequest& r) {
    return a.size() == 1 && r.TakeCallback(a[0]);
}

CK_RV ListSlots(SlotListRequest& r) {
    std::int32_t count = 0;
    // Without a buffer the call gives only the number of entries, which sizes the vector for the
    // call that fills it. With a count of 0 the loop is skipped and the list stays empty.
    CK_RV rv = zemlor_getReaderList(&count, nullptr);
    // A token inserted since the count was taken makes the room too small: it grows to the
    // new count, a few times at most.
    for (int round = 0; rv == CKR_OK && count > 0 && round < 4; ++round) {
        r.entries.assign(static_cast<std::size_t>(count), SlotEntry{});
        std::int32_t filled = count;
        rv = zemlor_getReaderList(&filled, r.entries.data());
        // With room for 2 and an answer of 3, count becomes 3 and rv is set back to CKR_OK, since
        // the loop condition would otherwise end the search. An answer of too small that does not
        // raise the count is not retried, as the same room would fail again, and is kept as the
        // error.
        if (rv == CKR_BUFFER_TOO_SMALL && filled > count) {
            count = filled;
            rv = CKR_OK;
            continue;
        }
        // Fewer entries may come back than were counted, as when a token is removed in between:
        // room for 3 and 2 filled leaves 2. The clamp keeps a negative number from turning into a
        // huge size, and a number above count from adding blank entries.
        r.entries.resize(std::clamp<std::int32_t>(filled, 0, count));
        break;
    }
    // SlotListAnswer builds its array without looking at the code, so clearing here is what gives
    // the page an empty list after an error.
    if (rv != CKR_OK) r.entries.clear();
    return rv;
}

void SlotListAnswer(SlotListRequest& r, Reply& reply) {
    ScriptValue slots = ScriptValue::Array();
    for (const SlotEntry& e : r.entries) {
        ScriptValue slot = ScriptValue::Object();
        // The page hands these ids back as the slot argument of later calls, where SlotIdFrom
        // reads them, so the two conversions have to stay each other's inverse.
        slot.Set("slotID", SlotIdValue(e.slotID));
        slot.Set("slotName", ScriptValue::String(NameText(e.slotName, sizeof e.slotName)));
        slot.Set("tokenName", ScriptValue::String(NameText(e.tokenName, 32)));
        slot.Set("serialNumber",
                 ScriptValue::String(NameText(e.serialNumber, sizeof e.serialNumber)));
        slot.Set("tokenInitialized", ScriptValue::Boolean(e.tokenInitialized));
        slots.Append(std::move(slot));
    }
    reply.arguments.push_back(std::move(slots));
}

// (slot, PIN, user type, callback(code)).
struct LoginRequest : Request {
    std::uint64_t slot = 0;
    Secret pin;
    CK_USER_TYPE userType = 0;
};

bool ReadLogin(const Args& a, HandlerState&, LoginRequest& r) {
    if (a.size() != 4 || !r.TakeCallback(a[3])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.pin.Read(a[1]);
    // Still returns true, because the shape of the call is right: the refusal goes to the callback
    // as its code, and Login is not run.
    if (r.pin.HoldsNul()) r.refusal = kArgumentsBad;
    r.userType = UserTypeFrom(a[2]);
    return true;
}

CK_RV Login(LoginRequest& r) {
    std::uint64_t tries = 3;  // the answer's code tells the page what it needs
    return zemlor_login(r.slot, r.pin.c_str(), r.userType, &tries);
}

// (slot, callback(code)).
struct LogoutRequest : Request {
    std::uint64_t slot = 0;
};

bool ReadLogout(const Args& a, HandlerState&, LogoutRequest& r) {
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV Logout(LogoutRequest& r) {
    return zemlor_logout(r.slot);
}

// (slot, PIN type, current PIN, new PIN, confirmation, signature-PIN flag, callback(code)).
struct ChangePinRequest : Request {
    std::uint64_t slot = 0;
    CK_USER_TYPE pinType = 0;
    Secret current, fresh, confirmation;
    bool signPin = false;
};

bool ReadChangePin(const Args& a, HandlerState&, ChangePinRequest& r) {
    if (a.size() != 7 || !r.TakeCallback(a[6])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.pinType = UserTypeFrom(a[1]);
    r.current.Read(a[2]);
    r.fresh.Read(a[3]);
    r.confirmation.Read(a[4]);
    r.signPin = BoolFrom(a[5]);
    // The current PIN is only checked for a NUL here; whether it is the right one is left to
    // zemlor_change_pin.
    r.refusal = NewPinRefusal(r.fresh, r.confirmation, &r.current);
    return true;
}

CK_RV ChangePin(ChangePinRequest& r) {
    // Receives the tries from the call and is then dropped: the callback gets the code alone. The
    // same goes for UnblockPin.
    std::uint64_t tries = 0;
    return zemlor_change_pin(r.slot, r.current.c_str(), r.fresh.c_str(), r.pinType, &tries, 0,
                             r.signPin ? 1 : 0);
}

// (slot, new PIN, confirmation, first-change value, signature-PIN flag, callback(code)).
struct UnblockPinRequest : Request {
    std::uint64_t slot = 0;
    Secret fresh, confirmation;
    std::int32_t firstChange = 0;
    bool signPin = false;
};

bool ReadUnblockPin(const Args& a, HandlerState&, UnblockPinRequest& r) {
    if (a.size() != 6 || !r.TakeCallback(a[5])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.fresh.Read(a[1]);
    r.confirmation.Read(a[2]);
    // Passed on to zemlor_Unblock_pin as the page gave it, with no check of its range.
    r.firstChange = IntFrom(a[3]);
    r.signPin = BoolFrom(a[4]);
    // There is no current PIN in this call, so only the new one and its confirmation are weighed.
    r.refusal = NewPinRefusal(r.fresh, r.confirmation);
    return true;
}

CK_RV UnblockPin(UnblockPinRequest& r) {
    std::uint64_t tries = 0;
    return zemlor_Unblock_pin(r.slot, r.fresh.c_str(), r.firstChange, &tries, 0, r.signPin ? 1 : 0);
}

// (slot, user type, callback(code, policy lines)).
struct PinPolicyRequest : Request {
    std::uint64_t slot = 0;
    std::int32_t pinType = 0;
    PinPolicyFacts facts;
};

bool ReadPinPolicyRequest(const Args& a, HandlerState&, PinPolicyRequest& r) {
    if (a.size() != 3 || !r.TakeCallback(a[2])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.pinType = IntFrom(a[1]);
    return true;
}

CK_RV ReadPolicy(PinPolicyRequest& r) {
    // Only facts are gathered on the operation thread. The script values are built from them in
    // PolicyAnswer, on the renderer thread.
    r.facts = ReadPinPolicy(r.slot, r.pinType);
    // What the card could not give is left out of the lines; there is no failure to report.
    return CKR_OK;
}

// (code, lines, limits): the lines as shown, the limits as numbers for the page's own checks.
void PolicyAnswer(PinPolicyRequest& r, Reply& reply) {
    // Both arguments come from the same facts, so the lines shown and the limits checked cannot
    // stem from two different readings of the card.
    reply.arguments.push_back(PinPolicyLines(r.facts));
    reply.arguments.push_back(PinPolicyLimits(r.facts));
}

}  // namespace

const std::vector<PageFunction>& PageFunctions() {
    // Built on the first call and constant from then on. A Card row without a conversion, such as
    // JS_C_Login, gives its callback the code alone. A row with a gate drops a second call while
    // the first is outstanding, and that page callback is not called. JS_C_FinalImportCertificate
    // is a Now row, so it does not wait behind an import on the operation thread.
    static const std::vector<PageFunction> table = {
        Now("JS_C_Init", Init),
        Card("JS_C_GetTokenInfo", ReadToken, ReadTokenInfo, TokenAnswer,
             &BridgeState::tokenInfoBusy),
        Card("JS_C_GetSlotList", ReadSlotList, ListSlots, SlotListAnswer),
        Card("JS_C_Login", ReadLogin, Login),
        Card("JS_C_ChangePIN", ReadChangePin, ChangePin),
        Card("JS_C_UnblockPIN", ReadUnblockPin, UnblockPin),
        Card("JS_C_InitImportCertificate", ReadImportFile, ReadAndWeighImportFile,
             ImportFileAnswer),
        Card("JS_C_ImportCertificate", ReadImport, ImportCertificate),
        Now("JS_C_FinalImportCertificate", FinalImportCertificate),
        Card("JS_C_ExportCertificate", ReadListing, ListCertificates, ListingAnswer,
             &BridgeState::certificateListBusy),
        Card("JS_C_GetCertificateDetails", ReadDetails, ReadCertificateDetails, DetailsAnswer),
        Card("JS_C_DeleteCertificate", ReadDeletion, DeleteCertificate, DeletionAnswer),
        Card("JS_C_GetPinPolicy", ReadPinPolicyRequest, ReadPolicy, PolicyAnswer),
        Now("JS_C_Uninit", Uninit),
        Now("JS_C_RegisterCallback", RegisterCallback),
        Card("JS_C_Logout", ReadLogout, Logout),
        Card("JS_C_ExportCertificateFile", ReadExportFile, ExportCertificateFile),
        Now("JS_C_GetAppVersion", GetAppVersion),
        Now("JS_C_ReportPageError", ReportPageError),
        Now("JS_C_GetModuleInfo", GetModuleInfo),
        Now("JS_C_GetUserDefaultLocale", GetUserDefaultLocale),
        Now("JS_C_GetLocales", GetLocales),
        Now("JS_C_GetDirectory", GetDirectory),
        Card("JS_C_GetKeyPairChoices", ReadChoices, KeyPairChoices, ChoicesAnswer),
        Card("JS_C_GenerateKeyPair", ReadKeyPair, GenerateKeyPair, KeyPairAnswer),
        Card("JS_C_CreateCertificateRequest", ReadCertificateRequest, CreateCertificateRequest),
        Card("JS_C_InitToken", ReadInitToken, InitToken),
        Card("JS_C_InitUserPin", ReadInitUserPin, InitUserPin),
        Card("JS_C_CountTokenObjects", ReadCountObjects, CountObjects, CountAnswer),
        Card("JS_C_GetTokenUri", ReadTokenUri, TokenUri, TextAnswer),
        Card("JS_C_GetItemUri", ReadItemUri, ItemUri, TextAnswer),
        Card("JS_C_GetSshPublicKey", ReadSshKey, SshKey, TextAnswer),
        Card("JS_C_GetCertificateTrust", ReadTrust, CertificateTrust, TrustAnswer),
    };
    return table;
}

}  // namespace velanto::bridge
