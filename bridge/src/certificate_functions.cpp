#include "certificate_functions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velanto::bridge {

namespace {

void PrepareCertificateRecord(CertificateRecord& record) {
    std::memset(&record, 0, sizeof record);
    record.publicKey[0] = '0';
    record.PublickeyType = -1;
}

ScriptValue CertificateObject(const CertificateRecord& r, const std::optional<Glance>& glance) {
    ScriptValue cert = ScriptValue::Object();
    cert.Set("CertificateID",
             ScriptValue::String(FieldText(r.CertificateID, sizeof r.CertificateID)));
    cert.Set("CertificateLabel",
             ScriptValue::String(NameText(r.CertificateLabel, sizeof r.CertificateLabel)));
    // The subject's common name, which an exported file is named after.
    cert.Set("CommonName", ScriptValue::String(NameText(r.commonName, sizeof r.commonName)));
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
    // What the item holds, and the name of a key item without certificate.
    cert.Set("ItemKind", ScriptValue::Number(r.itemKind));
    cert.Set("KeyLabel", ScriptValue::String(NameText(r.keyLabel, sizeof r.keyLabel)));
    // The certificate's own key type (1 RSA, 3 EC, 0 other, -1 no certificate).
    cert.Set("CertificateKeyType", ScriptValue::Number(r.certificateKeyType));
    // What the page's filter reads beside the caption: the issuer and the serial number (lower-case
    // hex, as the details show it); "-" for an item without certificate.
    cert.Set("Issuer", ScriptValue::String(NameText(r.issuer, sizeof r.issuer)));
    const int serialLength =
        std::clamp<int>(r.serialNumberLength, 0, static_cast<int>(sizeof r.serialNumber));
    std::string serial(static_cast<std::size_t>(serialLength) * 2 + 1, '\0');
    std::size_t written = 0;
    if (serialLength == 0 || OPENSSL_buf2hexstr_ex(serial.data(), serial.size(), &written,
                                                   r.serialNumber, serialLength, '\0') != 1)
        written = 0;
    serial.resize(written > 0 ? written - 1 : 0);
    for (char& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cert.Set("SerialNumber", ScriptValue::String(serial.empty() ? "-" : serial));
    return cert;
}

// Certificates with a private key that expired or expire soon, for the UI process to notify.
void ReportAttention(const ListingRequest& r, Messenger& messenger) {
    for (CK_ULONG i = 0; i < r.count; ++i) {
        const CertificateRecord& record = r.records[i];
        const std::optional<Glance>& glance = r.glances[i];
        if (!glance || record.PublickeyType < 0 || glance->daysLeft > kAttentionDays) continue;
        std::string name = FieldText(record.commonName, sizeof record.commonName);
        if (name.empty() || name == "-")
            name = FieldText(record.CertificateLabel, sizeof record.CertificateLabel);
        messenger.SendCertificateAttention(glance->facts.sha256Fingerprint, name, glance->daysLeft);
    }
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

constexpr std::int32_t kArgumentsBad = static_cast<std::int32_t>(CKR_ARGUMENTS_BAD);

}  // namespace

// (slot, callback(code, list or null)): every certificate and key pair of the token.
bool ReadListing(const Args& a, HandlerState&, ListingRequest& r) {
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV ListCertificates(ListingRequest& r) {
    // The usual room first. A token that holds more was read whole all the same: the rest
    // comes from what that one listing kept, so that the token is not read a second time.
    CK_ULONG count = ZEMLOR_DEFAULT_CERT_RECORDS;
    r.records.resize(count);
    for (auto& record : r.records) PrepareCertificateRecord(record);
    CK_RV rv = zemlor_GetCertificatesAttribute(r.slot, r.records.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL && count > r.records.size()) {
        r.records.resize(count);
        rv = zemlor_GetListedCertificates(r.slot, r.records.data(), &count);
    }
    r.count = std::min<CK_ULONG>(count, r.records.size());
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < r.count; ++i) {
        const CertificateRecord& record = r.records[i];
        r.glances.push_back(
            GlanceAt(r.slot, FieldText(record.CertificateID, sizeof record.CertificateID)));
    }
    return rv;
}

void ListingAnswer(ListingRequest& r, Reply& reply) {
    if (!reply.live) return;
    if (reply.code() != 0 || r.count == 0) {
        reply.arguments.push_back(ScriptValue::Null());
        return;
    }
    ScriptValue list = ScriptValue::Array();
    for (CK_ULONG i = 0; i < r.count; ++i)
        list.Append(CertificateObject(r.records[i], r.glances[i]));
    reply.arguments.push_back(std::move(list));
    if (reply.messenger) ReportAttention(r, *reply.messenger);
}

// (slot, identifier, callback(code, details)).
bool ReadDetails(const Args& a, HandlerState&, DetailsRequest& r) {
    if (a.size() != 3 || !r.TakeCallback(a[2])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    return true;
}

CK_RV ReadCertificateDetails(DetailsRequest& r) {
    PrepareCertificateRecord(r.record);
    r.record.certificateKeyType = -1;
    zemlor_GetCertificateDetails(r.slot, r.identifier, &r.record);
    r.glance = GlanceAt(r.slot, r.identifier);
    // The details are what the card gave; fields it could not give stay empty.
    return CKR_OK;
}

void DetailsAnswer(DetailsRequest& request, Reply& reply) {
    const CertificateRecord& r = request.record;
    ScriptValue details = ScriptValue::Object();
    auto text = [&](const char* key, const char* field, std::size_t width) {
        details.Set(key, ScriptValue::String(FieldText(field, width)));
    };
    text("version", r.version, sizeof r.version);
    details.Set("issuer", ScriptValue::String(NameText(r.issuer, sizeof r.issuer)));
    text("validFrom", r.validFrom, sizeof r.validFrom);
    text("validTo", r.validTo, sizeof r.validTo);
    details.Set("commonName", ScriptValue::String(NameText(r.commonName, sizeof r.commonName)));
    text("email", r.email, sizeof r.email);
    text("certificateUsage", r.certificateUsage, sizeof r.certificateUsage);
    text("publicKey", r.publicKey, sizeof r.publicKey);

    ScriptValue serial = ScriptValue::Array();
    const int serialLength =
        std::clamp<int>(r.serialNumberLength, 0, static_cast<int>(sizeof r.serialNumber));
    for (int i = 0; i < serialLength; ++i) serial.Append(ScriptValue::Number(r.serialNumber[i]));
    details.Set("serialNumber", std::move(serial));

    ScriptValue path = ScriptValue::Array();
    ScriptValue marks = ScriptValue::Array();
    const int pathLength = std::clamp<int>(r.certificationPathLength, 0, ZEMLOR_CERT_PATH_ENTRIES);
    for (int i = 0; i < pathLength; ++i) {
        path.Append(
            ScriptValue::String(FieldText(r.certificationPath[i], sizeof r.certificationPath[i])));
        marks.Append(ScriptValue::Number(r.certificationPathMarks[i]));
    }
    details.Set("certificationPath", std::move(path));

    // Raw forms, which the page writes in its own language.
    text("validFromValue", r.validFromDate, sizeof r.validFromDate);
    text("validToValue", r.validToDate, sizeof r.validToDate);
    details.Set("usageBits", ScriptValue::Number(r.keyUsageBits));
    details.Set("publicKeyType", ScriptValue::Number(r.certificateKeyType));
    details.Set("publicKeyBits", ScriptValue::Number(r.certificateKeyBits));
    AddGlanceDetails(details, request.glance);
    // Per path entry: 1 an authority, 2 its signature verifies, 4 it does not.
    details.Set("certificationPathMarks", std::move(marks));
    details.Set("issuerOnToken", ScriptValue::Boolean(r.issuerOnToken != 0));
    details.Set("itemKind", ScriptValue::Number(r.itemKind));
    details.Set("keyLabel", ScriptValue::String(NameText(r.keyLabel, sizeof r.keyLabel)));
    reply.arguments.push_back(std::move(details));
}

// (slot, identifier, callback(code, counts)[, ZEMLOR_DELETE_ flags]). Only the empty text
// means every item; an identifier that is no text deletes nothing.
bool ReadDeletion(const Args& a, HandlerState&, DeletionRequest& r) {
    if ((a.size() != 3 && a.size() != 4) || !r.TakeCallback(a[2])) return false;
    r.slot = SlotIdFrom(a[0]);
    if (!a[1].IsString()) r.refusal = kArgumentsBad;
    r.identifier = StringFrom(a[1]);
    if (a.size() == 4) {
        const double flags = a[3].IsNumber() ? a[3].AsNumber() : -1;
        bool known = false;
        for (std::uint32_t f = 0; f <= (ZEMLOR_DELETE_KEEP_KEYS | ZEMLOR_DELETE_COUNT_ONLY); ++f)
            known = known || flags == f;
        if (known)
            r.flags = static_cast<std::uint32_t>(flags);
        else
            r.refusal = kArgumentsBad;
    }
    return true;
}

CK_RV DeleteCertificate(DeletionRequest& r) {
    return zemlor_DeleteItems(r.slot, r.identifier.empty() ? nullptr : r.identifier.c_str(),
                              r.flags, &r.count);
}

// What went, or with ZEMLOR_DELETE_COUNT_ONLY would go.
void DeletionAnswer(DeletionRequest& r, Reply& reply) {
    ScriptValue counts = ScriptValue::Object();
    counts.Set("certificates", ScriptValue::Number(r.count.certificates));
    counts.Set("publicKeys", ScriptValue::Number(r.count.publicKeys));
    counts.Set("privateKeys", ScriptValue::Number(r.count.privateKeys));
    reply.arguments.push_back(std::move(counts));
}

// (slot, file bytes, password, callback(code, info)).
bool ReadImportFile(const Args& a, HandlerState&, ImportFileRequest& r) {
    if (a.size() != 4 || !r.TakeCallback(a[3])) return false;
    r.slot = SlotIdFrom(a[0]);
    if (!a[1].IsBytes()) r.refusal = kArgumentsBad;
    r.content = a[1].AsBytes();
    r.password.Read(a[2]);
    if (r.password.HoldsNul()) r.refusal = kArgumentsBad;
    return true;
}

CK_RV ReadAndWeighImportFile(ImportFileRequest& r) {
    SharedBridgeState().ImportFileReadFor(r.slot);
    CK_RV rv = zemlor_InitImportCert(r.content, r.password.str(), &r.file);
    // The card layer holds what it decoded; the bytes are not kept twice.
    std::vector<unsigned char>().swap(r.content);
    return rv == CKR_OK ? zemlor_PlanImportCert(r.slot, &r.plan) : rv;
}

// What the read found in the file and on the token: the page words its summary and the
// question whether to replace from it.
void ImportFileAnswer(ImportFileRequest& r, Reply& reply) {
    if (!reply.live) return;
    ScriptValue info = ScriptValue::Object();
    info.Set("kind", ScriptValue::Number(r.file.kind));
    info.Set("withKey", ScriptValue::Boolean(r.file.withKey));
    info.Set("name", ScriptValue::String(r.file.name));
    info.Set("authorities", ScriptValue::Number(r.file.authorities));
    info.Set("leftOut", ScriptValue::Number(r.file.leftOut));
    info.Set("authoritiesWritten", ScriptValue::Number(r.plan.authoritiesWritten));
    info.Set("present", ScriptValue::Boolean(r.plan.present));
    ScriptValue replaced = ScriptValue::Array();
    for (const std::string& name : r.plan.replaced) replaced.Append(ScriptValue::String(name));
    info.Set("replaced", std::move(replaced));
    info.Set("replacedKeyPairs", ScriptValue::Number(r.plan.replacedKeyPairs));
    reply.arguments.push_back(std::move(info));
}

// (slot, password, key container option, replace, callback(code)), after the file was read.
// The file was opened as it was read: the password is given once, to the read, and any other
// here is refused unread. Whatever the answer, the opened file is let go.
bool ReadImport(const Args& a, HandlerState&, ImportRequest& r) {
    if (a.size() != 5 || !r.TakeCallback(a[4])) return false;
    r.slot = SlotIdFrom(a[0]);
    if (!a[1].IsString() || !a[1].AsString().empty()) {
        r.refusal = kArgumentsBad;
        SharedBridgeState().ReleaseImport();
    }
    r.keyContainer = IntFrom(a[2]);
    r.replace = BoolFrom(a[3]);
    return true;
}

CK_RV ImportCertificate(ImportRequest& r) {
    BridgeState& state = SharedBridgeState();
    state.ImportBegins();
    const CK_RV rv = zemlor_ImportCert(r.slot, "", r.keyContainer, r.replace);
    state.ImportEnded();
    return rv;
}

// (slot, identifier, path, callback(code)[, format[, replace]]). Without a format the name's
// extension decides: text for .pem and .crt, DER else. A file already there stays unless replace
// is true: the page asks the holder first.
bool ReadExportFile(const Args& a, HandlerState& state, ExportFileRequest& r) {
    if (a.size() < 4 || a.size() > 6 || !r.TakeCallback(a[3])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    r.path = StringFrom(a[2]);
    if (!PlainNameInFolder(r.path, state.ChosenFolder())) r.refusal = kArgumentsBad;
    r.replace = a.size() == 6 && a[5].IsBoolean() && a[5].AsBool();
    if (a.size() >= 5) {
        const double format = a[4].IsNumber() ? a[4].AsNumber() : -1;
        if (format != ZEMLOR_EXPORT_DER && format != ZEMLOR_EXPORT_PEM &&
            format != ZEMLOR_EXPORT_PEM_CHAIN && format != ZEMLOR_EXPORT_PUBLIC_KEY_PEM)
            r.refusal = kArgumentsBad;
        else
            r.format = static_cast<std::int32_t>(format);
    } else {
        r.format = ExportFormatOfName(r.path);
    }
    return true;
}

CK_RV ExportCertificateFile(ExportFileRequest& r) {
    return zemlor_ExportCertificateTo(r.slot, r.identifier, r.path, r.format, r.replace);
}

// (slot, callback(code, bits)): the ZEMLOR_KEYPAIR_ bits of the key pairs the token can make
// and sign requests with; 0 when it can make none or the module cannot be asked.
bool ReadChoices(const Args& a, HandlerState&, ChoicesRequest& r) {
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV KeyPairChoices(ChoicesRequest& r) {
    const CK_RV rv = zemlor_GetKeyPairChoices(r.slot, &r.choices);
    if (rv != CKR_OK) r.choices = 0;
    return rv;
}

void ChoicesAnswer(ChoicesRequest& r, Reply& reply) {
    reply.arguments.push_back(ScriptValue::Number(r.choices));
}

// (slot, choice, label, usage option, callback(code, identifier or null)).
bool ReadKeyPair(const Args& a, HandlerState&, KeyPairRequest& r) {
    if (a.size() != 5 || !r.TakeCallback(a[4])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.choice = static_cast<std::uint32_t>(IntFrom(a[1]));
    r.label = StringFrom(a[2]);
    if (r.label.find('\0') != std::string::npos) r.refusal = kArgumentsBad;
    r.usage = IntFrom(a[3]);
    return true;
}

CK_RV GenerateKeyPair(KeyPairRequest& r) {
    return zemlor_GenerateKeyPair(r.slot, r.choice, r.label, r.usage, &r.identifier);
}

void KeyPairAnswer(KeyPairRequest& r, Reply& reply) {
    reply.arguments.push_back(reply.code() == 0 ? ScriptValue::String(r.identifier)
                                                : ScriptValue::Null());
}

// (slot, item identifier, common name, e-mail, organisation, path, callback(code)). The path
// is a ".csr" file directly inside the folder the user chose last.
bool ReadCertificateRequest(const Args& a, HandlerState& state, CertificateRequestRequest& r) {
    if (a.size() != 7 || !r.TakeCallback(a[6])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    r.commonName = StringFrom(a[2]);
    r.email = StringFrom(a[3]);
    r.organisation = StringFrom(a[4]);
    r.path = StringFrom(a[5]);
    const bool csr = r.path.size() > 4 && r.path.compare(r.path.size() - 4, 4, ".csr") == 0;
    if (!csr || !PlainNameInFolder(r.path, state.ChosenFolder())) r.refusal = kArgumentsBad;
    return true;
}

CK_RV CreateCertificateRequest(CertificateRequestRequest& r) {
    return zemlor_CreateCertificateRequest(r.slot, r.identifier, r.commonName, r.email,
                                           r.organisation, r.path);
}

void FinalImportCertificate(const Args&, HandlerState&, const Context&, ScriptValue& ret) {
    SharedBridgeState().ReleaseImport();
    ret = ScriptValue::Number(0);
}

}  // namespace velanto::bridge
