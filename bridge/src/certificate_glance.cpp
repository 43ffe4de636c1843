/*
 * Turns the certificate value the card layer holds for a slot's item into parsed facts with a day
 * count, and writes them into the details object for the page. GlanceAt gives nothing when either
 * the value or its parsing fails, and AddGlanceDetails accepts that nothing, so a caller can pass
 * the result on untested.
 */
#include "certificate_glance.h"

#include <ctime>
#include <vector>

#include "cardlayer/zemlor.h"

namespace velanto::bridge {

std::optional<Glance> GlanceAt(std::uint64_t slot, const std::string& identifier) {
    std::vector<unsigned char> value;
    if (zemlor_GetCertificateValue(slot, identifier, &value) != CKR_OK) return std::nullopt;
    Glance glance;
    if (!toolkit::ReadCertificateFacts(value.data(), value.size(), &glance.facts))
        return std::nullopt;
    // Measured against the clock at this call; a Glance that is kept does not age with it.
    glance.daysLeft = toolkit::DaysUntil(glance.facts.notAfter, std::time(nullptr));
    return glance;
}

void AddGlanceDetails(ScriptValue& details, const std::optional<Glance>& glance) {
    // Static, so that f can refer to it or to the glance's own facts without copying either.
    static const toolkit::CertificateFacts kNone;
    const toolkit::CertificateFacts& f = glance ? glance->facts : kNone;
    details.Set("sha256Fingerprint", ScriptValue::String(f.sha256Fingerprint));
    details.Set("sha1Fingerprint", ScriptValue::String(f.sha1Fingerprint));
    details.Set("subjectName", ScriptValue::String(f.subjectName));
    details.Set("issuerName", ScriptValue::String(f.issuerName));
    ScriptValue names = ScriptValue::Array();
    for (const toolkit::AlternativeName& n : f.alternativeNames) {
        ScriptValue name = ScriptValue::Object();
        name.Set("type", ScriptValue::String(n.type));
        name.Set("value", ScriptValue::String(n.value));
        names.Append(std::move(name));
    }
    details.Set("alternativeNames", std::move(names));
    ScriptValue usages = ScriptValue::Array();
    for (const toolkit::ExtendedKeyUsage& u : f.extendedKeyUsages) {
        ScriptValue usage = ScriptValue::Object();
        usage.Set("name", ScriptValue::String(u.name));
        usage.Set("oid", ScriptValue::String(u.oid));
        usages.Append(std::move(usage));
    }
    details.Set("extendedKeyUsages", std::move(usages));
    // Null rather than 0, which would read as a certificate with less than a day left.
    details.Set("expiresInDays", glance ? ScriptValue::Number(static_cast<double>(glance->daysLeft))
                                        : ScriptValue::Null());
}

}  // namespace velanto::bridge
