// What a holder checks at a glance: how long a certificate is still valid, its fingerprints and
// names, and the format an export is written in.
const EXPIRED_MARK = "EXPIRED_MARK";
const EXPIRES_WITHIN_DAY_MARK = "EXPIRES_WITHIN_DAY_MARK";
const EXPIRES_IN_DAYS_ONE = "EXPIRES_IN_DAYS_ONE";
const EXPIRES_IN_DAYS_OTHER = "EXPIRES_IN_DAYS_OTHER";
const ROW_CERT_ATTENTION = "ROW_CERT_ATTENTION";
const CERT_ATTENTION_NONE = "CERT_ATTENTION_NONE";
const SUBJECT_NAME = "SUBJECT_NAME";
const ISSUER_NAME = "ISSUER_NAME";
const ALTERNATIVE_NAMES = "ALTERNATIVE_NAMES";
const EXTENDED_KEY_USAGE = "EXTENDED_KEY_USAGE";
const SHA256_FINGERPRINT = "SHA256_FINGERPRINT";
const SHA1_FINGERPRINT = "SHA1_FINGERPRINT";
const COPY = "COPY";
const COPIED = "COPIED";
const COPY_SHA256_FINGERPRINT = "COPY_SHA256_FINGERPRINT";
const COPY_SHA1_FINGERPRINT = "COPY_SHA1_FINGERPRINT";
const NAME_KIND_EMAIL = "NAME_KIND_EMAIL";
const NAME_KIND_DNS = "NAME_KIND_DNS";
const NAME_KIND_UPN = "NAME_KIND_UPN";
const NAME_KIND_URI = "NAME_KIND_URI";
const NAME_KIND_IP = "NAME_KIND_IP";
const EKU_SERVER_AUTH = "EKU_SERVER_AUTH";
const EKU_CLIENT_AUTH = "EKU_CLIENT_AUTH";
const EKU_CODE_SIGNING = "EKU_CODE_SIGNING";
const EKU_EMAIL_PROTECTION = "EKU_EMAIL_PROTECTION";
const EKU_TIME_STAMPING = "EKU_TIME_STAMPING";
const EKU_OCSP_SIGNING = "EKU_OCSP_SIGNING";
const EKU_SMARTCARD_LOGON = "EKU_SMARTCARD_LOGON";
const EKU_ANY = "EKU_ANY";
const EXPORT_FORMAT = "EXPORT_FORMAT";
const EXPORT_FORMAT_DER = "EXPORT_FORMAT_DER";
const EXPORT_FORMAT_PEM = "EXPORT_FORMAT_PEM";
const EXPORT_FORMAT_CHAIN = "EXPORT_FORMAT_CHAIN";
const EXPORT_FORMAT_PUBLIC_KEY = "EXPORT_FORMAT_PUBLIC_KEY";

// A certificate that expires within this many days, or has expired, needs its holder's attention.
const ATTENTION_DAYS = 30;
const COPIED_SHOWN_MS = 2000;
const FINGERPRINT_LINE_PAIRS = 8;

const NAME_KINDS = { email: NAME_KIND_EMAIL, dns: NAME_KIND_DNS, upn: NAME_KIND_UPN, uri: NAME_KIND_URI,
                     ip: NAME_KIND_IP };
const COPY_BUTTON_NAMES = { id_copy_sha256: COPY_SHA256_FINGERPRINT, id_copy_sha1: COPY_SHA1_FINGERPRINT };
const USAGE_PURPOSES = {
  serverAuth: EKU_SERVER_AUTH, clientAuth: EKU_CLIENT_AUTH, codeSigning: EKU_CODE_SIGNING,
  emailProtection: EKU_EMAIL_PROTECTION, timeStamping: EKU_TIME_STAMPING, OCSPSigning: EKU_OCSP_SIGNING,
  msSmartcardLogin: EKU_SMARTCARD_LOGON, anyExtendedKeyUsage: EKU_ANY,
};

// The formats of the native export, each with the extension a name without one gets.
const EXPORT_DER = 0;
const EXPORT_PEM = 1;
const EXPORT_PEM_CHAIN = 2;
const EXPORT_PUBLIC_KEY = 3;
const EXPORT_EXTENSIONS = { [EXPORT_DER]: ".cer", [EXPORT_PEM]: ".pem", [EXPORT_PEM_CHAIN]: ".pem",
                            [EXPORT_PUBLIC_KEY]: ".pem" };
const TYPED_EXTENSIONS = { ".cer": EXPORT_DER, ".der": EXPORT_DER, ".pem": EXPORT_PEM, ".crt": EXPORT_PEM };

let pluralRules = null;

function DaysLeft(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function NeedsAttention(days) {
  return days !== null && days <= ATTENTION_DAYS;
}

// "Expired", "Expires within 24 hours", "Expires in 12 days": null when there is nothing to say.
function ExpiryText(value) {
  const days = DaysLeft(value);
  if (!NeedsAttention(days)) {
    return null;
  }
  if (days < 0) {
    return Translate(EXPIRED_MARK);
  }
  if (days === 0) {
    return Translate(EXPIRES_WITHIN_DAY_MARK);
  }
  const key = PluralRules().select(days) === "one" ? EXPIRES_IN_DAYS_ONE : EXPIRES_IN_DAYS_OTHER;
  return Translate(key).replace("%d", String(days));
}

// Made once, at load: the first one the engine makes costs about as much as drawing a long list.
function PluralRules() {
  if (pluralRules === null) {
    try {
      pluralRules = new Intl.PluralRules(userLanguage || "en-US");
    } catch (e) {
      pluralRules = new Intl.PluralRules("en-US");
    }
  }
  return pluralRules;
}

// The mark beside a list entry's caption; one element, so that long lists stay cheap to draw.
function ExpiryMark(value, certificateId) {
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
function ShowCertificateAttention(certificates) {
  const row = $("table_prop12");
  if (!Array.isArray(certificates)) {
    row.style.display = "none";
    return;
  }
  const count = certificates.filter(function (entry) {
    return entry && NeedsAttention(DaysLeft(entry.ExpiresInDays));
  }).length;
  const cell = $("table_val12");
  cell.textContent = count === 0 ? Translate(CERT_ATTENTION_NONE) : String(count);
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
  const pairs = text.split(":");
  for (let i = 0; i < pairs.length; i += FINGERPRINT_LINE_PAIRS) {
    const group = document.createElement("span");
    group.className = "fingerprint_group";
    const last = i + FINGERPRINT_LINE_PAIRS >= pairs.length;
    group.textContent = pairs.slice(i, i + FINGERPRINT_LINE_PAIRS).join(":") + (last ? "" : ":");
    if (i > 0) {
      value.appendChild(document.createElement("wbr"));
    }
    value.appendChild(group);
  }
}

function FillCertificateFacts(details) {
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
function ValidToText(details, dateText) {
  const mark = ExpiryText(details.expiresInDays);
  return mark === null ? dateText : dateText + " (" + mark + ")";
}

// The clipboard interface needs a secure context; the page's own copy command does not.
function CopyFingerprint(button) {
  const value = button.previousElementSibling;
  const text = value.textContent;
  // The name changes with the text, so that a screen reader says it too.
  const done = function () {
    button.textContent = Translate(COPIED);
    button.setAttribute("aria-label", Translate(COPIED));
    setTimeout(function () {
      button.textContent = Translate(COPY);
      button.setAttribute("aria-label", Translate(COPY_BUTTON_NAMES[button.id]));
    }, COPIED_SHOWN_MS);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, function () { CopyBySelection(value) && done(); });
  } else if (CopyBySelection(value)) {
    done();
  }
}

function CopyBySelection(element) {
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

function TypedExportFormat(name) {
  const dot = name.lastIndexOf(".");
  const format = dot > 0 ? TYPED_EXTENSIONS[name.substring(dot)] : undefined;
  return format === undefined ? null : format;
}

function ChosenExportFormat() {
  return Number($("id_cert_export_format").value);
}

// A typed extension chooses the format, except that a text name keeps the chain or the public
// key when it is chosen.
function FollowTypedExtension() {
  const typed = TypedExportFormat($("id_cert_export_file_name").value);
  const chosen = ChosenExportFormat();
  if (typed === null || (typed === EXPORT_PEM && (chosen === EXPORT_PEM_CHAIN || chosen === EXPORT_PUBLIC_KEY)) ||
      $("id_cert_export_format").options[typed].disabled) {
    return;
  }
  $("id_cert_export_format").value = String(typed);
}

// The name as written to disk: one without a known extension gets the chosen format's.
function ExportFileName(name, format) {
  return TypedExportFormat(name) === null ? name + EXPORT_EXTENSIONS[format] : name;
}

$("id_cert_export_file_name").addEventListener("input", FollowTypedExtension);

function LocalizeGlance() {
  PluralRules();
  const titles = [
    ["id_view_cert_details10", SUBJECT_NAME], ["id_view_cert_details11", ISSUER_NAME],
    ["id_view_cert_details12", ALTERNATIVE_NAMES], ["id_view_cert_details13", EXTENDED_KEY_USAGE],
    ["id_view_cert_details14", SHA256_FINGERPRINT], ["id_view_cert_details15", SHA1_FINGERPRINT],
    ["id_token_info12", ROW_CERT_ATTENTION], ["id_cert_export_format_label", EXPORT_FORMAT],
    ["id_copy_sha256", COPY], ["id_copy_sha1", COPY],
  ];
  for (const [id, key] of titles) {
    SetText(id, key);
  }
  for (const [id, key] of Object.entries(COPY_BUTTON_NAMES)) {
    $(id).setAttribute("aria-label", Translate(key));
  }
  const formats = { [EXPORT_DER]: EXPORT_FORMAT_DER, [EXPORT_PEM]: EXPORT_FORMAT_PEM,
                    [EXPORT_PEM_CHAIN]: EXPORT_FORMAT_CHAIN, [EXPORT_PUBLIC_KEY]: EXPORT_FORMAT_PUBLIC_KEY };
  for (const option of $("id_cert_export_format").options) {
    option.textContent = Translate(formats[option.value]);
  }
}

// After the body's own load handler, which reads the catalogues.
window.addEventListener("load", LocalizeGlance);
