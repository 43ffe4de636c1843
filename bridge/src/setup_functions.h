// The rows of the dispatcher's table that set a token up and name its objects for other
// programs: initialisation, the first user PIN, PKCS#11 URIs and OpenSSH lines.
#pragma once

#include <cstdint>
#include <string>

#include "certificate_functions.h"
#include "page_function.h"

namespace velanto::bridge {

// (slot, administrator PIN, its confirmation, label, callback(code)).
struct InitTokenRequest : Request {
    std::uint64_t slot = 0;
    Secret soPin, confirmation;
    std::string label;
};
bool ReadInitToken(const Args& a, HandlerState&, InitTokenRequest& r);
CK_RV InitToken(InitTokenRequest& r);

// (slot, administrator PIN or "" for the administrator's login, new user PIN, confirmation,
// callback(code)).
struct InitUserPinRequest : Request {
    std::uint64_t slot = 0;
    Secret soPin, fresh, confirmation;
};
bool ReadInitUserPin(const Args& a, HandlerState&, InitUserPinRequest& r);
CK_RV InitUserPin(InitUserPinRequest& r);

// (slot, callback(code, number of token objects)).
struct CountObjectsRequest : Request {
    std::uint64_t slot = 0;
    std::uint32_t count = 0;
};
bool ReadCountObjects(const Args& a, HandlerState&, CountObjectsRequest& r);
CK_RV CountObjects(CountObjectsRequest& r);
void CountAnswer(CountObjectsRequest& r, Reply& reply);

// (slot, callback(code, URI or null)); and (slot, id, "certificate" | "publicKey" |
// "privateKey", callback(code, URI or null)); and (slot, id, callback(code, OpenSSH line or
// null)).
struct TextRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
    std::string text;
};
bool ReadTokenUri(const Args& a, HandlerState&, TextRequest& r);
CK_RV TokenUri(TextRequest& r);
bool ReadItemUri(const Args& a, HandlerState&, TextRequest& r);
CK_RV ItemUri(TextRequest& r);
bool ReadSshKey(const Args& a, HandlerState&, TextRequest& r);
CK_RV SshKey(TextRequest& r);
void TextAnswer(TextRequest& r, Reply& reply);

// (slot, id, callback(code, {trust: "trusted" | "rootNotTrusted" | "signatureBroken", links:
// [{subject, notBefore, notAfter ("YYYY-MM-DD"), notYetValid, expired, fromStore}]} or null)).
struct TrustRequest : Request {
    std::uint64_t slot = 0;
    std::string identifier;
    ZemlorTrust trust;
};
bool ReadTrust(const Args& a, HandlerState&, TrustRequest& r);
CK_RV CertificateTrust(TrustRequest& r);
void TrustAnswer(TrustRequest& r, Reply& reply);

}  // namespace velanto::bridge
