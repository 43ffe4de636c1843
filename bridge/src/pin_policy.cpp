/*
 * Turns a PIN's policy into two forms for the page: translated lines and plain numbers.
 * ReadPinPolicy asks the card layer first and fills a PinPolicyFacts; PinPolicyLines and
 * PinPolicyLimits then work from that copy alone, without touching the card. The kind field steers
 * all three: 1 and 2 use the card's own record, while other values fall back to the lengths and
 * tries the token reports. The line texts come from TranslatePolicyLine, called between
 * InitLocalization and DeinitLocalization.
 */
#include "pin_policy.h"

#include "bridge/localization.h"
#include "cardlayer/zemlor.h"

namespace velanto::bridge {

namespace {

struct CharSetLine {
    const char* key;
    unsigned canText;
    unsigned mustText;
};

// One pass over a character set; the must-contain set decides the two "all characters" lines.
void CharSetPass(ScriptValue& policy, unsigned set, unsigned mustSet, bool mustPass) {
    // An empty set adds nothing, not even an "all characters" line, although mustSet may hold
    // bits.
    if (set == 0) return;
    auto line = [&](const char* key, unsigned canText, unsigned mustText) {
        policy.Set(key, ScriptValue::String(TranslatePolicyLine(mustPass ? mustText : canText)));
    };
    // The letters bit stands for both cases, so it replaces the separate upper and lower case
    // lines with one Alphabetic line.
    const bool letters = set & PIN_CHARSET_LETTERS;
    if (set & PIN_CHARSET_DIGITS) line("Numeric", 4, 13);
    if ((set & PIN_CHARSET_UPPER) && !letters) line("Uppercase", 5, 14);
    if ((set & PIN_CHARSET_LOWER) && !letters) line("Lowercase", 6, 15);
    if (set & PIN_CHARSET_SYMBOLS) line("NonAplha", 7, 16);
    if (set & PIN_CHARSET_EXTENDED) line("Extended", 8, 17);
    if (letters) line("Alphabetic", 9, 18);
    const unsigned all = set | mustSet;
    if (all == 0x3F) {
        line("NotCaseSensitive", 11, 20);
    } else if (all == 0x1F) {
        line("casesensitive", 10, 19);
    }
}

// Works on raw record bytes, where each field has its own value for "no rule": 0xFF for the
// composition, sequence and adjacency counts, 0 for the history. Do not test them all alike.
void CompositionRules(ScriptValue& policy, const PinPolicyRecord& r) {
    auto text = [&](const char* key, unsigned id) {
        policy.Set(key, ScriptValue::String(TranslatePolicyLine(id)));
    };
    auto number = [&](const char* key, unsigned id, unsigned value) {
        policy.Set(key, ScriptValue::String(TranslatePolicyLine(id, value)));
    };
    // 0 is a rule with a wording of its own here, not a missing value; only 0xFF leaves the line
    // out.
    if (r.firstCompositionValue == 0) {
        text("CompRule1A", 21);
    } else if (r.firstCompositionValue != 0xFF) {
        number("CompRule1B", 22, r.firstCompositionValue);
    }
    if (r.secondCompositionValue != 0xFF) number("CompRule2", 23, r.secondCompositionValue);
    // The same marker selects one of two adjacency lines: 0xAA gives this one, 0x55 the counted
    // one further down, so they cannot both appear.
    if (r.adjacencyMarker == 0xAA) text("AdjacentRepeat", 24);
    // 1 has its own sentence without a number; a history of 5 gives History2 with 5 filled in.
    if (r.historyValue == 1) {
        text("History1", 25);
    } else if (r.historyValue != 0) {
        number("History2", 26, r.historyValue);
    }
    if (r.unblockMarker == 0xAA) text("AllowUnblock", 27);
    if (r.maxSequenceValue != 0xFF) number("MaxSequenceChar", 28, r.maxSequenceValue);
    if (r.adjacencyMarker == 0x55 && r.maxAdjacentValue != 0xFF) {
        number("MaxAdjacentChar", 29, r.maxAdjacentValue);
    }
    // The two markers are read with opposite values: 0xAA turns this line on, 0x55 the forced
    // change.
    if (r.changeMarker == 0xAA) text("bAllowPinChange", 30);
    if (r.forcedChangeMarker == 0x55) text("bForcePinChange", 31);
}

}  // namespace

// Needs no localization, since it returns only numbers, nulls and a flag. All five keys are set
// whatever the kind, so the page can read them without testing for their presence.
ScriptValue PinPolicyLimits(const PinPolicyFacts& facts) {
    ScriptValue limits = ScriptValue::Object();
    auto number = [](double value) { return ScriptValue::Number(value); };
    const bool card = facts.kind == 1 || facts.kind == 2;
    const PinPolicyRecord& r = facts.record;
    ScriptValue minLength = ScriptValue::Null();
    ScriptValue maxLength = ScriptValue::Null();
    if (card) {
        minLength = number(r.minLength);
        maxLength = number(r.maxLength);
    } else if (facts.lengthsKnown) {
        // The minimum is passed on even if it is 0, but the maximum stays null unless it is
        // usable: a token answering 4 and 0 yields minLength 4 and maxLength null.
        minLength = number(static_cast<double>(facts.minLength));
        // A module without an upper bound answers all bits set, or 0.
        if (facts.maxLength != 0 && facts.maxLength != CK_UNAVAILABLE_INFORMATION &&
            facts.maxLength >= facts.minLength)
            maxLength = number(static_cast<double>(facts.maxLength));
    }
    limits.Set("minLength", std::move(minLength));
    limits.Set("maxLength", std::move(maxLength));
    limits.Set("allowedCharSets", number(card ? r.allowedCharSets : 0));
    limits.Set("mandatoryCharSets", number(card ? r.mandatoryCharSets : 0));
    limits.Set("oneOfEach", ScriptValue::Boolean(card && r.oneOfEachMarker == 0x55));
    return limits;
}

PinPolicyFacts ReadPinPolicy(std::uint64_t slot, std::int32_t pinType) {
    PinPolicyFacts facts;
    // A kind or record the card does not give stays as set here: no policy of the card's own.
    zemlor_UpdatePinPolicy(slot, &facts.kind);
    // Only these kinds have a record to fetch. The test must match the one in PinPolicyLines and
    // PinPolicyLimits, which read record under the same condition.
    if (facts.kind == 1 || facts.kind == 2) {
        zemlor_GetAppletPinPolicy(slot, pinType, &facts.record);
        zemlor_GetRemainingtries(slot, pinType, &facts.tries);
        facts.triesKnown = true;
    } else {
        // A failed call leaves its flag false, and the line or limit is then left out rather than
        // shown as 0.
        facts.triesKnown = zemlor_GetRemainingtries(slot, pinType, &facts.tries) == CKR_OK;
        facts.lengthsKnown =
            zemlor_GetPinLengthLimits(slot, &facts.minLength, &facts.maxLength) == CKR_OK;
    }
    return facts;
}

ScriptValue PinPolicyLines(const PinPolicyFacts& facts) {
    // Must come before the first translated line; the matching call stands after the last one, so
    // a new early return in between would skip it.
    InitLocalization();
    ScriptValue policy = ScriptValue::Object();
    if (facts.kind == 1 || facts.kind == 2) {
        const PinPolicyRecord& record = facts.record;
        policy.Set("MaxTryLimit", ScriptValue::String(TranslatePolicyLine(1, facts.tries)));
        policy.Set("MinLength", ScriptValue::String(TranslatePolicyLine(2, record.minLength)));
        policy.Set("MaxLength", ScriptValue::String(TranslatePolicyLine(3, record.maxLength)));

        const unsigned allowed = record.allowedCharSets;
        const unsigned mandatory = record.mandatoryCharSets;
        unsigned canSet;
        unsigned mustSet;
        // One character from each set is required, so allowed sets become mandatory too: allowed
        // 0x07 and mandatory 0x08 give mustSet 0x0F and no "can" lines.
        if (record.oneOfEachMarker == 0x55) {
            policy.Set("AllowedCharSet", ScriptValue::String(TranslatePolicyLine(12)));
            canSet = 0;
            mustSet = mandatory | allowed;
        } else {
            // Taking the mandatory bits out keeps a set from being listed both as possible and as
            // required: allowed 0x07 and mandatory 0x01 give canSet 0x06 and mustSet 0x01.
            canSet = allowed & ~mandatory;
            mustSet = mandatory;
        }
        CharSetPass(policy, canSet, mustSet, false);
        CharSetPass(policy, mustSet, mustSet, true);
        // Kind 2 gets the lengths, tries and character sets but no composition lines.
        if (facts.kind == 1) CompositionRules(policy, record);
    } else {
        // Without the card's policy: a try limit only when the card counted one, and the
        // lengths that every token reports.
        if (facts.triesKnown)
            policy.Set("maxtrylimit", ScriptValue::String(TranslatePolicyLine(1, facts.tries)));
        // These keys differ from the card policy's MinLength and MaxLength, and key comparison is
        // case-sensitive, so the page has to look for both spellings.
        if (facts.lengthsKnown) {
            const CK_ULONG minLength = facts.minLength;
            const CK_ULONG maxLength = facts.maxLength;
            policy.Set("minValue", ScriptValue::String(
                                       TranslatePolicyLine(2, static_cast<long long>(minLength))));
            // A module without an upper bound answers all bits set, or 0.
            if (maxLength != 0 && maxLength != CK_UNAVAILABLE_INFORMATION && maxLength >= minLength)
                policy.Set("maxValue", ScriptValue::String(TranslatePolicyLine(
                                           3, static_cast<long long>(maxLength))));
        }
    }
    DeinitLocalization();
    return policy;
}

}  // namespace velanto::bridge
