const CERT_ACTION_BUTTONS = ["id_erase_btn", "id_export_btn", "id_view_cert_btn"];
const KEY_TYPE_RSA = 0;
const KEY_TYPE_NONE = -1;
// A folder entry holds 255 bytes; the export writes the file beside its place first, under a
// seven-character suffix, and then renames it.
const FILE_NAME_MAX_BYTES = 255 - 7;
let captionCount = 0;

// {name} and {count} in a message take the values given.
function FormatText(key, values) {
  let text = Translate(key);
  for (const [name, value] of Object.entries(values)) {
    text = text.split("{" + name + "}").join(String(value));
  }
  return text;
}

// What is wrong with a name for the exported file, as a message key, or null when it can be one.
function ExportNameProblem(name) {
  const text = String(name);
  if (text.trim() === "" || text === Translate(EXPORT_DEFAULT_INS)) {
    return EXPORT_FILE_PATH_EMPTY;
  }
  const full = ExportFileName(text, ChosenExportFormat());
  // A name is one folder entry: no separator, no control character, not a folder's own names.
  if (/[\/\u0000-\u001f\u007f]/.test(text) || text === "." || text === ".." ||
      new TextEncoder().encode(full).length > FILE_NAME_MAX_BYTES) {
    return EXPORT_FILE_NAME_INVALID;
  }
  return null;
}

// Key usage names in the order of their bits, lowest first.
const USAGE_NAMES = [
  [0x01, USAGE_ENCIPHER_ONLY], [0x02, USAGE_CRL_SIGN], [0x04, USAGE_KEY_CERT_SIGN], [0x08, USAGE_KEY_AGREEMENT],
  [0x10, USAGE_DATA_ENCIPHERMENT], [0x20, USAGE_KEY_ENCIPHERMENT], [0x40, USAGE_NON_REPUDIATION],
  [0x80, USAGE_DIGITAL_SIGNATURE],
];

// The native side gives each certificate text in English and, beside it, its raw form; the page
// writes the raw form in its own language and keeps the English text where there is none
// (a key pair without certificate shows "-").
function DateInLanguage(isoDate, fallback) {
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
function DateLanguage() {
  return userLanguage === "en-US" || !userLanguage ? "en-GB" : userLanguage;
}

// One formatter a language: making one costs more than drawing a list item, and the first one
// the engine makes costs as much as drawing a hundred. That one is made while the splash shows,
// after the page has chosen its language, so that the first certificate list does not wait for it.
const dateFormats = new Map();
window.addEventListener("load", function () {
  try {
    DateFormat(DateLanguage());
  } catch (e) {
    // The list then writes its dates in English.
  }
});
function DateFormat(language) {
  let format = dateFormats.get(language);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(language, { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
    dateFormats.set(language, format);
  }
  return format;
}

function UsageInLanguage(bits, fallback) {
  if (typeof bits !== "number" || String(fallback) === "-") {
    return String(fallback);
  }
  return USAGE_NAMES.filter(function ([bit]) { return (bits & bit) !== 0; })
    .map(function ([, key]) { return Translate(key); }).join(", ");
}

function KeyInLanguage(type, bits, fallback) {
  if (typeof type !== "number" || type < 0) {
    return String(fallback);
  }
  const key = type === 1 ? KEY_DESCRIPTION_RSA : type === 3 ? KEY_DESCRIPTION_ECC : KEY_DESCRIPTION_UNKNOWN;
  return Translate(key).replace("%d", String(type === 1 || type === 3 ? bits : 0));
}

// Everything here that came from the token or a file is written as text, never as markup.
function AppendLine(list, certificateId, text, warning) {
  const line = document.createElement("li");
  // A line of the entry's details, read as part of the entry, not as an entry of its own.
  line.setAttribute("role", "none");
  line.setAttribute("certificate_id", certificateId);
  line.textContent = text;
  if (warning) {
    line.classList.add("cert_warning");
  }
  list.appendChild(line);
}

function UpdateCertificateList(entry, slot, managed, list) {
  const certificateId = String(entry.CertificateID);
  const isCA = entry.IsCertCA === true;
  const item = document.createElement("li");
  item.classList.add("certificateItem");
  if (managed) {
    item.classList.add("certificateManagementItem");
  }
  // One entry of a list is in the tab order; the arrow keys move within the list.
  item.tabIndex = list.children.length === 0 ? 0 : -1;
  item.setAttribute("role", "treeitem");
  item.setAttribute("aria-expanded", "false");
  if (managed) {
    item.setAttribute("aria-selected", "false");
  }
  // The identifier comes from the token: it must never take over an element of the page itself.
  const holder = document.getElementById(certificateId);
  if (holder === null || holder.closest(".cert-info") !== null) {
    item.id = certificateId;
  }
  item.setAttribute("certificate_id", certificateId);

  // A picture of the style sheet: an image element of its own for each of hundreds of items
  // would make the page load the picture for each of them.
  const icon = document.createElement("span");
  icon.className = isCA ? "cert_icon cert_icon_ca" : "cert_icon";
  icon.setAttribute("aria-hidden", "true");
  item.appendChild(icon);

  const caption = document.createElement("span");
  caption.id = "cert_caption_" + ++captionCount;
  item.setAttribute("aria-labelledby", caption.id);
  caption.classList.add("caret");
  caption.setAttribute("certificate_id", certificateId);
  if (entry.CertificateLabel === "-") {
    caption.textContent = Translate(NO_CERTIFICATE);
    caption.classList.add("no_certificate");
  } else {
    caption.textContent = String(entry.CertificateLabel);
  }
  const expiry = ExpiryMark(entry.ExpiresInDays, certificateId);
  if (expiry !== null) {
    // The entry is named with its mark, which says more than its colour. The mark stands before
    // the caption, so that a long name can never push it out of sight.
    expiry.id = "cert_expiry_" + captionCount;
    item.setAttribute("aria-labelledby", caption.id + " " + expiry.id);
    item.appendChild(expiry);
  }
  item.appendChild(caption);

  item.dataset.label = caption.textContent;
  item.dataset.commonName = entry.CommonName === undefined || entry.CommonName === null ? "" : String(entry.CommonName);
  const nested = document.createElement("ul");
  nested.setAttribute("role", "group");
  nested.classList.add("nested");
  nested.setAttribute("certificate_id", certificateId);
  if (!isCA) {
    const type = Number(entry.PublickeyType);
    if (type === KEY_TYPE_RSA) {
      AppendLine(nested, certificateId, Translate(RSA_KEY_LABEL), false);
    } else if (type === KEY_TYPE_NONE) {
      AppendLine(nested, certificateId, Translate(NO_KEY_LABEL), true);
    } else {
      AppendLine(nested, certificateId, Translate(ECC_KEY_LABEL), false);
    }
    AppendLine(nested, certificateId, Translate(KEY_SIZE_LABEL) + entry.PublickeySize + Translate(KEY_SIZE_UNIT),
               false);
  }
  AppendLine(nested, certificateId,
             Translate(EXPIRATION_LABEL) + DateInLanguage(entry.ExpirationDateValue, entry.ExpirationDate), false);
  AppendLine(nested, certificateId, Translate(USAGE_LABEL) + UsageInLanguage(entry.KeyUsageBits, entry.KeyUsage),
             false);
  if (isCA) {
    AppendLine(nested, certificateId, Translate(CERT_CA_LABEL), false);
  }
  item.appendChild(nested);

  caption.addEventListener("click", function () { ToggleCertificateEntry(item); });
  if (managed) {
    item.addEventListener("contextmenu", function (event) {
      SelectCertificateEntry(item);
      // The Menu key opens it from the keyboard (no pointer button): at the entry, with the focus.
      const fromKeyboard = event.button !== 2;
      const box = item.getBoundingClientRect();
      OpenCertContextMenu(fromKeyboard ? box.left + 24 : event.clientX, fromKeyboard ? box.bottom : event.clientY,
                          item, fromKeyboard);
    });
  }
  list.appendChild(item);
}

function ToggleCertificateEntry(item, open) {
  const nested = item.querySelector(".nested");
  const caption = item.querySelector(".caret");
  const opened = open === undefined ? !nested.classList.contains("active") : open;
  nested.classList.toggle("active", opened);
  caption.classList.toggle("caret-down", opened);
  item.setAttribute("aria-expanded", String(opened));
}

function SetCertActionsEnabled(enabled) {
  for (const id of CERT_ACTION_BUTTONS) {
    $(id).disabled = !enabled;
  }
}

function CertificateEntries(list) {
  return Array.from(list.querySelectorAll(":scope > li.certificateItem"));
}

// The entry becomes the list's one tab stop; in the managed list it is also the choice.
function SelectCertificateEntry(item) {
  const list = item.parentElement;
  for (const entry of CertificateEntries(list)) {
    entry.tabIndex = entry === item ? 0 : -1;
    if (list.id === "id_slotList_certificate_management") {
      entry.setAttribute("aria-selected", String(entry === item));
    }
  }
  if (list.id === "id_slotList_certificate_management") {
    selected_certificate_id = item.getAttribute("certificate_id");
    SetCertActionsEnabled(true);
  }
}

$("id_slotList_certificate_management").addEventListener("click", function (event) {
  selected_certificate_id = event.target.getAttribute("certificate_id");
  const item = event.target.closest("li.certificateItem");
  if (selected_certificate_id !== null && item !== null) {
    SelectCertificateEntry(item);
  }
});

// Arrows move between entries (Right and Left open and close one), Enter or Space opens or closes
// it; in the managed list Delete asks to delete the entry and the Menu key or Shift+F10 opens the
// context menu.
function CertificateListKeys(event) {
  const list = event.currentTarget;
  const item = event.target.closest("li.certificateItem");
  if (item === null || item.parentElement !== list) {
    return;
  }
  const entries = CertificateEntries(list);
  const index = entries.indexOf(item);
  const managed = list.id === "id_slotList_certificate_management";
  let next = null;
  if (event.key === "ArrowDown") {
    next = entries[Math.min(index + 1, entries.length - 1)];
  } else if (event.key === "ArrowUp") {
    next = entries[Math.max(index - 1, 0)];
  } else if (event.key === "Home") {
    next = entries[0];
  } else if (event.key === "End") {
    next = entries[entries.length - 1];
  } else if (event.key === "Enter" || event.key === " ") {
    ToggleCertificateEntry(item);
    SelectCertificateEntry(item);
  } else if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
    ToggleCertificateEntry(item, event.key === "ArrowRight");
  } else if (managed && event.key === "Delete") {
    SelectCertificateEntry(item);
    ExecuteDeleteCertificate();
  } else if (managed && (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey))) {
    SelectCertificateEntry(item);
    const box = item.getBoundingClientRect();
    OpenCertContextMenu(box.left + 24, box.bottom, item, true);
    // No pointer event follows that would clear the flag: the next click closes the menu.
    validContextMenu = 0;
  } else {
    return;
  }
  event.preventDefault();
  if (next !== null) {
    SelectCertificateEntry(next);
    next.focus();
  }
}

$("id_slotList_certificate_management").addEventListener("keydown", CertificateListKeys);
$("id_slotList_certificate_info").addEventListener("keydown", CertificateListKeys);

document.body.addEventListener("click", function (event) {
  if (!event.target.hasAttribute || !event.target.hasAttribute("certificate_id")) {
    SetCertActionsEnabled(false);
  }
});

function ShowCertificates() {
  ActivateTab("id_menu_certificates");
  ShowThisElements(["id_certificates"]);
  UpdateEnrolmentActions();
}

// The label the managed list shows for a certificate, as the messages name it.
function CertificateLabel(id) {
  for (const entry of CertificateEntries($("id_slotList_certificate_management"))) {
    if (entry.getAttribute("certificate_id") === id) {
      return entry.dataset.label;
    }
  }
  return null;
}

// A confirmation's answer acts on the token and certificate it was asked about, or not at all.
function ForTheSameToken(slot, work) {
  return function () {
    if (SameSlot(slot, targetSlot)) {
      work();
    }
  };
}

// Flags of JS_C_DeleteCertificate: a certificate's key pair stays; only count what would go.
const DELETE_KEEP_KEYS = 1;
const DELETE_COUNT_ONLY = 2;
// Answered by the export when a file of the chosen name is already in the folder.
const P11_FILE_EXISTS = 0x80000020;

// The text for one or for more, as the language counts n, with {count} filled in.
function CountText(oneKey, otherKey, n) {
  return FormatText(PluralRules().select(n) === "one" ? oneKey : otherKey, { count: n });
}

// "a, b and c" in the page's language.
function JoinedList(parts) {
  try {
    return new Intl.ListFormat(DateLanguage(), { type: "conjunction" }).format(parts);
  } catch (e) {
    return parts.join(", ");
  }
}

// The deletion is asked about in two steps: the native side first counts what would go, then
// the question names it. An answer that comes after the question was closed or replaced is
// dropped.
function AskAboutDeletion(slot, id, ask) {
  DangerConfirmation(Translate(DELETE_COUNTING));
  $("id_proceed_btn").disabled = true;
  const question = confirmationSerial;
  try {
    JS_C_DeleteCertificate(slot, id, function (code, counts) {
      if (question !== confirmationSerial || !ConfirmationShown() || !SameSlot(slot, targetSlot)) {
        return;
      }
      if (code !== 0 || counts === null || typeof counts !== "object") {
        CloseConfirmation();
        NotifyError(FailureText(CERTIFICATE_DELETE_FAILED, code));
        return;
      }
      ask(counts);
    }, DELETE_COUNT_ONLY);
  } catch (e) {
    CloseConfirmation();
    NotifyError(e);
  }
}

// What goes, named: the certificate, its private key and its public key, as far as they go.
function DeletionText(name, counts, withKeys) {
  const certificate = counts.certificates > 0;
  const parts = [];
  if (certificate) {
    parts.push(FormatText(DELETE_PART_CERTIFICATE, { name: name }));
  }
  if (withKeys && counts.privateKeys > 0) {
    parts.push(certificate ? Translate(DELETE_PART_ITS_PRIVATE_KEY) : FormatText(DELETE_PART_PRIVATE_KEY, { name: name }));
  }
  if (withKeys && counts.publicKeys > 0) {
    parts.push(parts.length > 0 ? Translate(DELETE_PART_ITS_PUBLIC_KEY) : FormatText(DELETE_PART_PUBLIC_KEY, { name: name }));
  }
  if (parts.length === 0) {
    return FormatText(CONFIRM_CERTIFICATE_DELETE_ONE, { name: name });
  }
  // The list may open the sentence: its first letter is then a capital.
  let text = FormatText(CONFIRM_DELETE_PARTS, { parts: JoinedList(parts) });
  text = text.charAt(0).toLocaleUpperCase() + text.substring(1);
  const kept = certificate && !withKeys && counts.privateKeys + counts.publicKeys > 0;
  return kept ? text + " " + Translate(DELETE_KEY_PAIR_STAYS) : text;
}

function ExecuteDeleteCertificate() {
  const slot = targetSlot;
  const id = selected_certificate_id;
  if (id === null || id === undefined) {
    NotifyError(Translate(CERTIFICATE_NOT_SELECTED));
    return;
  }
  const name = CertificateLabel(id) || id;
  AskAboutDeletion(slot, id, function (counts) {
    const box = $("id_delete_keys");
    box.checked = true;
    const offered = counts.certificates > 0 && counts.privateKeys + counts.publicKeys > 0;
    const describe = function () {
      $("id_okcancel_msg").textContent = DeletionText(name, counts, !offered || box.checked);
    };
    box.onchange = describe;
    describe();
    if (offered) {
      SetText("id_delete_keys_label", DELETE_ALSO_KEY_PAIR);
      Show("id_delete_keys_row", "flex");
    }
    callback_continue = ForTheSameToken(slot, function () {
      const keepKeys = offered && !box.checked;
      DeleteSelectedCertificate(slot, id, name, keepKeys ? DELETE_KEEP_KEYS : 0);
    });
    $("id_proceed_btn").disabled = false;
  });
}

function ExecuteDeleteAllCertificates() {
  const slot = targetSlot;
  AskAboutDeletion(slot, "", function (counts) {
    const certificates = CountText(COUNT_CERTIFICATES_ONE, COUNT_CERTIFICATES_OTHER, counts.certificates);
    const keys = counts.privateKeys;
    $("id_okcancel_msg").textContent = keys > 0 ?
      FormatText(CONFIRM_DELETE_EVERYTHING, { certificates: certificates, keys: CountText(COUNT_PRIVATE_KEYS_ONE, COUNT_PRIVATE_KEYS_OTHER, keys) }) :
      FormatText(CONFIRM_DELETE_EVERY_CERTIFICATE, { certificates: certificates });
    // Keys cannot be made again: Continue waits until the holder says so.
    const box = $("id_delete_understand");
    box.checked = false;
    box.onchange = function () { $("id_proceed_btn").disabled = !box.checked; };
    if (keys > 0) {
      $("id_delete_understand_label").textContent = CountText(DELETE_UNDERSTAND_KEYS_ONE, DELETE_UNDERSTAND_KEYS_OTHER, keys);
      Show("id_delete_understand_row", "flex");
    }
    // The empty identifier asks the native side for every certificate and its key pair.
    callback_continue = ForTheSameToken(slot, function () { DeleteSelectedCertificate(slot, "", null, 0); });
    $("id_proceed_btn").disabled = keys > 0;
  });
}

// name: the label of the one item deleted; flags: DELETE_KEEP_KEYS or 0.
function DeleteSelectedCertificate(slot, id, name, flags) {
  try {
    if (id === null || id === undefined) {
      throw Translate(CERTIFICATE_NOT_SELECTED);
    }
    StartOperation(Translate(PROGRESS_MSG_DELETING));
    JS_C_DeleteCertificate(slot, id, function (code, counts) {
      try {
        if (code === 0) {
          const deleted = counts && typeof counts.certificates === "number" ? counts.certificates : 0;
          NotifySuccess(id === "" ? FormatText(CERTIFICATE_DELETE_ALL_SUCCESS, { count: deleted })
                                  : FormatText(CERTIFICATE_DELETE_ONE_SUCCESS, { name: name || id }));
        } else {
          throw FailureText(CERTIFICATE_DELETE_FAILED, code);
        }
      } catch (e) {
        NotifyError(e);
      }
      EndOperation();
      RefreshCardInfo();
    }, flags || 0);
  } catch (e) {
    NotifyError(e);
  }
}

// A file name made of the certificate's common name: what a folder entry cannot hold becomes
// "_", and a name with nothing left is "certificate".
function SafeFileName(name) {
  let text = String(name === null || name === undefined ? "" : name)
    .replace(/[\/\u0000-\u001f\u007f]/g, "_").trim().replace(/^\.+/, "");
  if (text === "" || /^_+$/.test(text)) {
    text = Translate(EXPORT_DEFAULT_NAME);
  }
  // Room for the extension within the bytes a folder entry holds.
  const room = FILE_NAME_MAX_BYTES - 8;
  while (new TextEncoder().encode(text).length > room) {
    text = Array.from(text).slice(0, -1).join("");
  }
  return text;
}

function CertificateEntryOf(id) {
  return CertificateEntries($("id_slotList_certificate_management")).find(function (entry) {
    return entry.getAttribute("certificate_id") === id;
  }) || null;
}

function ExecuteExportCertificate() {
  const slot = targetSlot;
  const id = selected_certificate_id;
  callback_continue = ForTheSameToken(slot, function () { ExportSelectedCertificate(slot, id); });
  // Each time the dialog opens, the name starts from the certificate's own.
  const entry = id === null || id === undefined ? null : CertificateEntryOf(id);
  const field = $("id_cert_export_file_name");
  field.value = entry === null ? "" : SafeFileName(entry.dataset.commonName) + EXPORT_EXTENSIONS[ChosenExportFormat()];
  Confirmation(Translate(CONFIRM_CERTIFICATE_EXPORT), true);
  field.select();
}

// A change of format takes the name's extension with it, when the name has one of ours.
$("id_cert_export_format").addEventListener("change", function () {
  const field = $("id_cert_export_file_name");
  const typed = TypedExportFormat(field.value);
  if (typed !== null) {
    const dot = field.value.lastIndexOf(".");
    field.value = field.value.substring(0, dot) + EXPORT_EXTENSIONS[ChosenExportFormat()];
  }
});

function ExportSelectedCertificate(slot, id) {
  try {
    if (id === null || id === undefined) {
      throw Translate(CERTIFICATE_NOT_SELECTED);
    }
    let name = exportFileName;
    const problem = name === null ? EXPORT_FILE_PATH_EMPTY : ExportNameProblem(name);
    if (problem !== null) {
      exportFileName = null;
      throw Translate(problem);
    }
    const format = ChosenExportFormat();
    name = ExportFileName(name, format);
    JS_C_GetDirectory(function (folder) {
      if (typeof folder !== "string" || folder === "") {
        return;
      }
      const path = folder.endsWith("/") ? folder + name : folder + "/" + name;
      ExportToFile(slot, id, path, format, folder, name, false);
    });
  } catch (e) {
    NotifyError(e);
  }
}

// A file already there is replaced only after the holder says so; the default answer keeps it.
function ExportToFile(slot, id, path, format, folder, name, replace) {
  StartOperation(Translate(PROGRESS_MSG_EXPORTING));
  JS_C_ExportCertificateFile(slot, id, path, function (code) {
    if (code >>> 0 === P11_FILE_EXISTS && !replace) {
      HideProgress();
      callback_continue = ForTheSameToken(slot, function () {
        ExportToFile(slot, id, path, format, folder, name, true);
      });
      DangerConfirmation(FormatText(CONFIRM_EXPORT_REPLACE, { file: name, folder: folder }), REPLACE);
      return;
    }
    try {
      if (code === 0) {
        NotifySuccess(FormatText(CERTIFICATE_EXPORTED_TO, { file: name, folder: folder }));
      } else {
        throw FailureText(CERTIFICATE_EXPORT_FAILED, code, { file: true });
      }
    } catch (e) {
      NotifyError(e);
    }
    exportFileName = null;
    EndOperation();
    RefreshCardInfo();
  }, format, replace);
}

function SerialNumberHex(bytes) {
  if (!Array.isArray(bytes)) {
    return "";
  }
  return bytes.map(function (value) { return (Number(value) & 0xff).toString(16).padStart(2, "0"); }).join("");
}

function TextValue(value) {
  return value === undefined || value === null ? "" : String(value);
}

function FillCertificationPath(path) {
  const area = $("id_view_cert_path");
  area.replaceChildren();
  let parent = area;
  for (const entry of Array.isArray(path) ? path : []) {
    const level = document.createElement("ul");
    const line = document.createElement("li");
    line.classList.add("certificateItem", "with_image");
    line.textContent = String(entry);
    level.appendChild(line);
    parent.appendChild(level);
    parent = level;
  }
}

function ViewCertificateDetails() {
  if (selected_certificate_id === null) {
    return;
  }
  const slot = targetSlot;
  StartOperation(Translate(PROGRESS_MSG_CERTINFO));
  try {
    JS_C_GetCertificateDetails(slot, selected_certificate_id, function (code, details) {
      // A token event may have ended the operation and changed the token meanwhile.
      if (!SameSlot(slot, targetSlot) || !OperationRunning()) {
        return;
      }
      const dialog = $("id_view_certificate");
      try {
        Show("id_view_certificate");
        FillCertificateDetails(details || {});
      } catch (e) {
        NotifyError(e);
      }
      // The dialog takes over from the progress display at once, keyboard focus included.
      HideProgress();
      FocusIntoCover(dialog, [$("id_cert_details").classList.contains("active") ?
        $("id_cert_details") : $("id_certification_path")]);
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

function FillCertificateDetails(details) {
  const table = $("id_view_cert_details");
  UpdateTable(table, Translate(X509_VERSION), TextValue(details.version));
  UpdateTable(table, Translate(SERIAL_NUMBER), SerialNumberHex(details.serialNumber));
  UpdateTable(table, Translate(ISSUER), TextValue(details.issuer));
  UpdateTable(table, Translate(VALID_FROM), DateInLanguage(details.validFromValue, TextValue(details.validFrom)));
  UpdateTable(table, Translate(VALID_TO),
              ValidToText(details, DateInLanguage(details.validToValue, TextValue(details.validTo))));
  UpdateTable(table, Translate(SUBJECT), TextValue(details.commonName));
  UpdateTable(table, Translate(EMAIL), TextValue(details.email));
  UpdateTable(table, Translate(PUBLIC_KEY),
              KeyInLanguage(details.publicKeyType, details.publicKeyBits, TextValue(details.publicKey)));
  UpdateTable(table, Translate(USAGE), UsageInLanguage(details.usageBits, TextValue(details.certificateUsage)));
  FillCertificateFacts(details);
  FillCertificationPath(details.certificationPath);
  // Another certificate's details start at their top, not where the last one was left.
  const box = document.querySelector(".cert_view_box");
  box.scrollTop = 0;
  box.scrollLeft = 0;
  $("id_view_cert_path").scrollTop = 0;
}

function MarkCertificateTab(activeId) {
  for (const id of ["id_cert_details", "id_certification_path"]) {
    const tab = $(id);
    tab.classList.toggle("active", id === activeId);
    tab.setAttribute("aria-selected", String(id === activeId));
    tab.tabIndex = id === activeId ? 0 : -1;
  }
}

function ShowCertificateDetails() {
  MarkCertificateTab("id_cert_details");
  Show("id_view_cert_details", "table");
  Hide("id_view_cert_path");
}

function ShowCertificationPath() {
  MarkCertificateTab("id_certification_path");
  Hide("id_view_cert_details");
  Show("id_view_cert_path");
}

// Left and Right go from one tab of the details dialog to the other.
document.querySelector(".cert_view_tabs").addEventListener("keydown", function (event) {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") {
    return;
  }
  event.preventDefault();
  const details = $("id_cert_details").classList.contains("active");
  if (details) {
    ShowCertificationPath();
    $("id_certification_path").focus();
  } else {
    ShowCertificateDetails();
    $("id_cert_details").focus();
  }
});

function CloseViewCertWindow() {
  Hide("id_view_certificate");
  ReleaseCover();
}

function ShowImportCertificate() {
  ShowCover();
  Show("id_import_cert");
  $("id_file_pwd").disabled = false;
  FocusIntoCover($("id_import_cert"), [$("id_file_pwd")]);
}

function GetCertificateFile() {
  const input = $("id_import_file_input");
  // Emptying the chooser first lets the same file be chosen again after a wrong password.
  input.value = "";
  input.click();
}

function BytesToHex(bytes) {
  const digits = "0123456789abcdef";
  const out = new Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) {
    out[i] = digits[bytes[i] >> 4] + digits[bytes[i] & 0x0f];
  }
  return out.join("");
}

$("id_import_file_input").addEventListener("change", function () {
  const file = this.files && this.files[0];
  if (!file) {
    return;
  }
  const reader = new FileReader();
  reader.onload = function () {
    const bytes = new Uint8Array(reader.result);
    InitImportCertificate(BytesToHex(bytes), bytes.length, file.name);
  };
  reader.onerror = function () {
    certificateLoaded = false;
  };
  reader.readAsArrayBuffer(file);
});

function FileExtension(name) {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.substring(dot) : name.substring(name.length - 1);
}

function InitImportCertificate(hex, length, name) {
  const extension = FileExtension(name);
  const passwordField = $("id_file_pwd");
  let code;
  try {
    if (extension === ".crt" || extension === ".cer") {
      code = JS_C_InitImportCertificate(hex, length, "", false);
    } else {
      code = JS_C_InitImportCertificate(hex, length, passwordField.value, true);
    }
  } catch (e) {
    NotifyError(e);
    return;
  }
  const nameLine = $("cert_file_name");
  nameLine.textContent = name;
  nameLine.title = name;
  nameLine.style.visibility = "visible";
  if (code === 0) {
    passwordField.disabled = true;
    passwordField.style.backgroundColor = "white";
  } else {
    passwordField.style.backgroundColor = "rgb(241, 104, 139)";
  }
  certificateLoaded = code !== P11_DATA_INVALID;
}

$("id_file_pwd").addEventListener("click", function () {
  this.style.backgroundColor = "white";
});

function SelectedKeyContainer() {
  const chosen = document.querySelector('input[name="keycontaineroption"]:checked');
  return chosen ? Number(chosen.value) : 0;
}

function ImportCertificate() {
  if (OperationRunning()) {
    return;
  }
  Hide("id_import_cert");
  const password = $("id_file_pwd").value;
  const keyContainer = SelectedKeyContainer();
  const nameLine = $("cert_file_name");
  nameLine.textContent = "";
  nameLine.style.visibility = "hidden";
  try {
    if (!certificateLoaded) {
      CloseImportCertWindow();
      throw Translate(CERTIFICATE_FILE_NOT_READ);
    }
    StartOperation(Translate(PROGRESS_MSG_IMPORTING));
    JS_C_ImportCertificate(targetSlot, password, keyContainer, function (code) {
      try {
        if (code === 0) {
          NotifySuccess(Translate(CERTIFICATE_IMPORT_SUCCESS));
        } else if (code >>> 0 === P11_KEY_TYPE_UNSUPPORTED) {
          throw FailureText(CERTIFICATE_KEY_TYPE_UNSUPPORTED, code);
        } else {
          throw FailureText(CERTIFICATE_IMPORT_FAILED, code);
        }
      } catch (e) {
        NotifyError(e);
      }
      try {
        JS_C_FinalImportCertificate();
      } catch (e) {
        NotifyError(e);
      }
      CloseImportCertWindow();
      EndOperation();
      RefreshCardInfo();
    });
  } catch (e) {
    NotifyError(e);
  }
}

// Closing the dialog (also after an import) forgets the file, so a later OK without a new file
// says the file was not read instead of importing what the native side has already released.
function CloseImportCertWindow() {
  Hide("id_import_cert");
  // The progress box may share the cover with the dialog while an import runs.
  ReleaseCover();
  const nameLine = $("cert_file_name");
  nameLine.textContent = "";
  nameLine.style.visibility = "hidden";
  const passwordField = $("id_file_pwd");
  passwordField.value = "";
  passwordField.style.backgroundColor = "white";
  certificateLoaded = false;
}
