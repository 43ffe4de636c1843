#include "bridge/card_operation_task.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "bridge/bridge_state.h"
#include "cardlayer/zemlor.h"
#include "certificate_glance.h"
#include "text_util.h"

namespace velanto::bridge {

namespace {

const char* PinStateName(std::uint8_t state) {
    switch (state) {
        case ZEMLOR_PIN_STATE_COUNT_LOW:
            return "countLow";
        case ZEMLOR_PIN_STATE_FINAL_TRY:
            return "finalTry";
        case ZEMLOR_PIN_STATE_LOCKED:
            return "locked";
        default:
            return "normal";
    }
}

void PrepareCertificateRecords(std::vector<CertificateRecord>& records, std::size_t count) {
    records.assign(count, CertificateRecord{});
    for (auto& record : records) {
        std::memset(&record, 0, sizeof record);
        record.publicKey[0] = '0';
        record.PublickeyType = -1;
    }
}

ScriptValue TokenObject(const TokenSummary& t) {
    ScriptValue token = ScriptValue::Object();
    token.Set("tokenName", ScriptValue::String(FieldText(t.tokenName, sizeof t.tokenName)));
    token.Set("firmwareVersion",
              ScriptValue::String(FieldText(t.firmwareVersion, sizeof t.firmwareVersion)));
    token.Set("serialNumber",
              ScriptValue::String(FieldText(t.serialNumber, sizeof t.serialNumber)));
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
    token.Set("bioTypeFlags", ScriptValue::Boolean(t.bioTypeFlags != 0));
    token.Set("tokenInitialized", ScriptValue::Boolean(t.tokenInitialized));
    token.Set("userPinTriesReported", ScriptValue::Boolean(t.userPinTriesReported));
    token.Set("userPinState", ScriptValue::String(PinStateName(t.userPinState)));
    token.Set("userPinToBeChanged", ScriptValue::Boolean(t.userPinToBeChanged));
    token.Set("adminPinTriesReported", ScriptValue::Boolean(t.adminPinTriesReported));
    token.Set("adminPinState", ScriptValue::String(PinStateName(t.adminPinState)));
    token.Set("adminPinToBeChanged", ScriptValue::Boolean(t.adminPinToBeChanged));
    return token;
}

ScriptValue SlotArray(std::int32_t count) {
    ScriptValue slots = ScriptValue::Array();
    if (count <= 0) return slots;
    // The filling query runs here, on the renderer thread. A token inserted since the count
    // was taken makes the array too small: it grows to the new count, a few times at most.
    std::vector<SlotEntry> entries;
    std::int32_t filled = count;
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    for (int round = 0; rv == CKR_BUFFER_TOO_SMALL && round < 4; ++round) {
        if (filled <= 0) return slots;
        entries.assign(static_cast<std::size_t>(filled), SlotEntry{});
        rv = zemlor_getReaderList(&filled, entries.data());
    }
    if (rv != CKR_OK) return slots;
    filled = std::min<std::int32_t>(filled, static_cast<std::int32_t>(entries.size()));
    for (std::int32_t i = 0; i < filled; ++i) {
        const SlotEntry& e = entries[static_cast<std::size_t>(i)];
        ScriptValue slot = ScriptValue::Object();
        slot.Set("slotID", SlotIdValue(e.slotID));
        slot.Set("slotName", ScriptValue::String(FieldText(e.slotName, sizeof e.slotName)));
        slot.Set("tokenName", ScriptValue::String(FieldText(e.tokenName, 32)));
        slot.Set("tokenInitialized", ScriptValue::Boolean(e.tokenInitialized));
        slots.Append(std::move(slot));
    }
    return slots;
}

ScriptValue CertificateObject(const CertificateRecord& r, const std::optional<Glance>& glance) {
    ScriptValue cert = ScriptValue::Object();
    cert.Set("CertificateID",
             ScriptValue::String(FieldText(r.CertificateID, sizeof r.CertificateID)));
    cert.Set("CertificateLabel",
             ScriptValue::String(FieldText(r.CertificateLabel, sizeof r.CertificateLabel)));
    // The subject's common name, which an exported file is named after.
    cert.Set("CommonName", ScriptValue::String(FieldText(r.commonName, sizeof r.commonName)));
    cert.Set("ExpirationDate",
             ScriptValue::String(FieldText(r.ExpirationDate, sizeof r.ExpirationDate)));
    cert.Set("KeyUsage", ScriptValue::String(FieldText(r.KeyUsage, sizeof r.KeyUsage)));
    cert.Set("PublickeyType", ScriptValue::Number(r.PublickeyType));
    cert.Set("PublickeySize", ScriptValue::Number(r.PublickeySize));
    cert.Set("IsCertCA", ScriptValue::Boolean(r.IsCertCA != 0));
    // Raw forms, which the page writes in its own language.
    cert.Set("ExpirationDateValue",
             ScriptValue::String(FieldText(r.validToDate, sizeof r.validToDate)));
    cert.Set("KeyUsageBits", ScriptValue::Number(r.keyUsageBits));
    // Whole days of validity left (negative once expired); null for a key pair.
    cert.Set("ExpiresInDays", glance ? ScriptValue::Number(static_cast<double>(glance->daysLeft))
                                     : ScriptValue::Null());
    return cert;
}

}  // namespace

struct CardOperationTask::Results {
    TokenSummary summary{};
    std::int32_t slotCount = 0;
    std::vector<CertificateRecord> records;
    std::vector<std::optional<Glance>> glances;
    CK_ULONG recordCount = 0;
    std::string generatedId;
    ZemlorDeletionCount deleted{};
};

namespace {

const std::optional<Glance>& GlanceOf(const CardOperationTask::Results& results, std::size_t i) {
    static const std::optional<Glance> kNone;
    return i < results.glances.size() ? results.glances[i] : kNone;
}

// Certificates with a private key that expired or expire soon, for the UI process to notify.
void ReportAttention(const CardOperationTask::Results& results,
                     const std::shared_ptr<Messenger>& messenger) {
    if (!messenger) return;
    for (CK_ULONG i = 0; i < results.recordCount; ++i) {
        const CertificateRecord& r = results.records[i];
        const std::optional<Glance>& glance = GlanceOf(results, i);
        if (!glance || r.PublickeyType < 0 || glance->daysLeft > kAttentionDays) continue;
        std::string name = FieldText(r.commonName, sizeof r.commonName);
        if (name.empty() || name == "-")
            name = FieldText(r.CertificateLabel, sizeof r.CertificateLabel);
        messenger->SendCertificateAttention(glance->facts.sha256Fingerprint, name,
                                            glance->daysLeft);
    }
}

}  // namespace

CardOperationTask::CardOperationTask(std::int32_t operation) : operation_(operation) {}

CardOperationTask::~CardOperationTask() {
    WipeString(password_);
}

void CardOperationTask::setCallback(std::shared_ptr<ScriptFunction> callback) {
    callback_ = std::move(callback);
}

void CardOperationTask::setTopV8Context(std::shared_ptr<ScriptContext> context) {
    context_ = std::move(context);
    contextRunner_ = context_ ? context_->GetTaskRunner() : nullptr;
}

void CardOperationTask::setPassword(std::string password) {
    WipeString(password_);
    password_ = std::move(password);
}

std::function<void()> CardOperationTask::AsClosure(std::shared_ptr<CardOperationTask> task) {
    return [task = std::move(task)]() mutable { Execute(std::move(task)); };
}

void CardOperationTask::Execute(std::shared_ptr<CardOperationTask> task) {
    if (!task) return;
    if (!task->delivering_) {
        task->CardPhase();
        task->delivering_ = true;
        std::shared_ptr<TaskRunner> back =
            task->contextRunner_ ? task->contextRunner_ : task->rendererRunner_;
        // Without a runner the result is dropped here.
        if (back) back->PostTask(AsClosure(std::move(task)));
        return;
    }
    task->DeliveryPhase();
}

void CardOperationTask::CardPhase() {
    BridgeState& state = SharedBridgeState();
    results_ = std::make_unique<Results>();
    if (argumentsBad_) {
        result_ = static_cast<std::int32_t>(CKR_ARGUMENTS_BAD);
        return;
    }
    CK_RV rv = CKR_OK;
    try {
        switch (operation_) {
            case kTokenInfo:
                state.tokenInfoBusy = true;
                rv = zemlor_get_tokenInfo(slot_, &results_->summary);
                break;
            case kSlotList:
                rv = zemlor_getReaderList(&results_->slotCount, nullptr);
                break;
            case kDeleteCertificate:
                rv = zemlor_DeleteItems(slot_,
                                        certificateId_.empty() ? nullptr : certificateId_.c_str(),
                                        deleteFlags_, &results_->deleted);
                break;
            case kImportCertificate:
                rv = zemlor_ImportCert(slot_, password_, keyContainerOption_);
                WipeString(password_);
                break;
            case kListCertificates: {
                state.certificateListBusy = true;
                // Start with the usual room and grow to what the token holds; a token that
                // gains items between the two calls gets one more round.
                CK_ULONG room = ZEMLOR_DEFAULT_CERT_RECORDS;
                for (int round = 0; round < 4; ++round) {
                    PrepareCertificateRecords(results_->records, room);
                    CK_ULONG count = room;
                    rv = zemlor_GetCertificatesAttribute(slot_, results_->records.data(), &count);
                    results_->recordCount = count;
                    if (rv != CKR_BUFFER_TOO_SMALL || count <= room) break;
                    room = count;
                }
                if (results_->recordCount > results_->records.size()) {
                    results_->recordCount = results_->records.size();
                }
                if (rv == CKR_OK) {
                    for (CK_ULONG i = 0; i < results_->recordCount; ++i) {
                        const CertificateRecord& r = results_->records[i];
                        results_->glances.push_back(
                            GlanceAt(slot_, FieldText(r.CertificateID, sizeof r.CertificateID)));
                    }
                }
                break;
            }
            case kExportCertificateFile:
                rv = zemlor_ExportCertificateTo(slot_, certificateId_, destinationPath_,
                                                exportFormat_, replace_);
                break;
            case kGenerateKeyPair:
                rv = zemlor_GenerateKeyPair(slot_, keyChoice_, label_, keyContainerOption_,
                                            &results_->generatedId);
                break;
            case kCreateCertificateRequest:
                rv = zemlor_CreateCertificateRequest(slot_, certificateId_, commonName_, email_,
                                                     organisation_, destinationPath_);
                break;
            default:
                rv = CKR_OK;
                break;
        }
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    result_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

void CardOperationTask::DeliveryPhase() {
    // The busy flag is free again once this phase is left, by whatever way.
    std::unique_ptr<BusyClaim> busy = std::move(busy_);
    // A context that is gone gets nothing, but the bookkeeping below still happens.
    const bool live = context_ && context_->GetTaskRunner();
    ScriptValueList arguments;
    arguments.push_back(ScriptValue::Number(result_));
    try {
        switch (operation_) {
            case kTokenInfo:
                if (live) {
                    arguments.push_back(result_ == 0 ? TokenObject(results_->summary)
                                                     : ScriptValue::Null());
                }
                break;
            case kSlotList:
                if (live) {
                    arguments.push_back(result_ == 0 ? SlotArray(results_->slotCount)
                                                     : ScriptValue::Array());
                }
                break;
            case kListCertificates:
                if (live) {
                    if (result_ == 0 && results_->recordCount != 0) {
                        ScriptValue list = ScriptValue::Array();
                        for (CK_ULONG i = 0; i < results_->recordCount; ++i) {
                            list.Append(
                                CertificateObject(results_->records[i], GlanceOf(*results_, i)));
                        }
                        arguments.push_back(std::move(list));
                        ReportAttention(*results_, context_->GetMessenger());
                    } else {
                        arguments.push_back(ScriptValue::Null());
                    }
                }
                results_->records.clear();
                break;
            case kDeleteCertificate:
                if (live) {
                    const ZemlorDeletionCount& n = results_->deleted;
                    ScriptValue counts = ScriptValue::Object();
                    counts.Set("certificates", ScriptValue::Number(n.certificates));
                    counts.Set("publicKeys", ScriptValue::Number(n.publicKeys));
                    counts.Set("privateKeys", ScriptValue::Number(n.privateKeys));
                    arguments.push_back(std::move(counts));
                }
                break;
            case kGenerateKeyPair:
                if (live) {
                    arguments.push_back(result_ == 0 ? ScriptValue::String(results_->generatedId)
                                                     : ScriptValue::Null());
                }
                break;
            default:
                break;
        }
        // Free before the page hears back, so that its callback may ask again at once.
        busy.reset();
        if (live && callback_) callback_->Notify(arguments);
    } catch (...) {
        // A failure while building the answer leaves the page without it, never with a throw.
    }
    results_.reset();
}

}  // namespace velanto::bridge
