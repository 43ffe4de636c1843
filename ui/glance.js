import { Translate } from "./catalogue.js";
import { DaysLeft, ExpiryText, FingerprintGroups, NeedsAttention, PluralRules, TextValue } from "./format.js";
import { $ } from "./page.js";

// What a holder checks at a glance: how long a certificate is still valid, its fingerprints and
// names, and the format an export is written in.

export const COPIED_SHOWN_MS = 2000;

const NAME_KINDS = { email: "NAME_KIND_EMAIL", dns: "NAME_KIND_DNS", upn: "NAME_KIND_UPN", uri: "NAME_KIND_URI",
                     ip: "NAME_KIND_IP" };
const COPY_BUTTON_NAMES = { id_copy_sha256: "COPY_SHA256_FINGERPRINT", id_copy_sha1: "COPY_SHA1_FINGERPRINT" };
const USAGE_PURPOSES = {
  serverAuth: "EKU_SERVER_AUTH", clientAuth: "EKU_CLIENT_AUTH", codeSigning: "EKU_CODE_SIGNING",
  emailProtection: "EKU_EMAIL_PROTECTION", timeStamping: "EKU_TIME_STAMPING", OCSPSigning: "EKU_OCSP_SIGNING",
  msSmartcardLogin: "EKU_SMARTCARD_LOGON", anyExtendedKeyUsage: "EKU_ANY",
};

// The formats of the native export, each with the extension a name without one gets.
export const EXPORT_DER = 0;
const EXPORT_PEM = 1;
const EXPORT_PEM_CHAIN = 2;
export const EXPORT_PUBLIC_KEY = 3;
export const EXPORT_EXTENSIONS = { [EXPORT_DER]: ".cer", [EXPORT_PEM]: ".pem", [EXPORT_PEM_CHAIN]: ".pem",
                                   [EXPORT_PUBLIC_KEY]: ".pem" };
const TYPED_EXTENSIONS = { ".cer": EXPORT_DER, ".der": EXPORT_DER, ".pem": EXPORT_PEM, ".crt": EXPORT_PEM };

// The mark beside a list entry's caption; one element, so that long lists stay cheap to draw.
export function ExpiryMark(value, certificateId) {
  const text = ExpiryText(value);
  if (text === null) {
    return null;
  }
  const mark = document.createElement("span");
  mark.className = DaysLeft(value) < 0 ? "cert_expiry cert_expired" : "cert_expiry cert_expiring";
  mark.setAttribute("certificate_id", certificateId);
  mark.textContent = text;
  return mark;
}

// The Information screen's count of the certificates that are marked; null hides the row.
export function ShowCertificateAttention(certificates) {
  const row = $("table_prop12");
  if (!Array.isArray(certificates)) {
    row.style.display = "none";
    return;
  }
  const count = certificates.filter(function (entry) {
    return entry && NeedsAttention(DaysLeft(entry.ExpiresInDays));
  }).length;
  const cell = $("table_val12");
  cell.textContent = count === 0 ? Translate("CERT_ATTENTION_NONE") : String(count);
  cell.classList.toggle("attention_value", count > 0);
  row.style.display = "table-row";
}

function NameKind(type) {
  const key = NAME_KINDS[String(type)];
  return key ? Translate(key) : String(type);
}

function UsagePurpose(usage) {
  const key = USAGE_PURPOSES[String(usage && usage.name)];
  return key ? Translate(key) : String(usage && usage.oid);
}

function DetailCell(id) {
  return $(id).nextElementSibling;
}

// One line a value, written as text.
function FillLines(id, lines) {
  DetailCell(id).textContent = lines.length === 0 ? " - " : lines.join("\n");
}

// Eight pairs a line, so that a fingerprint reads out line by line; the breaks add no text.
function FillFingerprint(valueId, text) {
  const value = $(valueId);
  value.replaceChildren();
  value.nextElementSibling.disabled = text === "";
  if (text === "") {
    value.textContent = " - ";
    return;
  }
  FingerprintGroups(text).forEach(function (text, i) {
    const group = document.createElement("span");
    group.className = "fingerprint_group";
    group.textContent = text;
    if (i > 0) {
      value.appendChild(document.createElement("wbr"));
    }
    value.appendChild(group);
  });
}

export function FillCertificateFacts(details) {
  const names = Array.isArray(details.alternativeNames) ? details.alternativeNames : [];
  const usages = Array.isArray(details.extendedKeyUsages) ? details.extendedKeyUsages : [];
  FillLines("id_view_cert_details10", [TextValue(details.subjectName)].filter(Boolean));
  FillLines("id_view_cert_details11", [TextValue(details.issuerName)].filter(Boolean));
  FillLines("id_view_cert_details12", names.map(function (name) {
    return NameKind(name && name.type) + ": " + TextValue(name && name.value);
  }));
  FillLines("id_view_cert_details13", usages.map(UsagePurpose));
  FillFingerprint("id_cert_sha256", TextValue(details.sha256Fingerprint));
  FillFingerprint("id_cert_sha1", TextValue(details.sha1Fingerprint));
}

// The validity's end, with what it means for the holder when that is soon or past.
export function ValidToText(details, dateText) {
  const mark = ExpiryText(details.expiresInDays);
  return mark === null ? dateText : dateText + " (" + mark + ")";
}

// The clipboard interface needs a secure context; the page's own copy command does not.
export function CopyFingerprint(button) {
  const value = button.previousElementSibling;
  const text = value.textContent;
  // The name changes with the text, so that a screen reader says it too.
  const done = function () {
    button.textContent = Translate("COPIED");
    button.setAttribute("aria-label", Translate("COPIED"));
    setTimeout(function () {
      button.textContent = Translate("COPY");
      button.setAttribute("aria-label", Translate(COPY_BUTTON_NAMES[button.id]));
    }, COPIED_SHOWN_MS);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, function () { CopyBySelection(value) && done(); });
  } else if (CopyBySelection(value)) {
    done();
  }
}

export function CopyBySelection(element) {
  const selection = window.getSelection();
  const range = document.createRange();
  range.selectNodeContents(element);
  selection.removeAllRanges();
  selection.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (e) {
    copied = false;
  }
  return copied;
}

export function TypedExportFormat(name) {
  const dot = name.lastIndexOf(".");
  const format = dot > 0 ? TYPED_EXTENSIONS[name.substring(dot)] : undefined;
  return format === undefined ? null : format;
}

export function ChosenExportFormat() {
  return Number($("id_cert_export_format").value);
}

// A typed extension chooses the format, except that a text name keeps the chain or the public
// key when it is chosen.
export function FollowTypedExtension() {
  const typed = TypedExportFormat($("id_cert_export_file_name").value);
  const chosen = ChosenExportFormat();
  if (typed === null || (typed === EXPORT_PEM && (chosen === EXPORT_PEM_CHAIN || chosen === EXPORT_PUBLIC_KEY)) ||
      $("id_cert_export_format").options[typed].disabled) {
    return;
  }
  $("id_cert_export_format").value = String(typed);
}

// The name as written to disk: one without a known extension gets the chosen format's.
export function ExportFileName(name, format) {
  return TypedExportFormat(name) === null ? name + EXPORT_EXTENSIONS[format] : name;
}

function LocalizeGlance() {
  PluralRules();
}

// The screen's controls wired to their handlers, once the document is read.
export function WireGlance() {

  $("id_cert_export_file_name").addEventListener("input", FollowTypedExtension);

  // After the body's own load handler, which reads the catalogues.
  window.addEventListener("load", LocalizeGlance);
}
