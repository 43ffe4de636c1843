// What the card's PIN policy allows, checked as the holder types: nothing here touches the
// document, so the unit tests import it as it is.
import { Fill, Translate } from "./catalogue.js";
import { LengthRuleText } from "./failures.js";

// The character sets of the card's policy (bytes 5 and 7 of its record).
const CHARSET_DIGITS = 0x01;

const CHARSET_UPPER = 0x02;

const CHARSET_LOWER = 0x04;

const CHARSET_SYMBOLS = 0x08;

const CHARSET_EXTENDED = 0x10;

const CHARSET_LETTERS = 0x20;

function CharacterSet(character) {
  if (/[0-9]/.test(character)) {
    return CHARSET_DIGITS;
  }
  if (/[A-Z]/.test(character)) {
    return CHARSET_UPPER;
  }
  if (/[a-z]/.test(character)) {
    return CHARSET_LOWER;
  }
  return character.codePointAt(0) < 0x80 ? CHARSET_SYMBOLS : CHARSET_EXTENDED;
}

// A set of the policy that a character of this set belongs to: "letters" takes either case.
function InSets(set, sets) {
  return (sets & set) !== 0 || ((set === CHARSET_UPPER || set === CHARSET_LOWER) && (sets & CHARSET_LETTERS) !== 0);
}

// The limits as FailureText words them, or null when the card gives none.
export function LengthLimits(limits) {
  if (!limits) {
    return null;
  }
  const sets = (Number(limits.allowedCharSets) | Number(limits.mandatoryCharSets)) >>> 0;
  return { minLength: Number(limits.minLength) || 0, maxLength: Number(limits.maxLength) || 0,
           digitsOnly: sets === CHARSET_DIGITS };
}

// What the policy box says against a new PIN, in words; null when nothing does.
export function NewPinProblem(pin, limits) {
  if (!limits || pin === "") {
    return null;
  }
  const length = Array.from(pin).length;
  const lengths = LengthLimits(limits);
  if (lengths.minLength > 0 && length < lengths.minLength) {
    return Fill(Translate("FAILURE_PIN_TOO_SHORT"), { rule: LengthRuleText("PIN_LENGTH_AT_LEAST", lengths) });
  }
  if (lengths.maxLength > 0 && length > lengths.maxLength) {
    return Fill(Translate("FAILURE_PIN_TOO_LONG"), { rule: LengthRuleText("PIN_LENGTH_AT_MOST", lengths) });
  }
  const allowed = Number(limits.allowedCharSets) >>> 0;
  const mandatory = Number(limits.mandatoryCharSets) >>> 0;
  const permitted = allowed | mandatory;
  const used = Array.from(pin).map(CharacterSet);
  if (permitted !== 0 && used.some(function (set) { return !InSets(set, permitted); })) {
    return Translate("FAILURE_PIN_INVALID");
  }
  // Each set that must appear, one by one: letters as one set, the others as they are.
  const required = limits.oneOfEach === true ? permitted : mandatory;
  for (const set of [CHARSET_DIGITS, CHARSET_UPPER, CHARSET_LOWER, CHARSET_SYMBOLS, CHARSET_EXTENDED,
                     CHARSET_LETTERS]) {
    if ((required & set) === 0) {
      continue;
    }
    const present = used.some(function (u) { return set === CHARSET_LETTERS ? InSets(u, CHARSET_LETTERS) : u === set; });
    if (!present) {
      return Translate("PIN_FORM_NEEDS_KIND");
    }
  }
  return null;
}
