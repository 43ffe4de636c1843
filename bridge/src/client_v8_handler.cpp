#include "bridge/client_v8_handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_map>

#include "bridge/bridge_state.h"
#include "bridge/card_operation_task.h"
#include "bridge/localization.h"
#include "bridge/operation_thread.h"
#include "bridge/slot_watcher.h"
#include "cardlayer/zemlor.h"
#include "certificate_glance.h"
#include "pin_policy.h"
#include "text_util.h"

namespace velanto::bridge {

namespace {

constexpr double kArgumentsBad = 7;  // CKR_ARGUMENTS_BAD
constexpr double kPinInvalid = 161;  // CKR_PIN_INVALID

// Answers handed back at once: unsigned or signed 32-bit views of a CK_RV.
ScriptValue Unsigned(CK_RV rv) {
    return ScriptValue::Number(static_cast<std::uint32_t>(rv));
}
ScriptValue Signed(CK_RV rv) {
    return ScriptValue::Number(static_cast<std::int32_t>(static_cast<std::uint32_t>(rv)));
}

// A PIN or password read from the page, cleared when it goes out of scope.
class Secret {
  public:
    explicit Secret(const ScriptValue& value) : text_(StringFrom(value)) {}
    ~Secret() { WipeString(text_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    // The card layer takes PINs as C texts: one holding a NUL would reach the card cut short,
    // and be set shorter than typed.
    bool HoldsNul() const { return text_.find('\0') != std::string::npos; }

  private:
    std::string text_;
};

// What refuses a new PIN and its confirmation (and the current PIN, when one is given): a NUL
// in any of them, or a confirmation that differs. 0 when nothing does.
double NewPinRefusal(const Secret& fresh, const Secret& confirmation,
                     const Secret* current = nullptr) {
    if (fresh.HoldsNul() || confirmation.HoldsNul() || (current && current->HoldsNul()))
        return kArgumentsBad;
    return fresh.str() != confirmation.str() ? kPinInvalid : 0;
}

ScriptValue CertificateDetails(std::uint64_t slot, const std::string& identifier) {
    auto record = std::make_unique<CertificateRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->publicKey[0] = '0';
    record->PublickeyType = -1;
    record->certificateKeyType = -1;
    zemlor_GetCertificateDetails(slot, identifier, record.get());

    const CertificateRecord& r = *record;
    ScriptValue details = ScriptValue::Object();
    auto text = [&](const char* key, const char* field, std::size_t width) {
        details.Set(key, ScriptValue::String(FieldText(field, width)));
    };
    text("version", r.version, sizeof r.version);
    text("issuer", r.issuer, sizeof r.issuer);
    text("validFrom", r.validFrom, sizeof r.validFrom);
    text("validTo", r.validTo, sizeof r.validTo);
    text("commonName", r.commonName, sizeof r.commonName);
    text("email", r.email, sizeof r.email);
    text("certificateUsage", r.certificateUsage, sizeof r.certificateUsage);
    text("publicKey", r.publicKey, sizeof r.publicKey);

    ScriptValue serial = ScriptValue::Array();
    const int serialLength =
        std::clamp<int>(r.serialNumberLength, 0, static_cast<int>(sizeof r.serialNumber));
    for (int i = 0; i < serialLength; ++i) serial.Append(ScriptValue::Number(r.serialNumber[i]));
    details.Set("serialNumber", std::move(serial));

    ScriptValue path = ScriptValue::Array();
    const int pathLength = std::clamp<int>(r.certificationPathLength, 0, ZEMLOR_CERT_PATH_ENTRIES);
    for (int i = 0; i < pathLength; ++i) {
        path.Append(
            ScriptValue::String(FieldText(r.certificationPath[i], sizeof r.certificationPath[i])));
    }
    details.Set("certificationPath", std::move(path));

    // Raw forms, which the page writes in its own language.
    text("validFromValue", r.validFromDate, sizeof r.validFromDate);
    text("validToValue", r.validToDate, sizeof r.validToDate);
    details.Set("usageBits", ScriptValue::Number(r.keyUsageBits));
    details.Set("publicKeyType", ScriptValue::Number(r.certificateKeyType));
    details.Set("publicKeyBits", ScriptValue::Number(r.certificateKeyBits));
    AddGlanceDetails(details, GlanceAt(slot, identifier));
    return details;
}

std::int32_t ExportFormatOfName(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ZEMLOR_EXPORT_DER;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "pem" || extension == "crt" ? ZEMLOR_EXPORT_PEM : ZEMLOR_EXPORT_DER;
}

// The page joins the folder the user chose with a file name typed in the page. Only a plain
// name directly inside that folder is written, so "../x" or "a/b" cannot reach elsewhere.
bool PlainNameInFolder(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.find('\0') != std::string::npos) return false;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    auto withoutTrailingSlashes = [](std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    return withoutTrailingSlashes(path.substr(0, slash)) == withoutTrailingSlashes(folder);
}

}  // namespace

struct Dispatch {
    using Args = ScriptValueList;
    using Context = std::shared_ptr<ScriptContext>;
    using Handler = ClientV8Handler;
    using Function = void (*)(Handler&, const Args&, const Context&, ScriptValue&);

    static std::shared_ptr<TaskRunner> RendererRunner(Handler& h, const Context& context) {
        if (h.settings_.rendererRunner) return h.settings_.rendererRunner;
        return context ? context->GetTaskRunner() : nullptr;
    }

    // The common steps of every background request.
    static void Submit(Handler& h, std::shared_ptr<CardOperationTask> task,
                       const ScriptValue& callback, const Context& context) {
        BridgeState& state = SharedBridgeState();
        // The claim goes with the task: a request dropped anywhere frees its kind again.
        if (task->operation() == CardOperationTask::kTokenInfo) {
            if (state.tokenInfoBusy.exchange(true)) return;
            task->holdBusy(std::make_unique<BusyClaim>(state.tokenInfoBusy));
        } else if (task->operation() == CardOperationTask::kListCertificates) {
            if (state.certificateListBusy.exchange(true)) return;
            task->holdBusy(std::make_unique<BusyClaim>(state.certificateListBusy));
        }
        if (!h.operationThread) return;  // no successful JS_C_Init: the page gets no callback
        task->setCallback(callback.IsFunction() ? callback.AsFunction() : nullptr);
        task->setTopV8Context(context);
        task->setRendererRunner(RendererRunner(h, context));
        h.operationThread->GetTaskRunner()->PostTask(CardOperationTask::AsClosure(std::move(task)));
    }

    static void Init(Handler& h, const Args& a, const Context&, ScriptValue& ret) {
        if (!a.empty()) return;
        const CK_RV rv = zemlor_init();
        if (rv == CKR_OK) {
            if (!h.slotWatcher) {
                h.slotWatcher = std::make_unique<SlotWatcher>();
                h.slotWatcher->Start();
            }
            if (h.operationThread) h.operationThread->Stop();
            h.operationThread = std::make_unique<OperationThread>("CARD_OPERATIONS");
            // Requests accepted before were dropped or died with the previous thread; none is
            // outstanding on the new one.
            SharedBridgeState().ClearBusyFlags();
        }
        ret = Unsigned(rv);
    }

    static void Uninit(Handler& h, const Args& a, const Context&, ScriptValue& ret) {
        if (!a.empty()) return;
        if (h.slotWatcher) h.slotWatcher->Stop();
        // The running operation finishes first and the queued ones are dropped, so nothing is
        // inside the module or waiting to enter it when it is finalised.
        if (h.operationThread) {
            h.operationThread->Stop();
            h.operationThread.reset();
        }
        zemlor_fini();
        if (h.slotWatcher) {
            h.slotWatcher->Join();  // the finalised module has released its wait
            h.slotWatcher.reset();
        }
        ret = ScriptValue::Number(0);
    }

    static void GetAppVersion(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.empty()) ret = ScriptValue::String(VELANTO_APP_VERSION);
    }

    static void RegisterCallback(Handler& h, const Args& a, const Context& context,
                                 ScriptValue& ret) {
        if (a.size() != 1 || !a[0].IsFunction()) return;
        auto task = std::make_shared<V8HandlerTask>();
        task->setTopV8Context(context);
        task->setCallback(a[0].AsFunction());
        SharedBridgeState().SetSlotEventTarget(std::move(task), RendererRunner(h, context));
    }

    static void GetTokenInfo(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 2) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kTokenInfo);
        task->setSlot(SlotIdFrom(a[0]));
        Submit(h, std::move(task), a[1], context);
    }

    static void GetSlotList(Handler& h, const Args& a, const Context& context, ScriptValue& ret) {
        if (a.size() != 1) return;
        if (!a[0].IsFunction()) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        Submit(h, std::make_shared<CardOperationTask>(CardOperationTask::kSlotList), a[0], context);
    }

    static void Login(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 3) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        Secret pin(a[1]);
        if (pin.HoldsNul()) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        std::uint64_t tries = 3;
        const auto userType = static_cast<CK_USER_TYPE>(static_cast<std::int64_t>(IntFrom(a[2])));
        ret = Unsigned(zemlor_login(SlotIdFrom(a[0]), pin.c_str(), userType, &tries));
    }

    static void Logout(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 1) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        ret = Unsigned(zemlor_logout(SlotIdFrom(a[0])));
    }

    static void ChangePIN(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 6) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        Secret current(a[2]);
        Secret fresh(a[3]);
        Secret confirmation(a[4]);
        if (double refusal = NewPinRefusal(fresh, confirmation, &current)) {
            ret = ScriptValue::Number(refusal);
            return;
        }
        std::uint64_t tries = 0;
        const auto pinType = static_cast<CK_USER_TYPE>(static_cast<std::int64_t>(IntFrom(a[1])));
        ret = Unsigned(zemlor_change_pin(SlotIdFrom(a[0]), current.c_str(), fresh.c_str(), pinType,
                                         &tries, 0, BoolFrom(a[5]) ? 1 : 0));
    }

    static void UnblockPIN(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 5) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        Secret fresh(a[1]);
        Secret confirmation(a[2]);
        if (double refusal = NewPinRefusal(fresh, confirmation)) {
            ret = ScriptValue::Number(refusal);
            return;
        }
        std::uint64_t tries = 0;
        ret = Unsigned(zemlor_Unblock_pin(SlotIdFrom(a[0]), fresh.c_str(), IntFrom(a[3]), &tries, 0,
                                          BoolFrom(a[4]) ? 1 : 0));
    }

    static void GetPinPolicy(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 2) return;
        ret = BuildPinPolicy(SlotIdFrom(a[0]), IntFrom(a[1]));
    }

    static void GetDirectory(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 1 || !a[0].IsFunction()) return;
        h.directoryCallback = a[0].AsFunction();
        auto task = std::make_shared<V8HandlerTask>();
        task->setOperation(V8HandlerTask::kDirectoryAnswer);
        task->setTopV8Context(context);
        task->setCallback(h.directoryCallback);
        h.directoryTask = std::move(task);
        if (auto messenger = context ? context->GetMessenger() : nullptr) {
            messenger->SendOpenDirectory();
        }
    }

    static void GetUserDefaultLocale(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.empty()) ret = ScriptValue::String(languagePreference());
    }

    static void GetLocales(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (!a.empty()) return;
        ScriptValue list = ScriptValue::Array();
        for (auto& text : Localization::getInstance().ReadCatalogues()) {
            list.Append(text ? ScriptValue::String(std::move(*text)) : ScriptValue::Undefined());
        }
        ret = std::move(list);
    }

    static void ExportCertificate(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 2) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kListCertificates);
        task->setSlot(SlotIdFrom(a[0]));
        Submit(h, std::move(task), a[1], context);
    }

    // (slot, identifier, callback(code, counts)[, ZEMLOR_DELETE_ flags]).
    static void DeleteCertificate(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 3 && a.size() != 4) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kDeleteCertificate);
        task->setSlot(SlotIdFrom(a[0]));
        // Only the empty text means every item; an identifier that is no text deletes nothing.
        if (!a[1].IsString()) task->setArgumentsBad();
        task->setCertificateId(StringFrom(a[1]));
        if (a.size() == 4) {
            const double flags = a[3].IsNumber() ? a[3].AsNumber() : -1;
            bool known = false;
            for (std::uint32_t f = 0; f <= (ZEMLOR_DELETE_KEEP_KEYS | ZEMLOR_DELETE_COUNT_ONLY);
                 ++f)
                known = known || flags == f;
            if (!known)
                task->setArgumentsBad();
            else
                task->setDeleteFlags(static_cast<std::uint32_t>(flags));
        }
        Submit(h, std::move(task), a[2], context);
    }

    static void InitImportCertificate(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 4) return;
        Secret password(a[2]);
        if (password.HoldsNul()) {
            ret = ScriptValue::Number(kArgumentsBad);
            return;
        }
        ret = Signed(
            zemlor_InitImportCert(StringFrom(a[0]), IntFrom(a[1]), password.str(), BoolFrom(a[3])));
    }

    static void ImportCertificate(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 4) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kImportCertificate);
        task->setSlot(SlotIdFrom(a[0]));
        {
            Secret password(a[1]);
            if (password.HoldsNul()) task->setArgumentsBad();
            task->setPassword(password.str());
        }
        task->setKeyContainerOption(IntFrom(a[2]));
        Submit(h, std::move(task), a[3], context);
    }

    static void FinalImportCertificate(Handler&, const Args&, const Context&, ScriptValue& ret) {
        ret = Signed(zemlor_FinalImportCert());
    }

    static void GetCertificateDetails(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 2) return;
        ret = CertificateDetails(SlotIdFrom(a[0]), StringFrom(a[1]));
    }

    static void ExportCertificateFile(Handler& h, const Args& a, const Context& context,
                                      ScriptValue&) {
        if (a.size() < 4 || a.size() > 6) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kExportCertificateFile);
        task->setSlot(SlotIdFrom(a[0]));
        task->setCertificateId(StringFrom(a[1]));
        const std::string path = StringFrom(a[2]);
        const std::string folder = h.directoryTask ? h.directoryTask->chosenDirectory() : "";
        if (!PlainNameInFolder(path, folder)) task->setArgumentsBad();
        task->setDestinationPath(path);
        // A file already there stays unless the page says true: it asks the holder first.
        if (a.size() == 6) task->setReplace(a[5].IsBoolean() && a[5].AsBool());
        // Without a format the name's extension decides: text for .pem and .crt, DER else.
        if (a.size() >= 5) {
            const double format = a[4].IsNumber() ? a[4].AsNumber() : -1;
            if (format != ZEMLOR_EXPORT_DER && format != ZEMLOR_EXPORT_PEM &&
                format != ZEMLOR_EXPORT_PEM_CHAIN)
                task->setArgumentsBad();
            else
                task->setExportFormat(static_cast<std::int32_t>(format));
        } else {
            task->setExportFormat(ExportFormatOfName(path));
        }
        Submit(h, std::move(task), a[3], context);
    }

    // (slot) -> the ZEMLOR_KEYPAIR_ bits of the key pairs the token can make and sign
    // requests with; 0 when it can make none or the module cannot be asked.
    static void GetKeyPairChoices(Handler&, const Args& a, const Context&, ScriptValue& ret) {
        if (a.size() != 1) return;
        std::uint32_t choices = 0;
        if (zemlor_GetKeyPairChoices(SlotIdFrom(a[0]), &choices) != CKR_OK) choices = 0;
        ret = ScriptValue::Number(choices);
    }

    // (slot, choice, label, usage option, callback(code, identifier)).
    static void GenerateKeyPair(Handler& h, const Args& a, const Context& context, ScriptValue&) {
        if (a.size() != 5) return;
        auto task = std::make_shared<CardOperationTask>(CardOperationTask::kGenerateKeyPair);
        task->setSlot(SlotIdFrom(a[0]));
        const std::string label = StringFrom(a[2]);
        if (label.find('\0') != std::string::npos) task->setArgumentsBad();
        task->setKeyPair(static_cast<std::uint32_t>(IntFrom(a[1])), label);
        task->setKeyContainerOption(IntFrom(a[3]));
        Submit(h, std::move(task), a[4], context);
    }

    // (slot, item identifier, common name, e-mail, organisation, path, callback(code)). The
    // path is a ".csr" file directly inside the folder the user chose last.
    static void CreateCertificateRequest(Handler& h, const Args& a, const Context& context,
                                         ScriptValue&) {
        if (a.size() != 7) return;
        auto task =
            std::make_shared<CardOperationTask>(CardOperationTask::kCreateCertificateRequest);
        task->setSlot(SlotIdFrom(a[0]));
        task->setCertificateId(StringFrom(a[1]));
        task->setSubject(StringFrom(a[2]), StringFrom(a[3]), StringFrom(a[4]));
        const std::string path = StringFrom(a[5]);
        const std::string folder = h.directoryTask ? h.directoryTask->chosenDirectory() : "";
        const bool csr = path.size() > 4 && path.compare(path.size() - 4, 4, ".csr") == 0;
        if (!csr || !PlainNameInFolder(path, folder)) task->setArgumentsBad();
        task->setDestinationPath(path);
        Submit(h, std::move(task), a[6], context);
    }

    static const std::unordered_map<std::string, Function>& Table() {
        static const std::unordered_map<std::string, Function> table = {
            {"JS_C_Init", Init},
            {"JS_C_GetTokenInfo", GetTokenInfo},
            {"JS_C_GetSlotList", GetSlotList},
            {"JS_C_Login", Login},
            {"JS_C_ChangePIN", ChangePIN},
            {"JS_C_UnblockPIN", UnblockPIN},
            {"JS_C_InitImportCertificate", InitImportCertificate},
            {"JS_C_ImportCertificate", ImportCertificate},
            {"JS_C_FinalImportCertificate", FinalImportCertificate},
            {"JS_C_ExportCertificate", ExportCertificate},
            {"JS_C_GetCertificateDetails", GetCertificateDetails},
            {"JS_C_DeleteCertificate", DeleteCertificate},
            {"JS_C_GetPinPolicy", GetPinPolicy},
            {"JS_C_Uninit", Uninit},
            {"JS_C_RegisterCallback", RegisterCallback},
            {"JS_C_Logout", Logout},
            {"JS_C_ExportCertificateFile", ExportCertificateFile},
            {"JS_C_GetAppVersion", GetAppVersion},
            {"JS_C_GetUserDefaultLocale", GetUserDefaultLocale},
            {"JS_C_GetLocales", GetLocales},
            {"JS_C_GetDirectory", GetDirectory},
            {"JS_C_GetKeyPairChoices", GetKeyPairChoices},
            {"JS_C_GenerateKeyPair", GenerateKeyPair},
            {"JS_C_CreateCertificateRequest", CreateCertificateRequest},
        };
        return table;
    }
};

ClientV8Handler::ClientV8Handler() = default;

ClientV8Handler::~ClientV8Handler() = default;

std::shared_ptr<ClientV8Handler> ClientV8Handler::GetInstance() {
    // Never destroyed: its threads may still be inside the module when the process exits.
    static auto* instance = new std::shared_ptr<ClientV8Handler>(new ClientV8Handler());
    return *instance;
}

void ClientV8Handler::Configure(const Settings& settings) {
    settings_ = settings;
    zemlor_setModulePath(settings.modulePath.c_str());
    Localization::getInstance().SetFolders(settings.dataFolder, settings.localeFolder);
}

bool ClientV8Handler::Execute(const std::string& name, const ScriptValueList& arguments,
                              const std::shared_ptr<ScriptContext>& context, ScriptValue& retval) {
    const auto& table = Dispatch::Table();
    auto entry = table.find(name);
    if (entry == table.end()) return false;
    retval = ScriptValue();
    try {
        entry->second(*this, arguments, context, retval);
    } catch (...) {
        retval = ScriptValue();  // the page sees undefined rather than an exception
    }
    return true;
}

void ClientV8Handler::OpenDirectoryCallback(const std::string& path) {
    if (!directoryTask) return;
    directoryTask->setChosenDirectory(path);
    std::shared_ptr<TaskRunner> runner = settings_.rendererRunner;
    if (!runner) return;
    runner->PostTask([task = directoryTask] { task->Execute(); });
}

}  // namespace velanto::bridge
