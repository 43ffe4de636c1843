// What a holder checks at a glance about a listed certificate: how long it is still valid,
// its fingerprints and names, read from the value the last listing kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/script_value.h"
#include "toolkit/cert_facts.h"

namespace velanto::bridge {

// Certificates this close to their end, or past it, need the holder's attention.
inline constexpr std::int64_t kAttentionDays = 30;

struct Glance {
    toolkit::CertificateFacts facts;
    std::int64_t daysLeft = 0;  // whole days until the end of validity, negative once past
};

// Null when the slot's last listing kept no certificate of that identifier.
std::optional<Glance> GlanceAt(std::uint64_t slot, const std::string& identifier);

// The details' keys for it: fingerprints, full names, alternative and extended usage names,
// days left; empty texts and lists, and null days, without one.
void AddGlanceDetails(ScriptValue& details, const std::optional<Glance>& glance);

}  // namespace velanto::bridge
