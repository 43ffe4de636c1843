/*
 * Carries out token setup and object naming for the page, with each operation split into steps
 * that share one request object. A Read function checks the argument count, takes the callback and
 * copies the arguments into the request. The operation then calls the card layer with it and
 * returns a PKCS#11 code, leaving any result in the request. Where there is a result to hand over,
 * an Answer function appends it to the reply, or a neutral value if the code is not 0.
 */
#include "setup_functions.h"

#include <ctime>

namespace velanto::bridge {

namespace {

constexpr std::int32_t kArgumentsBad = static_cast<std::int32_t>(CKR_ARGUMENTS_BAD);
constexpr std::int32_t kPinInvalid = static_cast<std::int32_t>(CKR_PIN_INVALID);

// A NUL would reach the card cut short; a confirmation that differs is the page's 161.
std::int32_t PinPairRefusal(const Secret& pin, const Secret& confirmation) {
    // Tested before the comparison, so two equal PINs that both hold a NUL are still refused. Two
    // empty PINs pass as equal.
    if (pin.HoldsNul() || confirmation.HoldsNul()) return kArgumentsBad;
    return pin.str() != confirmation.str() ? kPinInvalid : 0;
}

}  // namespace

bool ReadInitToken(const Args& a, HandlerState&, InitTokenRequest& r) {
    // The count is tested first because it guards the indexing, and the callback is taken last,
    // once the other checks have passed. False means the call has the wrong shape; a bad value is
    // recorded in refusal and still returns true. The label's type is tested here because
    // StringFrom would turn a non-string into an empty label.
    if (a.size() != 5 || !a[3].IsString() || !r.TakeCallback(a[4])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.soPin.Read(a[1]);
    r.confirmation.Read(a[2]);
    r.label = StringFrom(a[3]);
    r.refusal = PinPairRefusal(r.soPin, r.confirmation);
    // The label also travels as a C string and would end at the NUL. An earlier refusal is kept,
    // so a PIN mismatch is reported ahead of a bad label.
    if (!r.refusal && r.label.find('\0') != std::string::npos) r.refusal = kArgumentsBad;
    return true;
}

CK_RV InitToken(InitTokenRequest& r) {
    return zemlor_InitToken(r.slot, r.soPin.c_str(), r.label.c_str());
}

bool ReadInitUserPin(const Args& a, HandlerState&, InitUserPinRequest& r) {
    if (a.size() != 5 || !r.TakeCallback(a[4])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.soPin.Read(a[1]);
    r.fresh.Read(a[2]);
    r.confirmation.Read(a[3]);
    // Only the new PIN has a confirmation; the administrator PIN is checked separately for a NUL,
    // and only if the pair was accepted.
    r.refusal = PinPairRefusal(r.fresh, r.confirmation);
    if (!r.refusal && r.soPin.HoldsNul()) r.refusal = kArgumentsBad;
    return true;
}

CK_RV InitUserPin(InitUserPinRequest& r) {
    // No administrator PIN: the administrator is logged in already.
    return zemlor_InitUserPin(r.slot, r.soPin.str().empty() ? nullptr : r.soPin.c_str(),
                              r.fresh.c_str());
}

bool ReadCountObjects(const Args& a, HandlerState&, CountObjectsRequest& r) {
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV CountObjects(CountObjectsRequest& r) {
    return zemlor_CountTokenObjects(r.slot, &r.count);
}

void CountAnswer(CountObjectsRequest& r, Reply& reply) {
    // On failure the page gets 0, whatever the call may have left in count, so it must look at the
    // code to tell an empty token from an error.
    reply.arguments.push_back(ScriptValue::Number(reply.code() == 0 ? r.count : 0));
}

bool ReadTokenUri(const Args& a, HandlerState&, TextRequest& r) {
    if (a.size() != 2 || !r.TakeCallback(a[1])) return false;
    r.slot = SlotIdFrom(a[0]);
    return true;
}

CK_RV TokenUri(TextRequest& r) {
    char uri[2048];
    CK_RV rv = zemlor_TokenUri(r.slot, uri, sizeof uri);
    // The buffer starts uninitialised, so it is read only after success; on failure text stays
    // empty and TextAnswer sends null.
    if (rv == CKR_OK) r.text = uri;
    return rv;
}

bool ReadItemUri(const Args& a, HandlerState&, TextRequest& r) {
    if (a.size() != 4 || !r.TakeCallback(a[3])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    const std::string kind = StringFrom(a[2]);
    // The names are matched exactly, including case. Any other text, or an argument that is not a
    // string and so reads as empty, sets the refusal and leaves objectClass at its "unavailable"
    // default.
    if (kind == "certificate")
        r.objectClass = CKO_CERTIFICATE;
    else if (kind == "publicKey")
        r.objectClass = CKO_PUBLIC_KEY;
    else if (kind == "privateKey")
        r.objectClass = CKO_PRIVATE_KEY;
    else
        r.refusal = kArgumentsBad;
    return true;
}

CK_RV ItemUri(TextRequest& r) {
    // Unlike TokenUri, the result is written straight into the request's string, with no fixed
    // buffer in between.
    return zemlor_ItemUri(r.slot, r.identifier, r.objectClass, &r.text);
}

bool ReadSshKey(const Args& a, HandlerState&, TextRequest& r) {
    if (a.size() != 3 || !r.TakeCallback(a[2])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    return true;
}

CK_RV SshKey(TextRequest& r) {
    return zemlor_SshPublicKey(r.slot, r.identifier, &r.text);
}

void TextAnswer(TextRequest& r, Reply& reply) {
    // Shared by the token URI, item URI and OpenSSH operations, which all leave their result in
    // text. Null marks a failure, so it cannot be confused with an empty string.
    reply.arguments.push_back(reply.code() == 0 ? ScriptValue::String(r.text)
                                                : ScriptValue::Null());
}

bool ReadTrust(const Args& a, HandlerState&, TrustRequest& r) {
    if (a.size() != 3 || !r.TakeCallback(a[2])) return false;
    r.slot = SlotIdFrom(a[0]);
    r.identifier = StringFrom(a[1]);
    return true;
}

CK_RV CertificateTrust(TrustRequest& r) {
    // The verdict goes into r.trust, apart from the return code; TrustAnswer reads it only when
    // the code is 0.
    return zemlor_GetCertificateTrust(r.slot, r.identifier, &r.trust);
}

namespace {

std::string DateText(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[16] = "";
    // The date is in UTC, so it does not shift with the user's time zone: 86400 gives
    // "1970-01-02". If the time cannot be converted, text keeps its initial empty string.
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

}  // namespace

void TrustAnswer(TrustRequest& r, Reply& reply) {
    // Null means there is no verdict to show. An untrusted root or a broken signature is a result,
    // not an error, and arrives as an object.
    if (reply.code() != 0) {
        reply.arguments.push_back(ScriptValue::Null());
        return;
    }
    ScriptValue answer = ScriptValue::Object();
    // Only the exact trusted verdict reads as "trusted"; a value other than the two named here
    // falls through to "rootNotTrusted", so a new verdict would need its own branch.
    answer.Set("trust", ScriptValue::String(r.trust.verdict == ZEMLOR_TRUST_TRUSTED ? "trusted"
                                            : r.trust.verdict == ZEMLOR_TRUST_SIGNATURE_BROKEN
                                                ? "signatureBroken"
                                                : "rootNotTrusted"));
    ScriptValue links = ScriptValue::Array();
    // The links keep the order the card layer gave them. The validity flags are copied as they
    // are, not worked out from the date texts, which have lost the time of day.
    for (const ZemlorTrustLink& l : r.trust.links) {
        ScriptValue link = ScriptValue::Object();
        link.Set("subject", ScriptValue::String(l.subject));
        link.Set("notBefore", ScriptValue::String(DateText(l.notBefore)));
        link.Set("notAfter", ScriptValue::String(DateText(l.notAfter)));
        link.Set("notYetValid", ScriptValue::Boolean(l.notYetValid));
        link.Set("expired", ScriptValue::Boolean(l.expired));
        link.Set("fromStore", ScriptValue::Boolean(l.fromStore));
        links.Append(std::move(link));
    }
    answer.Set("links", std::move(links));
    reply.arguments.push_back(std::move(answer));
}

}  // namespace velanto::bridge
