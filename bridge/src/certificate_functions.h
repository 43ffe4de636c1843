// The certificate and enrolment rows of the dispatcher's table: their requests, argument
// checks, card work and conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "certificate_glance.h"
#include "page_function.h"
#include "text_util.h"

namespace velanto::bridge {

// A PIN or password read from the page, cleared when it goes.
class Secret {
  public:
    Secret() = default;
    explicit Secret(const ScriptValue& value) : text_(StringFrom(value)) {}
    ~Secret() { WipeString(text_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    void Read(const ScriptValue& value) {
        WipeString(text_);
        text_ = StringFrom(value);
    }
    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    // The card layer takes PINs as C texts: one holding a NUL would reach the card cut short,
    // and be set shorter than typed.
    bool HoldsNul() const { return text_.find('\0') != std::string::npos; }

  private:
    std::string text_;
};

struct ListingRequest : Request {
    std::uint64_t slot = 0;
    std::vector<CertificateRecord> records;
    std::vector<std::optional<Glance>> glances;
    CK_ULONG count = 0;
};
bool ReadListing(const Args& a, HandlerState&, ListingRequest& r);
CK_RV ListCertificates(ListingRequest& r);
void ListingAnswer(ListingRequest& r, Reply& reply);

struct DetailsRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    CertificateRecord record;
    std::optional<Glance> glance;
};
bool ReadDetails(const Args& a, HandlerState&, DetailsRequest& r);
CK_RV ReadCertificateDetails(DetailsRequest& r);
void DetailsAnswer(DetailsRequest& r, Reply& reply);

struct DeletionRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    std::uint32_t flags = 0;  // ZEMLOR_DELETE_
    ZemlorDeletionCount count{};
};
bool ReadDeletion(const Args& a, HandlerState&, DeletionRequest& r);
CK_RV DeleteCertificate(DeletionRequest& r);
void DeletionAnswer(DeletionRequest& r, Reply& reply);

// The file is read and weighed against the slot's token on the operation thread: the page
// never waits for a file, however large or costly to open.
struct ImportFileRequest : Request {
    std::uint64_t slot = 0;
    std::vector<unsigned char> content;
    Secret password;
    ImportFileInfo file;
    ImportPlan plan;
};
bool ReadImportFile(const Args& a, HandlerState&, ImportFileRequest& r);
CK_RV ReadAndWeighImportFile(ImportFileRequest& r);
void ImportFileAnswer(ImportFileRequest& r, Reply& reply);

struct ImportRequest : Request {
    std::uint64_t slot = 0;
    std::int32_t keyContainer = 0;
    bool replace = false;
};
bool ReadImport(const Args& a, HandlerState&, ImportRequest& r);
CK_RV ImportCertificate(ImportRequest& r);

struct ExportFileRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    std::string path;
    std::int32_t format = 0;
    bool replace = false;
};
bool ReadExportFile(const Args& a, HandlerState& state, ExportFileRequest& r);
CK_RV ExportCertificateFile(ExportFileRequest& r);

struct ChoicesRequest : Request {
    std::uint64_t slot = 0;
    std::uint32_t choices = 0;
};
bool ReadChoices(const Args& a, HandlerState&, ChoicesRequest& r);
CK_RV KeyPairChoices(ChoicesRequest& r);
void ChoicesAnswer(ChoicesRequest& r, Reply& reply);

struct KeyPairRequest : Request {
    std::uint64_t slot = 0;
    std::uint32_t choice = 0;
    std::string label;
    std::int32_t usage = 0;
    std::string identifier;  // of the new item
};
bool ReadKeyPair(const Args& a, HandlerState&, KeyPairRequest& r);
CK_RV GenerateKeyPair(KeyPairRequest& r);
void KeyPairAnswer(KeyPairRequest& r, Reply& reply);

struct CertificateRequestRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    std::string commonName, email, organisation;
    std::string path;
};
bool ReadCertificateRequest(const Args& a, HandlerState& state, CertificateRequestRequest& r);
CK_RV CreateCertificateRequest(CertificateRequestRequest& r);

// Answered at once, without the module: releases the file read, and cancels a read or an
// import under way.
void FinalImportCertificate(const Args& a, HandlerState&, const Context&, ScriptValue& ret);

}  // namespace velanto::bridge
