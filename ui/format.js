// How the page writes what the token and its certificates say: dates, key descriptions, usages,
// serial numbers, fingerprints, counts and what an expiry means. Nothing here touches the
// document, so the unit tests import it as it is.
import { Translate } from "./catalogue.js";
import { state } from "./state.js";

// {name} and {count} in a message take the values given.
export function FormatText(key, values) {
  let text = Translate(key);
  for (const [name, value] of Object.entries(values)) {
    text = text.split("{" + name + "}").join(String(value));
  }
  return text;
}

// Key usage names in the order of their bits, lowest first.
const USAGE_NAMES = [
  [0x01, "USAGE_ENCIPHER_ONLY"], [0x02, "USAGE_CRL_SIGN"], [0x04, "USAGE_KEY_CERT_SIGN"], [0x08, "USAGE_KEY_AGREEMENT"],
  [0x10, "USAGE_DATA_ENCIPHERMENT"], [0x20, "USAGE_KEY_ENCIPHERMENT"], [0x40, "USAGE_NON_REPUDIATION"],
  [0x80, "USAGE_DIGITAL_SIGNATURE"],
];

// The native side gives each certificate text in English and, beside it, its raw form; the page
// writes the raw form in its own language and keeps the English text where there is none
// (a key pair without certificate shows "-").
export function DateInLanguage(isoDate, fallback) {
  const parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof isoDate === "string" ? isoDate : "");
  if (parts === null) {
    return String(fallback);
  }
  const date = new Date(0);
  date.setUTCFullYear(Number(parts[1]), Number(parts[2]) - 1, Number(parts[3]));
  try {
    return DateFormat(DateLanguage()).format(date);
  } catch (e) {
    return String(fallback);
  }
}

// British English writes the day first, as the English texts always have.
export function DateLanguage() {
  return state.userLanguage === "en-US" || !state.userLanguage ? "en-GB" : state.userLanguage;
}

// One formatter a language: making one costs more than drawing a list item, and the first one
// the engine makes costs as much as drawing a hundred. That one is made while the splash shows,
// after the page has chosen its language, so that the first certificate list does not wait for it.
const dateFormats = new Map();

export function DateFormat(language) {
  let format = dateFormats.get(language);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(language, { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
    dateFormats.set(language, format);
  }
  return format;
}

export function UsageInLanguage(bits, fallback) {
  if (typeof bits !== "number" || String(fallback) === "-") {
    return String(fallback);
  }
  return USAGE_NAMES.filter(function ([bit]) { return (bits & bit) !== 0; })
    .map(function ([, key]) { return Translate(key); }).join(", ");
}

export function KeyInLanguage(type, bits, fallback) {
  if (typeof type !== "number" || type < 0) {
    return String(fallback);
  }
  const key = type === 1 ? "KEY_DESCRIPTION_RSA" : type === 3 ? "KEY_DESCRIPTION_ECC" : "KEY_DESCRIPTION_UNKNOWN";
  return Translate(key).replace("%d", String(type === 1 || type === 3 ? bits : 0));
}

export function SerialNumberHex(bytes) {
  if (!Array.isArray(bytes)) {
    return "";
  }
  return bytes.map(function (value) { return (Number(value) & 0xff).toString(16).padStart(2, "0"); }).join("");
}

// A value from the certificate or the token as shown: a control character as a visible escape.
export function TextValue(value) {
  return value === undefined || value === null ? "" : VisibleText(value);
}

export function CountedText(count, oneKey, otherKey) {
  return FormatText(PluralRules().select(count) === "one" ? oneKey : otherKey, { count: count });
}

// A certificate that expires within this many days, or has expired, needs its holder's attention.
const ATTENTION_DAYS = 30;

export function DaysLeft(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function NeedsAttention(days) {
  return days !== null && days <= ATTENTION_DAYS;
}

// "Expired", "Expires within 24 hours", "Expires in 12 days": null when there is nothing to say.
export function ExpiryText(value) {
  const days = DaysLeft(value);
  if (!NeedsAttention(days)) {
    return null;
  }
  if (days < 0) {
    return Translate("EXPIRED_MARK");
  }
  if (days === 0) {
    return Translate("EXPIRES_WITHIN_DAY_MARK");
  }
  const key = PluralRules().select(days) === "one" ? "EXPIRES_IN_DAYS_ONE" : "EXPIRES_IN_DAYS_OTHER";
  return Translate(key).replace("%d", String(days));
}

// Made once, at load: the first one the engine makes costs about as much as drawing a long list.
export function PluralRules() {
  if (state.pluralRules === null) {
    try {
      state.pluralRules = new Intl.PluralRules(state.userLanguage || "en-US");
    } catch (e) {
      state.pluralRules = new Intl.PluralRules("en-US");
    }
  }
  return state.pluralRules;
}

// A fingerprint ("AB:CD:...") in lines of eight pairs, each but the last ending with its colon, so
// that the lines joined are the fingerprint again.
const FINGERPRINT_LINE_PAIRS = 8;
export function FingerprintGroups(text) {
  const pairs = text.split(":");
  const groups = [];
  for (let i = 0; i < pairs.length; i += FINGERPRINT_LINE_PAIRS) {
    const last = i + FINGERPRINT_LINE_PAIRS >= pairs.length;
    groups.push(pairs.slice(i, i + FINGERPRINT_LINE_PAIRS).join(":") + (last ? "" : ":"));
  }
  return groups;
}

// A name from the token or a file as the page shows it: a control character (a NUL among them)
// as a visible \xHH, never acted on, never cutting the name.
export function VisibleText(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, function (c) {
    return "\\x" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0");
  });
}

// The same, isolated for direction inside the page's own sentences, so that no name can reverse
// or reorder the words around it.
export function IsolatedText(text) {
  return "\u2068" + VisibleText(text) + "\u2069";
}
