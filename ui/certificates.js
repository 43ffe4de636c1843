import * as native from "./native.js";
import { Translate } from "./catalogue.js";
import { P11_DATA_INVALID, P11_DATA_LEN_RANGE, P11_FUNCTION_CANCELED, P11_IMPORT_PASSWORD, P11_IMPORT_TOO_MUCH_WORK, P11_KEY_TYPE_INCONSISTENT, P11_KEY_TYPE_UNSUPPORTED } from "./codes.js";
import { ChosenLoneKeyPair, SetCreateRequestEnabled, UpdateEnrolmentActions } from "./enrolment.js";
import { FailureText } from "./failures.js";
import { CountedText, DateFormat, DateInLanguage, DateLanguage, DaysLeft, FormatText, IsolatedText, KeyInLanguage, SerialNumberHex, TextValue, UsageInLanguage, VisibleText } from "./format.js";
import { ChosenExportFormat, EXPORT_DER, EXPORT_EXTENSIONS, EXPORT_PUBLIC_KEY, ExpiryMark, ExportFileName, FillCertificateFacts, TypedExportFormat, ValidToText } from "./glance.js";
import { SetText } from "./localization.js";
import { $, ActivateTab, CloseConfirmation, Confirmation, ConfirmationShown, DangerConfirmation, EndOperation, FocusIntoCover, Hide, HideProgress, NotifyError, NotifyInfo, NotifySuccess, OpenCertContextMenu, OperationRunning, ReleaseCover, Show, ShowCover, ShowThisElements, StartOperation } from "./page.js";
import { LinkSteps, PathSteps } from "./path.js";
import { FillItemReferences } from "./references.js";
import { state } from "./state.js";
import { RefreshCardInfo, SameSlot, UpdateTable } from "./token.js";

const CERT_ACTION_BUTTONS = ["id_erase_btn", "id_export_btn", "id_view_cert_btn"];
const KEY_TYPE_RSA = 0;
export const KEY_TYPE_NONE = -1;
// What a listed item holds (ItemKind of the listing).
export const ITEM_CERTIFICATE = 0;
export const ITEM_KEY_PAIR = 1;
export const ITEM_PRIVATE_KEY = 2;
// The certificate's own key type, beside the key pair's (CertificateKeyType of the listing).
const CERTIFICATE_KEY_RSA = 1;
const CERTIFICATE_KEY_EC = 3;
// A folder entry holds 255 bytes; the export writes the file beside its place first, under a
// seven-character suffix, and then renames it.
const FILE_NAME_MAX_BYTES = 255 - 7;

// What is wrong with a name for the exported file, as a message key, or null when it can be one.
export function ExportNameProblem(name) {
  const text = String(name);
  if (text.trim() === "" || text === Translate("EXPORT_DEFAULT_INS")) {
    return "EXPORT_FILE_PATH_EMPTY";
  }
  const full = ExportFileName(text, ChosenExportFormat());
  // A name is one folder entry: no separator, no control character, not a folder's own names.
  if (/[/\u0000-\u001f\u007f]/.test(text) || text === "." || text === ".." ||
      new TextEncoder().encode(full).length > FILE_NAME_MAX_BYTES) {
    return "EXPORT_FILE_NAME_INVALID";
  }
  return null;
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

export function UpdateCertificateList(entry, slot, managed, list) {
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
  caption.id = "cert_caption_" + ++state.captionCount;
  item.setAttribute("aria-labelledby", caption.id);
  caption.classList.add("caret");
  caption.setAttribute("certificate_id", certificateId);
  const kind = ItemKind(entry);
  item.dataset.kind = String(kind);
  item.dataset.keyType = String(Number(entry.PublickeyType));
  let noCertificate = null;
  if (kind !== ITEM_CERTIFICATE) {
    // A key without certificate goes by its own name, and says that it has no certificate.
    const label = typeof entry.KeyLabel === "string" ? entry.KeyLabel : "";
    caption.textContent = label !== "" ? VisibleText(label) : Translate("NO_CERTIFICATE");
    noCertificate = document.createElement("span");
    noCertificate.id = "cert_nocert_" + state.captionCount;
    noCertificate.className = "cert_mark no_certificate";
    noCertificate.setAttribute("certificate_id", certificateId);
    noCertificate.textContent = Translate("NO_CERTIFICATE");
    item.setAttribute("aria-labelledby", caption.id + " " + noCertificate.id);
  } else {
    caption.textContent = VisibleText(entry.CertificateLabel);
  }
  const expiry = ExpiryMark(entry.ExpiresInDays, certificateId);
  if (expiry !== null) {
    // The entry is named with its mark, which says more than its colour. The mark stands before
    // the caption, so that a long name can never push it out of sight.
    expiry.id = "cert_expiry_" + state.captionCount;
    item.setAttribute("aria-labelledby", caption.id + " " + expiry.id);
    item.appendChild(expiry);
  }
  if (noCertificate !== null) {
    item.appendChild(noCertificate);
  }
  item.appendChild(caption);

  item.dataset.label = caption.textContent;
  item.dataset.commonName = entry.CommonName === undefined || entry.CommonName === null ? "" : String(entry.CommonName);
  // What the filter reads and the orders sort by.
  item.dataset.search = [caption.textContent, TextValue(entry.Issuer), TextValue(entry.SerialNumber)]
    .filter(function (text) { return text !== "-"; }).join("\n").toLowerCase();
  const days = DaysLeft(entry.ExpiresInDays);
  if (days !== null) {
    item.dataset.expires = String(days);
  }
  item.dataset.order = String(list.children.length);
  const nested = document.createElement("ul");
  nested.setAttribute("role", "group");
  nested.classList.add("nested");
  nested.setAttribute("certificate_id", certificateId);
  if (!isCA) {
    const type = Number(entry.PublickeyType);
    if (type === KEY_TYPE_RSA) {
      AppendLine(nested, certificateId, Translate("RSA_KEY_LABEL"), false);
    } else if (type === KEY_TYPE_NONE) {
      // Without a key pair on the token, the certificate's own key is what there is to tell.
      const own = Number(entry.CertificateKeyType);
      if (own === CERTIFICATE_KEY_RSA || own === CERTIFICATE_KEY_EC) {
        AppendLine(nested, certificateId, Translate(own === CERTIFICATE_KEY_RSA ? "RSA_KEY_LABEL" : "ECC_KEY_LABEL"),
                   false);
      }
      AppendLine(nested, certificateId, Translate("NO_KEY_LABEL"), true);
    } else {
      AppendLine(nested, certificateId, Translate("ECC_KEY_LABEL"), false);
    }
    if (kind === ITEM_PRIVATE_KEY) {
      AppendLine(nested, certificateId, Translate("NO_PUBLIC_KEY_LABEL"), true);
    }
    AppendLine(nested, certificateId, Translate("KEY_SIZE_LABEL") + entry.PublickeySize + Translate("KEY_SIZE_UNIT"),
               false);
  }
  AppendLine(nested, certificateId,
             Translate("EXPIRATION_LABEL") + DateInLanguage(entry.ExpirationDateValue, entry.ExpirationDate), false);
  AppendLine(nested, certificateId, Translate("USAGE_LABEL") + UsageInLanguage(entry.KeyUsageBits, entry.KeyUsage),
             false);
  if (isCA) {
    AppendLine(nested, certificateId, Translate("CERT_CA_LABEL"), false);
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

// Listings from before items had kinds read "-" as an entry without certificate.
function ItemKind(entry) {
  const kind = Number(entry.ItemKind);
  if (kind === ITEM_KEY_PAIR || kind === ITEM_PRIVATE_KEY) {
    return kind;
  }
  return entry.CertificateLabel === "-" ? ITEM_KEY_PAIR : ITEM_CERTIFICATE;
}

function ToggleCertificateEntry(item, open) {
  const nested = item.querySelector(".nested");
  const caption = item.querySelector(".caret");
  const opened = open === undefined ? !nested.classList.contains("active") : open;
  nested.classList.toggle("active", opened);
  caption.classList.toggle("caret-down", opened);
  item.setAttribute("aria-expanded", String(opened));
  // An opened entry is read with its lines: key, size, expiry, usage.
  if (opened) {
    item.setAttribute("aria-describedby", Array.from(nested.children).map(function (line) {
      if (!line.id) {
        line.id = "cert_line_" + ++state.lineCount;
      }
      return line.id;
    }).join(" "));
  } else {
    item.removeAttribute("aria-describedby");
  }
}

function SetCertActionsEnabled(enabled) {
  for (const id of CERT_ACTION_BUTTONS) {
    $(id).disabled = !enabled;
  }
}

// The entries the filter shows; with `all`, every one.
function CertificateEntries(list, all) {
  return Array.from(list.querySelectorAll(all ? ":scope > li.certificateItem" : ":scope > li.certificateItem:not([hidden])"));
}

// The managed list's choice, one state: an entry is drawn chosen exactly while the actions on it
// are enabled. null: nothing chosen.
export function SetCertificateChoice(item) {
  const list = $("id_slotList_certificate_management");
  const chosen = item !== null && item !== undefined && item.parentElement === list && !item.hidden ? item : null;
  for (const entry of CertificateEntries(list, true)) {
    entry.setAttribute("aria-selected", String(entry === chosen));
  }
  state.selected_certificate_id = chosen === null ? null : chosen.getAttribute("certificate_id");
  SetCertActionsEnabled(chosen !== null);
  if (typeof SetCreateRequestEnabled === "function") {
    SetCreateRequestEnabled(ChosenLoneKeyPair() !== null);
  }
}

// After the list was built again: the same certificate stays chosen when it is still listed.
function RestoreCertificateChoice() {
  const id = state.selected_certificate_id;
  const item = id === null ? null : CertificateEntries($("id_slotList_certificate_management")).find(
    function (entry) { return entry.getAttribute("certificate_id") === id; }) || null;
  SetCertificateChoice(item);
}

// The entry becomes the list's one tab stop; in the managed list it is also the choice.
function SelectCertificateEntry(item) {
  const list = item.parentElement;
  for (const entry of CertificateEntries(list, true)) {
    entry.tabIndex = entry === item ? 0 : -1;
  }
  if (list.id === "id_slotList_certificate_management") {
    SetCertificateChoice(item);
  }
}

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
    state.validContextMenu = 0;
  } else {
    return;
  }
  event.preventDefault();
  if (next !== null) {
    SelectCertificateEntry(next);
    next.focus();
  }
}

// Typing narrows a list to the entries whose name, issuer or serial number hold the text; the
// order is by name or by expiry (soonest, the expired, first); the count says how many show.
const CERT_LIST_TOOLS = [
  { list: "id_slotList_certificate_info", filter: "id_cert_filter_info", sort: "id_cert_sort_info",
    count: "id_cert_count_info" },
  { list: "id_slotList_certificate_management", filter: "id_cert_filter_management",
    sort: "id_cert_sort_management", count: "id_cert_count_management" },
];
const SORT_BY_EXPIRY = "expiry";

function NameCollator() {
  if (state.nameCollator === null) {
    try {
      state.nameCollator = new Intl.Collator(state.userLanguage || "en-US", { sensitivity: "base", numeric: true });
    } catch (e) {
      state.nameCollator = new Intl.Collator("en-US", { sensitivity: "base", numeric: true });
    }
  }
  return state.nameCollator;
}

function ListTools(listId) {
  return CERT_LIST_TOOLS.find(function (tools) { return tools.list === listId; }) || null;
}

function CompareEntries(by) {
  const collator = NameCollator();
  const byName = function (a, b) {
    return collator.compare(a.dataset.label, b.dataset.label) || Number(a.dataset.order) - Number(b.dataset.order);
  };
  if (by !== SORT_BY_EXPIRY) {
    return byName;
  }
  // Items without an end of validity (keys without certificate) come last.
  return function (a, b) {
    const da = a.dataset.expires === undefined ? Infinity : Number(a.dataset.expires);
    const db = b.dataset.expires === undefined ? Infinity : Number(b.dataset.expires);
    return da === db ? byName(a, b) : da < db ? -1 : 1;
  };
}

// Orders, filters and counts one list as its tools say; the choice and the tab stop follow.
function ApplyCertificateListTools(listId) {
  const tools = ListTools(listId);
  const list = $(listId);
  if (tools === null || list === null) {
    return;
  }
  const entries = CertificateEntries(list, true);
  const sorted = entries.slice().sort(CompareEntries($(tools.sort).value));
  if (sorted.some(function (entry, i) { return entry !== entries[i]; })) {
    list.append.apply(list, sorted);
  }
  // The text as typed, spaces inside included: "account 04" is not "04" anywhere.
  const wanted = $(tools.filter).value.trim().toLowerCase();
  let shown = 0;
  for (const entry of sorted) {
    const match = entry.dataset.search.includes(wanted);
    entry.hidden = !match;
    shown += match ? 1 : 0;
  }
  const count = $(tools.count);
  count.textContent = wanted === "" && sorted.length === 0 ? "" :
    FormatText("CERT_FILTER_COUNT", { shown: shown, total: sorted.length });
  // The list's one tab stop: the chosen certificate when it is shown, else the first shown.
  const visible = CertificateEntries(list);
  const chosenId = listId === "id_slotList_certificate_management" ? state.selected_certificate_id : null;
  const stop = visible.find(function (entry) {
    return chosenId !== null && entry.getAttribute("certificate_id") === chosenId;
  }) || visible[0];
  if (stop !== undefined) {
    for (const entry of sorted) {
      entry.tabIndex = entry === stop ? 0 : -1;
    }
  }
  if (listId === "id_slotList_certificate_management") {
    RestoreCertificateChoice();
  }
}

export function ApplyAllCertificateListTools() {
  for (const tools of CERT_LIST_TOOLS) {
    ApplyCertificateListTools(tools.list);
  }
}

// Names sort in the page's language, known once the catalogues are read.
function LocalizeCertificateListTools() {
  state.nameCollator = null;
}

// A click elsewhere in the page lets the choice go, drawing and actions together. The actions'
// own buttons, the list's tools, the context menu and the dialogs over the page act on it or
// leave it as it is.
const KEEPS_CERTIFICATE_CHOICE = "#id_slotList_certificate_management, .cert_mngt_row, .cert_list_tools, " +
  "#cert-context-menu, #id_cover_background, #id_notify";

export function ShowCertificates() {
  ActivateTab("id_menu_certificates");
  ShowThisElements(["id_certificates"]);
  UpdateEnrolmentActions();
}

// The label the managed list shows for a certificate, as the messages name it.
export function CertificateLabel(id) {
  const entry = ManagedEntry(id);
  return entry === null ? null : entry.dataset.label;
}

export function ManagedEntry(id) {
  return CertificateEntries($("id_slotList_certificate_management"), true).find(function (entry) {
    return entry.getAttribute("certificate_id") === id;
  }) || null;
}

// The texts that name what a deletion takes: a certificate with its keys, a key pair or a private key.
function DeletionTexts(id) {
  const entry = ManagedEntry(id);
  const kind = entry === null ? ITEM_CERTIFICATE : Number(entry.dataset.kind);
  if (kind === ITEM_KEY_PAIR) {
    return { confirm: "CONFIRM_KEY_PAIR_DELETE", success: "KEY_PAIR_DELETE_SUCCESS", failed: "KEY_PAIR_DELETE_FAILED" };
  }
  if (kind === ITEM_PRIVATE_KEY) {
    return { confirm: "CONFIRM_PRIVATE_KEY_DELETE", success: "PRIVATE_KEY_DELETE_SUCCESS",
             failed: "PRIVATE_KEY_DELETE_FAILED" };
  }
  return { confirm: "CONFIRM_CERTIFICATE_DELETE_ONE", success: "CERTIFICATE_DELETE_ONE_SUCCESS",
           failed: "CERTIFICATE_DELETE_FAILED" };
}

// A confirmation's answer acts on the token and certificate it was asked about, or not at all.
function ForTheSameToken(slot, work) {
  return function () {
    if (SameSlot(slot, state.targetSlot)) {
      work();
    }
  };
}

// Flags of JS_C_DeleteCertificate: a certificate's key pair stays; only count what would go.
const DELETE_KEEP_KEYS = 1;
const DELETE_COUNT_ONLY = 2;
// Answered by the export when a file of the chosen name is already in the folder.
const P11_FILE_EXISTS = 0x80000020;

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
  DangerConfirmation(Translate("DELETE_COUNTING"));
  $("id_proceed_btn").disabled = true;
  const question = state.confirmationSerial;
  try {
    native.DeleteCertificate(slot, id, function (code, counts) {
      if (question !== state.confirmationSerial || !ConfirmationShown() || !SameSlot(slot, state.targetSlot)) {
        return;
      }
      if (code !== 0 || counts === null || typeof counts !== "object") {
        CloseConfirmation();
        NotifyError(FailureText("CERTIFICATE_DELETE_FAILED", code));
        return;
      }
      ask(counts);
    }, DELETE_COUNT_ONLY);
  } catch (e) {
    CloseConfirmation();
    NotifyError(e);
  }
}

// What goes, named: the certificate, its private key and its public key, as far as they go. An
// item without certificate is named as its kind's texts name it (a key pair, a private key).
function DeletionText(name, counts, withKeys, texts) {
  const certificate = counts.certificates > 0;
  if (!certificate && counts.privateKeys > 0 && texts.confirm !== "CONFIRM_CERTIFICATE_DELETE_ONE") {
    return FormatText(texts.confirm, { name: IsolatedText(name) });
  }
  const parts = [];
  if (certificate) {
    parts.push(FormatText("DELETE_PART_CERTIFICATE", { name: IsolatedText(name) }));
  }
  if (withKeys && counts.privateKeys > 0) {
    parts.push(certificate ? Translate("DELETE_PART_ITS_PRIVATE_KEY") : FormatText("DELETE_PART_PRIVATE_KEY", { name: IsolatedText(name) }));
  }
  if (withKeys && counts.publicKeys > 0) {
    parts.push(parts.length > 0 ? Translate("DELETE_PART_ITS_PUBLIC_KEY") : FormatText("DELETE_PART_PUBLIC_KEY", { name: IsolatedText(name) }));
  }
  if (parts.length === 0) {
    return FormatText("CONFIRM_CERTIFICATE_DELETE_ONE", { name: IsolatedText(name) });
  }
  // The list may open the sentence: its first letter is then a capital.
  let text = FormatText("CONFIRM_DELETE_PARTS", { parts: JoinedList(parts) });
  text = text.charAt(0).toLocaleUpperCase() + text.substring(1);
  const kept = certificate && !withKeys && counts.privateKeys + counts.publicKeys > 0;
  return kept ? text + " " + Translate("DELETE_KEY_PAIR_STAYS") : text;
}

export function ExecuteDeleteCertificate() {
  const slot = state.targetSlot;
  const id = state.selected_certificate_id;
  if (id === null || id === undefined) {
    NotifyError(Translate("CERTIFICATE_NOT_SELECTED"));
    return;
  }
  const name = CertificateLabel(id) || id;
  const texts = DeletionTexts(id);
  AskAboutDeletion(slot, id, function (counts) {
    const box = $("id_delete_keys");
    box.checked = true;
    const offered = counts.certificates > 0 && counts.privateKeys + counts.publicKeys > 0;
    const describe = function () {
      $("id_okcancel_msg").textContent = DeletionText(name, counts, !offered || box.checked, texts);
    };
    box.onchange = describe;
    describe();
    if (offered) {
      SetText("id_delete_keys_label", "DELETE_ALSO_KEY_PAIR");
      Show("id_delete_keys_row", "flex");
    }
    state.callback_continue = ForTheSameToken(slot, function () {
      const keepKeys = offered && !box.checked;
      DeleteSelectedCertificate(slot, id, name, keepKeys ? DELETE_KEEP_KEYS : 0, texts);
    });
    $("id_proceed_btn").disabled = false;
  });
}

export function ExecuteDeleteAllCertificates() {
  const slot = state.targetSlot;
  AskAboutDeletion(slot, "", function (counts) {
    const certificates = CountedText(counts.certificates, "COUNT_CERTIFICATES_ONE", "COUNT_CERTIFICATES_OTHER");
    const keys = counts.privateKeys;
    $("id_okcancel_msg").textContent = keys > 0 ?
      FormatText("CONFIRM_DELETE_EVERYTHING", { certificates: certificates, keys: CountedText(keys, "COUNT_PRIVATE_KEYS_ONE", "COUNT_PRIVATE_KEYS_OTHER") }) :
      FormatText("CONFIRM_DELETE_EVERY_CERTIFICATE", { certificates: certificates });
    // Keys cannot be made again: Continue waits until the holder says so.
    const box = $("id_delete_understand");
    box.checked = false;
    box.onchange = function () { $("id_proceed_btn").disabled = !box.checked; };
    if (keys > 0) {
      $("id_delete_understand_label").textContent = CountedText(keys, "DELETE_UNDERSTAND_KEYS_ONE", "DELETE_UNDERSTAND_KEYS_OTHER");
      Show("id_delete_understand_row", "flex");
    }
    // The empty identifier asks the native side for every certificate and its key pair.
    state.callback_continue = ForTheSameToken(slot, function () { DeleteSelectedCertificate(slot, "", null, 0); });
    $("id_proceed_btn").disabled = keys > 0;
  });
}

// name: the label of the one item deleted, texts: what names it (DeletionTexts); flags:
// DELETE_KEEP_KEYS or 0.
function DeleteSelectedCertificate(slot, id, name, flags, texts) {
  const said = texts || DeletionTexts(id);
  try {
    if (id === null || id === undefined) {
      throw Translate("CERTIFICATE_NOT_SELECTED");
    }
    StartOperation(Translate("PROGRESS_MSG_DELETING"));
    native.DeleteCertificate(slot, id, function (code, counts) {
      try {
        if (code === 0) {
          const deleted = counts && typeof counts.certificates === "number" ? counts.certificates : 0;
          NotifySuccess(id === "" ? FormatText("CERTIFICATE_DELETE_ALL_SUCCESS", { count: deleted })
                                  : FormatText(said.success, { name: IsolatedText(name || id) }));
        } else if (id !== "" && said.failed !== "CERTIFICATE_DELETE_FAILED") {
          throw FormatText(said.failed, { name: IsolatedText(name || id) }) + " " + FailureText(null, code);
        } else {
          throw FailureText("CERTIFICATE_DELETE_FAILED", code);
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
    .replace(/[/\u0000-\u001f\u007f]/g, "_").trim().replace(/^\.+/, "");
  if (text === "" || /^_+$/.test(text)) {
    text = Translate("EXPORT_DEFAULT_NAME");
  }
  // Room for the extension within the bytes a folder entry holds.
  const room = FILE_NAME_MAX_BYTES - 8;
  while (new TextEncoder().encode(text).length > room) {
    text = Array.from(text).slice(0, -1).join("");
  }
  return text;
}

export function ExecuteExportCertificate() {
  const slot = state.targetSlot;
  const id = state.selected_certificate_id;
  state.callback_continue = ForTheSameToken(slot, function () { ExportSelectedCertificate(slot, id); });
  // Each time the dialog opens, the name starts from the certificate's own.
  const entry = id === null || id === undefined ? null : ManagedEntry(id);
  const keyOnly = entry !== null && Number(entry.dataset.kind) !== ITEM_CERTIFICATE;
  OfferExportFormats(keyOnly);
  const field = $("id_cert_export_file_name");
  field.value = entry === null ? "" : SafeFileName(keyOnly ? entry.dataset.label : entry.dataset.commonName) +
    EXPORT_EXTENSIONS[ChosenExportFormat()];
  Confirmation(Translate(keyOnly ? "CONFIRM_PUBLIC_KEY_EXPORT" : "CONFIRM_CERTIFICATE_EXPORT"), true);
  field.select();
}

// An item without certificate has only its public key to give.
function OfferExportFormats(keyOnly) {
  const select = $("id_cert_export_format");
  for (const option of select.options) {
    option.disabled = keyOnly && Number(option.value) !== EXPORT_PUBLIC_KEY;
  }
  if (keyOnly) {
    select.value = String(EXPORT_PUBLIC_KEY);
  } else if (select.dataset.keyOnly === "true") {
    // The format that a key item forced goes with it.
    select.value = String(EXPORT_DER);
  }
  select.dataset.keyOnly = String(keyOnly);
}

function ExportSelectedCertificate(slot, id) {
  try {
    if (id === null || id === undefined) {
      throw Translate("CERTIFICATE_NOT_SELECTED");
    }
    let name = state.exportFileName;
    const problem = name === null ? "EXPORT_FILE_PATH_EMPTY" : ExportNameProblem(name);
    if (problem !== null) {
      state.exportFileName = null;
      throw Translate(problem);
    }
    const format = ChosenExportFormat();
    name = ExportFileName(name, format);
    native.GetDirectory(function (folder) {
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
  StartOperation(Translate("PROGRESS_MSG_EXPORTING"));
  native.ExportCertificateFile(slot, id, path, function (code) {
    if (code >>> 0 === P11_FILE_EXISTS && !replace) {
      HideProgress();
      state.callback_continue = ForTheSameToken(slot, function () {
        ExportToFile(slot, id, path, format, folder, name, true);
      });
      DangerConfirmation(FormatText("CONFIRM_EXPORT_REPLACE", { file: IsolatedText(name), folder: folder }), "REPLACE");
      return;
    }
    try {
      const publicKey = format === EXPORT_PUBLIC_KEY;
      if (code === 0) {
        NotifySuccess(FormatText(publicKey ? "PUBLIC_KEY_EXPORTED_TO" : "CERTIFICATE_EXPORTED_TO",
                                 { file: IsolatedText(name), folder: folder }));
      } else if (publicKey && code >>> 0 === P11_KEY_TYPE_INCONSISTENT) {
        // A private key alone, of a kind whose public half the token does not give.
        throw Translate("PUBLIC_KEY_EXPORT_FAILED") + " " + Translate("PUBLIC_KEY_NOT_GIVEN");
      } else {
        throw FailureText(publicKey ? "PUBLIC_KEY_EXPORT_FAILED" : "CERTIFICATE_EXPORT_FAILED", code, { file: true });
      }
    } catch (e) {
      NotifyError(e);
    }
    state.exportFileName = null;
    EndOperation();
    RefreshCardInfo();
  }, format, replace);
}

// The path as a staircase, root first. What is known of it is said: an issuer that is not on the
// token, a signature that does not verify with its issuer's key, and which entries are authorities.
function FillCertificationPath(path, marks, issuerOnToken) {
  const area = $("id_view_cert_path");
  area.replaceChildren();
  const entries = Array.isArray(path) ? path : [];
  if (entries.length > 0 && issuerOnToken === false) {
    const missing = document.createElement("p");
    missing.className = "path_issuer_missing";
    missing.textContent = Translate("ISSUER_NOT_ON_TOKEN");
    area.appendChild(missing);
  }
  let parent = area;
  for (const step of PathSteps(entries, marks)) {
    const level = document.createElement("ul");
    const line = document.createElement("li");
    line.classList.add("certificateItem", "with_image");
    if (step.authority) {
      line.classList.add("path_authority");
    }
    const name = document.createElement("span");
    name.textContent = step.name;
    line.appendChild(name);
    if (step.authority) {
      line.appendChild(PathNote(Translate("CERT_CA_LABEL"), "path_authority_note"));
    }
    if (step.signatureInvalid) {
      line.classList.add("path_signature_invalid");
      line.appendChild(PathNote(Translate("PATH_SIGNATURE_INVALID"), "path_signature_note"));
    }
    level.appendChild(line);
    parent.appendChild(level);
    // The next level is the item's own list, as a list holds only its items.
    parent = line;
  }
}

function PathNote(text, className) {
  const note = document.createElement("span");
  note.className = className;
  note.textContent = " (" + text + ")";
  return note;
}

// Whether this computer trusts the path, asked once the details are shown: a line above the
// staircase, and beside each entry outside its validity, its dates. Nothing is downloaded.
function AskPathTrust(slot, id) {
  const serial = ++state.pathTrustSerial;
  const area = $("id_view_cert_path");
  area.setAttribute("aria-busy", "true");
  native.GetCertificateTrust(slot, id, function (code, answer) {
    // Another certificate's details may have come meanwhile.
    if (serial !== state.pathTrustSerial) {
      return;
    }
    area.removeAttribute("aria-busy");
    if (code === 0 && answer !== null && typeof answer === "object") {
      FillPathTrust(answer);
    }
  });
}

const PATH_TRUST_TEXTS = {
  trusted: "PATH_TRUSTED",
  rootNotTrusted: "PATH_ROOT_NOT_TRUSTED",
  signatureBroken: "PATH_TRUST_SIGNATURE_BROKEN",
};

function FillPathTrust(answer) {
  const area = $("id_view_cert_path");
  const verdict = Object.prototype.hasOwnProperty.call(PATH_TRUST_TEXTS, answer.trust) ? answer.trust : "rootNotTrusted";
  const box = document.createElement("div");
  box.className = "path_trust path_trust_" + verdict;
  const line = document.createElement("p");
  line.className = "path_trust_verdict";
  line.textContent = Translate(PATH_TRUST_TEXTS[verdict]);
  box.appendChild(line);
  const links = Array.isArray(answer.links) ? answer.links : [];
  const entries = area.querySelectorAll("li");
  const steps = LinkSteps(links, entries.length);
  links.forEach(function (link, index) {
    if (steps[index] === null) {
      return;
    }
    if (steps[index] === "store") {
      // The root that the store added is not on the token: it has its own line.
      const root = document.createElement("p");
      root.className = "path_store_root";
      root.textContent = FormatText("PATH_STORE_ROOT", { name: IsolatedText(TextValue(link.subject)) });
      const note = LinkValidityNote(link);
      if (note !== null) {
        root.appendChild(note);
      }
      box.appendChild(root);
      return;
    }
    const entry = entries[steps[index]];
    const note = LinkValidityNote(link);
    if (note !== null) {
      entry.classList.add("path_link_invalid");
      entry.insertBefore(note, entry.querySelector(":scope > ul"));
    }
  });
  const earlier = area.querySelector(":scope > .path_trust");
  if (earlier !== null) {
    earlier.remove();
  }
  area.insertBefore(box, area.firstChild);
}

// "Expired on …" or "Not valid before …" for a link outside its validity, else null.
function LinkValidityNote(link) {
  if (link.expired === true) {
    return PathNote(FormatText("PATH_LINK_EXPIRED", { date: DateInLanguage(link.notAfter, TextValue(link.notAfter)) }),
                    "path_validity_note");
  }
  if (link.notYetValid === true) {
    return PathNote(FormatText("PATH_LINK_NOT_YET_VALID", { date: DateInLanguage(link.notBefore, TextValue(link.notBefore)) }),
                    "path_validity_note");
  }
  return null;
}

// The import and details dialogs closed, as when the page was read.
export function ResetCertificates() {
  CloseImportCertWindow();
  CloseViewCertWindow();
}

export function ViewCertificateDetails() {
  if (state.selected_certificate_id === null) {
    return;
  }
  const slot = state.targetSlot;
  StartOperation(Translate("PROGRESS_MSG_CERTINFO"));
  try {
    native.GetCertificateDetails(slot, state.selected_certificate_id, function (code, details) {
      // A token event may have ended the operation and changed the token meanwhile.
      if (!SameSlot(slot, state.targetSlot) || !OperationRunning()) {
        return;
      }
      const dialog = $("id_view_certificate");
      try {
        Show("id_view_certificate");
        FillCertificateDetails(details || {});
        AskPathTrust(slot, state.selected_certificate_id);
        FillItemReferences(slot, state.selected_certificate_id);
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
  UpdateTable(table, Translate("X509_VERSION"), TextValue(details.version));
  UpdateTable(table, Translate("SERIAL_NUMBER"), SerialNumberHex(details.serialNumber));
  UpdateTable(table, Translate("ISSUER"), TextValue(details.issuer));
  UpdateTable(table, Translate("VALID_FROM"), DateInLanguage(details.validFromValue, TextValue(details.validFrom)));
  UpdateTable(table, Translate("VALID_TO"),
              ValidToText(details, DateInLanguage(details.validToValue, TextValue(details.validTo))));
  UpdateTable(table, Translate("SUBJECT"), TextValue(details.commonName));
  UpdateTable(table, Translate("EMAIL"), TextValue(details.email));
  UpdateTable(table, Translate("PUBLIC_KEY"),
              KeyInLanguage(details.publicKeyType, details.publicKeyBits, TextValue(details.publicKey)));
  UpdateTable(table, Translate("USAGE"), UsageInLanguage(details.usageBits, TextValue(details.certificateUsage)));
  FillCertificateFacts(details);
  FillCertificationPath(details.certificationPath, details.certificationPathMarks, details.issuerOnToken);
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

export function ShowCertificateDetails() {
  MarkCertificateTab("id_cert_details");
  Show("id_view_cert_details_panel");
  Hide("id_view_cert_path");
}

export function ShowCertificationPath() {
  MarkCertificateTab("id_certification_path");
  Hide("id_view_cert_details_panel");
  Show("id_view_cert_path");
}

export function CloseViewCertWindow() {
  Hide("id_view_certificate");
  ReleaseCover();
}

export function ShowImportCertificate() {
  ShowCover();
  Show("id_import_cert");
  $("id_file_pwd").disabled = false;
  FocusIntoCover($("id_import_cert"), [$("id_file_pwd")]);
}

export function GetCertificateFile() {
  const input = $("id_import_file_input");
  // Emptying the chooser first lets the same file be chosen again.
  input.value = "";
  input.click();
}

// What the native side reads at most; a larger file is refused before a byte of it is read.
const IMPORT_MAX_BYTES = 10 * 1024 * 1024;

function ShowImportFileName(name) {
  const nameLine = $("cert_file_name");
  nameLine.textContent = name;
  nameLine.title = name;
  nameLine.style.visibility = "visible";
}

function SetImportMessage(text) {
  $("id_import_message").textContent = text;
}

function SetImportReading(reading) {
  state.importReading = reading;
  $("id_proceed_import").disabled = reading;
  if (reading) {
    $("id_import_summary").textContent = Translate("IMPORT_READING");
    SetImportMessage("");
  }
}

function SetPasswordRefused(refused) {
  const passwordField = $("id_file_pwd");
  passwordField.style.backgroundColor = refused ? "rgb(241, 104, 139)" : "white";
  if (refused) {
    passwordField.setAttribute("aria-invalid", "true");
  } else {
    passwordField.removeAttribute("aria-invalid");
  }
}

// Reads the file kept with the password typed now, on the native side's own thread; then,
// when it opened and nothing of it is on the token, runs `then`.
function ReadImportFile(then) {
  const ticket = ++state.importTicket;
  // The field lets go of the password as soon as it is taken; only the native side keeps it.
  const passwordField = $("id_file_pwd");
  const password = passwordField.value;
  passwordField.value = "";
  // The answer keeps only whether one was typed, not the password itself.
  const emptyPassword = password === "";
  state.importInfo = null;
  SetImportReading(true);
  try {
    native.InitImportCertificate(state.targetSlot, state.importBytes, password, function (code, info) {
      if (ticket !== state.importTicket) {
        return;
      }
      SetImportReading(false);
      ImportFileRead(code >>> 0, info, emptyPassword, then);
    });
  } catch (e) {
    SetImportReading(false);
    NotifyError(e);
  }
}

// Names from the file or the token, each shown with its control characters visible and isolated,
// so that none can turn the sentence round.
function IsolatedNames(names) {
  return names.map(function (name) { return IsolatedText(name); }).join(", ");
}

function ImportFileRead(code, info, emptyPassword, then) {
  const passwordField = $("id_file_pwd");
  $("id_import_summary").textContent = "";
  // A file whose password was refused is read: another password opens it.
  state.certificateLoaded = code === 0 || code === P11_IMPORT_PASSWORD;
  if (code === P11_IMPORT_PASSWORD) {
    passwordField.disabled = false;
    SetPasswordRefused(true);
    SetImportMessage(Translate(emptyPassword ? "IMPORT_PASSWORD_NEEDED" : "IMPORT_PASSWORD_WRONG"));
    passwordField.focus();
    return;
  }
  SetPasswordRefused(false);
  if (code !== 0) {
    // Nothing another password could mend: the file goes.
    state.importBytes = null;
    const messages = new Map([[P11_DATA_INVALID, "IMPORT_NOT_A_CERTIFICATE"], [P11_DATA_LEN_RANGE, "IMPORT_FILE_TOO_LARGE"],
                              [P11_IMPORT_TOO_MUCH_WORK, "IMPORT_TOO_MUCH_WORK"]]);
    if (code === P11_KEY_TYPE_UNSUPPORTED) {
      SetImportMessage(FailureText("CERTIFICATE_KEY_TYPE_UNSUPPORTED", code));
    } else if (messages.has(code)) {
      SetImportMessage(Translate(messages.get(code)));
    } else if (code !== P11_FUNCTION_CANCELED) {
      SetImportMessage(FailureText("CERTIFICATE_IMPORT_FAILED", code));
    }
    return;
  }
  state.importInfo = info;
  passwordField.disabled = true;
  SetImportMessage("");
  ShowImportSummary(info);
  if (info.present) {
    return;  // the holder chooses first
  }
  if (typeof then === "function") {
    then();
  }
}

// What OK will write, and what the token already holds of it.
function ShowImportSummary(info) {
  const lines = [FormatText(info.withKey ? "IMPORT_WILL_WRITE_WITH_KEY" : "IMPORT_WILL_WRITE",
                            { name: IsolatedNames([info.name]) })];
  if (info.authoritiesWritten > 0) {
    lines.push(CountedText(info.authoritiesWritten, "IMPORT_WITH_PATH_ONE", "IMPORT_WITH_PATH_OTHER"));
  }
  if (info.leftOut > 0) {
    lines.push(CountedText(info.leftOut, "IMPORT_LEFT_OUT_ONE", "IMPORT_LEFT_OUT_OTHER"));
  }
  $("id_import_summary").textContent = lines.join(" ");
  const present = $("id_import_present");
  if (!info.present) {
    present.style.display = "none";
    return;
  }
  let key = "IMPORT_PRESENT_KEYS";
  if (info.replaced.length > 0) {
    key = info.withKey ? "IMPORT_PRESENT_WITH_KEYS" : "IMPORT_PRESENT_CERTIFICATE";
  }
  $("id_import_present_text").textContent = FormatText(key, { names: IsolatedNames(info.replaced) });
  $("id_import_keep").checked = true;
  present.style.display = "block";
  $("id_import_keep").focus();
}

function SelectedKeyContainer() {
  const chosen = document.querySelector('input[name="keycontaineroption"]:checked');
  return chosen ? Number(chosen.value) : 0;
}

export function ImportCertificate() {
  if (OperationRunning() || state.importReading) {
    return;
  }
  if (!state.certificateLoaded) {
    CloseImportCertWindow();
    NotifyError(Translate("CERTIFICATE_FILE_NOT_READ"));
    return;
  }
  if (state.importInfo === null) {
    // The password was refused: the file is read again with the one typed now.
    ReadImportFile(ImportCertificate);
    return;
  }
  const replace = state.importInfo.present && $("id_import_replace").checked;
  if (state.importInfo.present && !replace) {
    CloseImportCertWindow();
    NotifyInfo(Translate("IMPORT_KEPT"));
    return;
  }
  Hide("id_import_cert");
  StartOperation(Translate("PROGRESS_MSG_IMPORTING"));
  state.importWriting = true;
  try {
    // The file was opened when it was read: the password went once, to the read, and the
    // import takes none (the native side refuses one).
    native.ImportCertificate(state.targetSlot, "", SelectedKeyContainer(), replace, function (code) {
      state.importWriting = false;
      try {
        if (code === 0) {
          NotifySuccess(Translate("CERTIFICATE_IMPORT_SUCCESS"));
        } else if (code >>> 0 === P11_KEY_TYPE_UNSUPPORTED) {
          throw FailureText("CERTIFICATE_KEY_TYPE_UNSUPPORTED", code);
        } else {
          throw FailureText("CERTIFICATE_IMPORT_FAILED", code);
        }
      } catch (e) {
        NotifyError(e);
      }
      CloseImportCertWindow();
      EndOperation();
      RefreshCardInfo();
    });
  } catch (e) {
    state.importWriting = false;
    NotifyError(e);
  }
}

// Releases the file on both sides; a read under way is cancelled. An import that writes is
// left to finish: its answer releases the file.
function ForgetImportFile() {
  ++state.importTicket;
  const held = state.importBytes !== null || state.importInfo !== null || state.importReading;
  state.importBytes = null;
  state.importInfo = null;
  state.certificateLoaded = false;
  SetImportReading(false);
  $("id_file_pwd").disabled = false;
  $("id_import_summary").textContent = "";
  $("id_import_present").style.display = "none";
  SetImportMessage("");
  if (held && !state.importWriting) {
    try {
      native.FinalImportCertificate();
    } catch (e) {
      NotifyError(e);
    }
  }
}

// Closing the dialog (also after an import) forgets the file, so a later OK without a new file
// says the file was not read instead of importing what the native side has already released.
export function CloseImportCertWindow() {
  Hide("id_import_cert");
  // The progress box may share the cover with the dialog while an import runs.
  ReleaseCover();
  ForgetImportFile();
  const nameLine = $("cert_file_name");
  nameLine.textContent = "";
  nameLine.style.visibility = "hidden";
  const passwordField = $("id_file_pwd");
  passwordField.value = "";
  passwordField.disabled = false;
  SetPasswordRefused(false);
}

// The screen's controls wired to their handlers, once the document is read.
export function WireCertificates() {
  window.addEventListener("load", function () {
    try {
      DateFormat(DateLanguage());
    } catch (e) {
      // The list then writes its dates in English.
    }
  });

  // A click on an entry, its icon included, chooses it; one on the list's empty area chooses nothing.
  $("id_slotList_certificate_management").addEventListener("click", function (event) {
    const item = event.target.closest("li.certificateItem");
    if (item === null) {
      SetCertificateChoice(null);
    } else {
      SelectCertificateEntry(item);
    }
  });

  for (const tools of CERT_LIST_TOOLS) {
    $(tools.filter).addEventListener("input", function () { ApplyCertificateListTools(tools.list); });
    $(tools.sort).addEventListener("change", function () { ApplyCertificateListTools(tools.list); });
    // Escape empties the filter; Down goes into the list.
    $(tools.filter).addEventListener("keydown", function (event) {
      if (event.key === "Escape" && this.value !== "") {
        event.preventDefault();
        event.stopPropagation();
        this.value = "";
        ApplyCertificateListTools(tools.list);
      } else if (event.key === "ArrowDown") {
        const first = CertificateEntries($(tools.list))[0];
        if (first !== undefined) {
          event.preventDefault();
          SelectCertificateEntry(first);
          first.focus();
        }
      }
    });
    // A letter typed in the list goes on in its filter.
    $(tools.list).addEventListener("keydown", function (event) {
      if (event.key.length !== 1 || event.key === " " || event.ctrlKey || event.altKey || event.metaKey) {
        return;
      }
      event.preventDefault();
      const filter = $(tools.filter);
      filter.value += event.key;
      filter.focus();
      ApplyCertificateListTools(tools.list);
    });
  }

  window.addEventListener("load", LocalizeCertificateListTools);

  $("id_slotList_certificate_management").addEventListener("keydown", CertificateListKeys);
  $("id_slotList_certificate_info").addEventListener("keydown", CertificateListKeys);
  document.body.addEventListener("click", function (event) {
    if (!(event.target instanceof Element) || event.target.closest(KEEPS_CERTIFICATE_CHOICE) !== null) {
      return;
    }
    SetCertificateChoice(null);
  });

  // A change of format takes the name's extension with it, when the name has one of ours.
  $("id_cert_export_format").addEventListener("change", function () {
    const field = $("id_cert_export_file_name");
    const typed = TypedExportFormat(field.value);
    if (typed !== null) {
      const dot = field.value.lastIndexOf(".");
      field.value = field.value.substring(0, dot) + EXPORT_EXTENSIONS[ChosenExportFormat()];
    }
  });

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

  $("id_import_file_input").addEventListener("change", function () {
    const file = this.files && this.files[0];
    if (!file) {
      return;
    }
    ForgetImportFile();
    ShowImportFileName(file.name);
    if (file.size > IMPORT_MAX_BYTES) {
      SetImportMessage(Translate("IMPORT_FILE_TOO_LARGE"));
      return;
    }
    const ticket = ++state.importTicket;
    const reader = new FileReader();
    SetImportReading(true);
    reader.onload = function () {
      if (ticket !== state.importTicket) {
        return;
      }
      state.importBytes = new Uint8Array(reader.result);
      ReadImportFile(null);
    };
    reader.onerror = function () {
      if (ticket === state.importTicket) {
        SetImportReading(false);
        SetImportMessage(Translate("CERTIFICATE_FILE_NOT_READ"));
      }
    };
    reader.readAsArrayBuffer(file);
  });
}
