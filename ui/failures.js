import * as native from "./native.js";
import { Fill, Translate } from "./catalogue.js";

// The reasons of the card's PIN policy for refusing a new PIN, by their code (1 first).
const POLICY_REASON_KEYS = [
  "POLICY_REASON_1", "POLICY_REASON_2", "POLICY_REASON_3", "POLICY_REASON_4", "POLICY_REASON_5", "POLICY_REASON_6",
  "POLICY_REASON_7", "POLICY_REASON_8", "POLICY_REASON_9", "POLICY_REASON_10", "POLICY_REASON_11", "POLICY_REASON_12",
  "POLICY_REASON_13",
];

// What a refused operation means, in words: one row per code the card layer can answer, its name
// as the PKCS#11 header and the layer's own header spell it, its value and its text's key. The
// build checks the names and values against those headers and the keys against every catalogue.
const FAILURE_TABLE = [
  ["CKR_HOST_MEMORY", 0x2, "FAILURE_HOST_MEMORY"],
  ["CKR_SLOT_ID_INVALID", 0x3, "FAILURE_SLOT_ID_INVALID"],
  ["CKR_GENERAL_ERROR", 0x5, "FAILURE_GENERAL_ERROR"],
  ["CKR_FUNCTION_FAILED", 0x6, "FAILURE_FUNCTION_FAILED"],
  ["CKR_ARGUMENTS_BAD", 0x7, "FAILURE_ARGUMENTS_BAD"],
  ["CKR_ACTION_PROHIBITED", 0x1B, "FAILURE_ACTION_PROHIBITED"],
  ["CKR_DEVICE_ERROR", 0x30, "FAILURE_DEVICE_ERROR"],
  ["CKR_DEVICE_MEMORY", 0x31, "FAILURE_DEVICE_MEMORY"],
  ["CKR_DEVICE_REMOVED", 0x32, "FAILURE_TOKEN_REMOVED"],
  ["CKR_FUNCTION_NOT_SUPPORTED", 0x54, "FAILURE_FUNCTION_NOT_SUPPORTED"],
  ["CKR_OBJECT_HANDLE_INVALID", 0x82, "CERTIFICATE_NOT_FOUND"],
  ["CKR_PIN_INCORRECT", 0xA0, "FAILURE_PIN_INCORRECT"],
  ["CKR_PIN_INVALID", 0xA1, "FAILURE_PIN_INVALID"],
  ["CKR_PIN_LEN_RANGE", 0xA2, "FAILURE_PIN_LEN_RANGE"],
  ["CKR_PIN_EXPIRED", 0xA3, "FAILURE_PIN_EXPIRED"],
  ["CKR_PIN_LOCKED", 0xA4, "FAILURE_PIN_LOCKED"],
  ["CKR_SESSION_CLOSED", 0xB0, "FAILURE_SESSION_LOST"],
  ["CKR_SESSION_COUNT", 0xB1, "FAILURE_SESSION_COUNT"],
  ["CKR_SESSION_HANDLE_INVALID", 0xB3, "FAILURE_SESSION_LOST"],
  ["CKR_SESSION_PARALLEL_NOT_SUPPORTED", 0xB4, "FAILURE_SESSION_PARALLEL_NOT_SUPPORTED"],
  ["CKR_SESSION_READ_ONLY", 0xB5, "FAILURE_SESSION_READ_ONLY"],
  ["CKR_SESSION_EXISTS", 0xB6, "FAILURE_SESSION_EXISTS"],
  ["CKR_SESSION_READ_ONLY_EXISTS", 0xB7, "FAILURE_SESSION_READ_ONLY_EXISTS"],
  ["CKR_SESSION_READ_WRITE_SO_EXISTS", 0xB8, "FAILURE_SESSION_READ_WRITE_SO_EXISTS"],
  ["CKR_TOKEN_NOT_PRESENT", 0xE0, "FAILURE_TOKEN_REMOVED"],
  ["CKR_TOKEN_NOT_RECOGNIZED", 0xE1, "FAILURE_TOKEN_NOT_RECOGNIZED"],
  ["CKR_TOKEN_WRITE_PROTECTED", 0xE2, "FAILURE_TOKEN_WRITE_PROTECTED"],
  ["CKR_USER_ALREADY_LOGGED_IN", 0x100, "FAILURE_USER_ALREADY_LOGGED_IN"],
  ["CKR_USER_NOT_LOGGED_IN", 0x101, "FAILURE_USER_NOT_LOGGED_IN"],
  ["CKR_USER_PIN_NOT_INITIALIZED", 0x102, "FAILURE_USER_PIN_NOT_INITIALIZED"],
  ["CKR_USER_TYPE_INVALID", 0x103, "FAILURE_USER_TYPE_INVALID"],
  ["CKR_USER_ANOTHER_ALREADY_LOGGED_IN", 0x104, "FAILURE_USER_ANOTHER_ALREADY_LOGGED_IN"],
  ["CKR_USER_TOO_MANY_TYPES", 0x105, "FAILURE_USER_TOO_MANY_TYPES"],
  ["CKR_CRYPTOKI_NOT_INITIALIZED", 0x190, "FAILURE_MODULE_NOT_STARTED"],
  ["CKR_LIBRARY_LOAD_FAILED", 0x1B7, "FAILURE_LIBRARY_LOAD_FAILED"],
  ["CKR_PIN_TOO_WEAK", 0x1C3, "FAILURE_PIN_TOO_WEAK"],
  ["CKR_VENDOR_SLOT_MISMATCH", 0x80000008, "FAILURE_SLOT_MISMATCH"],
  ["CKR_VENDOR_NULL_ARGUMENT", 0x8000000D, "FAILURE_ARGUMENTS_BAD"],
  ["CKR_VENDOR_NOT_LOADED", 0x8000000E, "FAILURE_MODULE_NOT_STARTED"],
  ["CKR_VENDOR_IMPORT_PASSWORD", 0x8000000F, "FAILURE_FILE_PASSWORD"],
  ["CKR_VENDOR_KEY_TYPE_UNSUPPORTED", 0x80000010, "FAILURE_KEY_TYPE_UNSUPPORTED"],
  ["CKR_VENDOR_IMPORT_TOO_MUCH_WORK", 0x80000011, "FAILURE_IMPORT_TOO_MUCH_WORK"],
  ["CKR_VENDOR_IMPORT_PRESENT", 0x80000012, "FAILURE_IMPORT_PRESENT"],
  ["CKR_VENDOR_FILE_EXISTS", 0x80000020, "FAILURE_FILE_EXISTS"],
];

const FAILURE_KEYS = new Map(FAILURE_TABLE.map(function (row) { return [row[1], row[2]]; }));
const CODE_PIN_INCORRECT = 0xA0;
const CODE_PIN_LEN_RANGE = 0xA2;
const CODE_FUNCTION_FAILED = 0x6;
// The card's PIN policy refused the new PIN: the reason is in the low bits.
const CODE_POLICY_REFUSED = 0x80000000;
const POLICY_TOO_SHORT = 1;
const POLICY_TOO_LONG = 2;

// The length rule in words: "at least 4 digits" when only digits are allowed, else characters.
export function LengthRuleText(key, limits) {
  const unit = limits.digitsOnly ? "PIN_LENGTH_DIGITS" : "PIN_LENGTH_CHARACTERS";
  return Fill(Translate(key), { count: key === "PIN_LENGTH_AT_LEAST" ? limits.minLength : limits.maxLength,
                                unit: Translate(unit) });
}

// A new PIN of the wrong length, with the limit it broke when the page knows it.
function PinLengthSentence(context) {
  const limits = context.limits;
  const length = context.newPinLength;
  if (limits && typeof length === "number") {
    if (limits.minLength > 0 && length < limits.minLength) {
      return Fill(Translate("FAILURE_PIN_TOO_SHORT"), { rule: LengthRuleText("PIN_LENGTH_AT_LEAST", limits) });
    }
    if (limits.maxLength > 0 && length > limits.maxLength) {
      return Fill(Translate("FAILURE_PIN_TOO_LONG"), { rule: LengthRuleText("PIN_LENGTH_AT_MOST", limits) });
    }
  }
  return Translate("FAILURE_PIN_LEN_RANGE");
}

// The PIN's tries after a wrong PIN, as the token's re-read tells them; "" when it tells nothing.
function TriesSentence(tries) {
  if (tries === undefined || tries === null) {
    return "";
  }
  if (typeof tries === "number") {
    if (tries <= 0) {
      return Translate("FAILURE_PIN_NOW_BLOCKED");
    }
    return Fill(Translate(tries === 1 ? "FAILURE_ONE_TRY_LEFT" : "FAILURE_TRIES_LEFT"), { count: tries });
  }
  if (tries === "locked") {
    return Translate("FAILURE_PIN_NOW_BLOCKED");
  }
  if (tries === "finalTry") {
    return Translate("FAILURE_ONE_TRY_LEFT");
  }
  if (tries === "countLow") {
    return Translate("FAILURE_FEW_TRIES_LEFT");
  }
  return "";
}

// context: {currentPin: the PIN refused was the current one of a change, tries: number or PIN
// state after the refusal, limits: {minLength, maxLength, digitsOnly}, newPinLength, file: the
// operation wrote a file, whose failure the layer answers as CKR_FUNCTION_FAILED}.
function FailureSentence(code, context) {
  const value = Number(code) >>> 0;
  context = context || {};
  if ((value & CODE_POLICY_REFUSED) !== 0 && !FAILURE_KEYS.has(value)) {
    const reason = value & ~CODE_POLICY_REFUSED;
    if ((reason === POLICY_TOO_SHORT || reason === POLICY_TOO_LONG) && context.limits) {
      return PinLengthSentence(Object.assign({}, context,
        { newPinLength: reason === POLICY_TOO_SHORT ? -1 : Infinity }));
    }
    if (reason >= 1 && reason <= POLICY_REASON_KEYS.length) {
      return Fill(Translate("FAILURE_POLICY_REFUSED"), { reason: Translate(POLICY_REASON_KEYS[reason - 1]) });
    }
  }
  if (value === CODE_PIN_LEN_RANGE) {
    return PinLengthSentence(context);
  }
  if (value === CODE_FUNCTION_FAILED && context.file) {
    return Translate("FAILURE_FILE_NOT_WRITTEN");
  }
  const key = FAILURE_KEYS.get(value);
  if (key === undefined) {
    return Translate("FAILURE_OTHER");
  }
  let sentence = Translate(value === CODE_PIN_INCORRECT && context.currentPin ? "FAILURE_CURRENT_PIN_INCORRECT" : key);
  if (value === CODE_PIN_INCORRECT) {
    const tries = TriesSentence(context.tries);
    if (tries !== "") {
      sentence += " " + tries;
    }
  }
  return sentence;
}

// Why the module named in the sentence cannot be used; null when it was loaded.
const MODULE_OUTCOME_KEYS = {
  pathTooLong: "MODULE_PATH_TOO_LONG", missing: "MODULE_MISSING", notLoadable: "MODULE_NOT_LOADABLE",
  notPkcs11: "MODULE_NOT_PKCS11", functionListRefused: "MODULE_FUNCTION_LIST_REFUSED",
  initializeRefused: "MODULE_INITIALIZE_REFUSED",
};

export function ModuleFailureSentence(info) {
  if (!info || typeof info !== "object" || !Object.prototype.hasOwnProperty.call(MODULE_OUTCOME_KEYS, info.outcome)) {
    return null;
  }
  return Fill(Translate(MODULE_OUTCOME_KEYS[info.outcome]), { path: String(info.path), code: CodeText(info.code) });
}

function CodeText(code) {
  return (Number(code) >>> 0).toString(16).toUpperCase();
}

// "Login failed. The PIN is wrong. 2 tries left. (code A0)": what failed, why, and the code for
// support. A code without a text of its own reads "The card refused the operation (code …)."
export function FailureText(key, code, context) {
  const value = Number(code) >>> 0;
  const reason = value & ~CODE_POLICY_REFUSED;
  const known = FAILURE_KEYS.has(value) ||
    ((value & CODE_POLICY_REFUSED) !== 0 && reason >= 1 && reason <= POLICY_REASON_KEYS.length);
  const codeText = Fill(Translate("FAILURE_CODE"), { code: CodeText(code) });
  // A caller that knows more than the code (the module's own failure) gives its reason.
  const sentence = context && context.reason ? context.reason : FailureSentence(code, context);
  const head = key ? Translate(key) + " " : "";
  return known ? head + sentence + " " + codeText : head + sentence.replace(/\.$/, "") + " " + codeText + ".";
}

// An error that page code lets escape is never silent: the holder reads that nothing was
// changed, and standard error gets what happened with its stack, so that it can be mended.
// Catch blocks that cannot go on report through ReportPageError (NotifyError does it for them).
const PAGE_ERROR_PREFIX = "Velanto page error:";

// What an error says, with its stack: an Error's own name and message, anything else as text.
function PageErrorText(what, where, documentUrl) {
  let text;
  let stack = "";
  try {
    text = what instanceof Error ? what.name + ": " + what.message : String(what);
    stack = what && typeof what.stack === "string" ? what.stack : "";
  } catch (unreadable) {
    text = Object.prototype.toString.call(what);
  }
  // The document is a data: URL of its own size; every frame would repeat it.
  stack = stack || where || "";
  if (documentUrl) {
    stack = stack.split(documentUrl).join("velanto");
  }
  return text + (stack ? "\n" + stack : "");
}

// The handler that shows the general failure to the holder, set by the page (the alert's module).
let showFailure = null;
export function SetFailureDisplay(show) {
  showFailure = show;
}

export function ReportPageError(what, where) {
  console.error(PAGE_ERROR_PREFIX + " " + PageErrorText(what, where, globalThis.document && document.URL));
  try {
    if (showFailure) {
      showFailure(Translate("FAILURE_IN_PAGE"));
    }
  } catch (notShown) {
    console.error(PAGE_ERROR_PREFIX + " " + PageErrorText(notShown, "", globalThis.document && document.URL));
  }
}

// Errors written to the engine's console (which keeps it to itself) reach standard error through
// the web process as well; errors nobody caught are reported as above.
export function WireFailures() {
  const engineConsoleError = console.error.bind(console);
  console.error = function (...parts) {
    engineConsoleError(...parts);
    native.ReportPageError(parts.map(function (part) {
      return typeof part === "string" ? part : PageErrorText(part, "", document.URL);
    }).join(" "));
  };
  window.addEventListener("error", function (event) {
    // Handled here: reported once, with its stack.
    event.preventDefault();
    // A script not of the page (one a test injects) gets only "Script error." and no place.
    ReportPageError(event.error !== undefined && event.error !== null ? event.error : event.message,
                    event.lineno ? "at line " + event.lineno + ":" + event.colno : "");
  });
  window.addEventListener("unhandledrejection", function (event) {
    event.preventDefault();
    ReportPageError(event.reason, "in a promise nobody waited for");
  });
}
