import * as native from "./native.js";
import { Translate } from "./catalogue.js";
import { CertificateLabel, ITEM_CERTIFICATE, ITEM_KEY_PAIR, ITEM_PRIVATE_KEY, KEY_TYPE_NONE, ManagedEntry } from "./certificates.js";
import { P11_KEY_TYPE_INCONSISTENT } from "./codes.js";
import { FailureText } from "./failures.js";
import { FormatText, IsolatedText } from "./format.js";
import { COPIED_SHOWN_MS, CopyBySelection } from "./glance.js";
import { $, NotifyError, NotifyInfo, NotifySuccess } from "./page.js";
import { state } from "./state.js";
import { SameSlot, TokenInitialized } from "./token.js";

// How other programs name what is on the token: the PKCS#11 URIs of the token and of an item's
// objects, which ssh, curl and p11tool take, and the OpenSSH line of a key pair for
// authorized_keys, each with a Copy button.

// Each value element, the button that copies it and the button's name.
const REFERENCE_COPY_BUTTONS = {
  id_copy_token_uri: { value: "id_token_uri", name: "COPY_TOKEN_URI" },
  id_copy_cert_uri: { value: "id_cert_uri", name: "COPY_CERTIFICATE_URI" },
  id_copy_key_uri: { value: "id_key_uri", name: "COPY_PRIVATE_KEY_URI" },
  id_copy_ssh_key: { value: "id_ssh_key", name: "COPY_SSH_PUBLIC_KEY" },
};

// Each fill of the details or of the token's line gets a number: an answer for an older one is dropped.
// The line for the entry the context menu was opened on: {slot, id, line, failure}; line is
// null until it came. Copying needs the holder's own click, so it is asked for when the menu opens.

// The text goes to the desktop's clipboard through the page's own copy command, from an element
// of its own outside whatever the cover makes inert, written as it is (no spaces folded).
function CopyText(text) {
  const source = $("id_copy_source");
  source.textContent = text;
  const copied = CopyBySelection(source);
  window.getSelection().removeAllRanges();
  source.textContent = "";
  return copied;
}

// The button says Copied for a moment; its name changes with it, so that a screen reader says it.
export function CopyReference(button) {
  const entry = REFERENCE_COPY_BUTTONS[button.id];
  if (!CopyText($(entry.value).textContent)) {
    NotifyError(Translate("COPY_FAILED"));
    return;
  }
  button.textContent = Translate("COPIED");
  button.setAttribute("aria-label", Translate("COPIED"));
  setTimeout(function () { LocalizeReferenceButton(button.id); }, COPIED_SHOWN_MS);
}

function LocalizeReferenceButton(id) {
  const button = $(id);
  const key = REFERENCE_COPY_BUTTONS[id].name;
  button.textContent = Translate(id === "id_copy_ssh_key" ? "COPY_SSH_PUBLIC_KEY" : "COPY");
  button.setAttribute("aria-label", Translate(key));
}

// One reference's rows: its value, or hidden when there is none; a failure text instead of the
// value leaves the rows shown with the Copy button off.
function SetReference(rowClass, valueId, value, failure) {
  const rows = document.querySelectorAll("." + rowClass);
  const shown = typeof value === "string" && value !== "" || typeof failure === "string";
  for (const row of rows) {
    row.style.display = shown ? "table-row" : "none";
  }
  const element = $(valueId);
  element.textContent = typeof value === "string" ? value : "";
  element.classList.toggle("reference_failure", typeof value !== "string" && typeof failure === "string");
  if (typeof value !== "string" && typeof failure === "string") {
    element.textContent = failure;
  }
  element.nextElementSibling.disabled = typeof value !== "string" || value === "";
}

// Whether the item has a private key and something OpenSSH reads its public key from (a public
// key object or the certificate): ssh finds only such keys on a token.
function ItemOffersSshKey(entry) {
  const kind = Number(entry.dataset.kind);
  return kind === ITEM_KEY_PAIR || (kind === ITEM_CERTIFICATE && Number(entry.dataset.keyType) !== KEY_TYPE_NONE);
}

function ItemHasPrivateKey(entry) {
  return Number(entry.dataset.kind) !== ITEM_CERTIFICATE || Number(entry.dataset.keyType) !== KEY_TYPE_NONE;
}

function SshFailureText(code) {
  return code >>> 0 === P11_KEY_TYPE_INCONSISTENT ? Translate("SSH_KEY_NOT_MADE") : FailureText("SSH_KEY_NOT_READ", code);
}

// The details dialog's references for the item shown: its certificate's URI, its private key's
// URI and its OpenSSH line, each as far as the item has them.
export function FillItemReferences(slot, id) {
  const ticket = ++state.referenceTicket;
  const entry = ManagedEntry(id);
  $("id_view_cert_details").removeAttribute("aria-busy");
  for (const [rowClass, valueId] of [["cert_uri_row", "id_cert_uri"], ["key_uri_row", "id_key_uri"],
                                     ["ssh_key_row", "id_ssh_key"]]) {
    SetReference(rowClass, valueId, null, null);
  }
  if (entry === null) {
    return;
  }
  const current = function () {
    return ticket === state.referenceTicket && SameSlot(slot, state.targetSlot) && $("id_view_certificate").style.display === "block";
  };
  // The table says it is busy until the last answer came.
  const table = $("id_view_cert_details");
  let pending = 0;
  const answered = function () {
    pending -= 1;
    if (pending === 0) {
      table.removeAttribute("aria-busy");
    }
  };
  const ask = function (call, args, rowClass, valueId, failure) {
    pending += 1;
    table.setAttribute("aria-busy", "true");
    try {
      call.apply(null, [slot].concat(args, [function (code, text) {
        if (current()) {
          SetReference(rowClass, valueId, code === 0 ? text : null, code === 0 ? null : failure(code));
          answered();
        }
      }]));
    } catch (e) {
      answered();
      NotifyError(e);
    }
  };
  const none = function () { return null; };
  if (Number(entry.dataset.kind) === ITEM_CERTIFICATE) {
    ask(native.GetItemUri, [id, "certificate"], "cert_uri_row", "id_cert_uri", none);
  }
  if (ItemHasPrivateKey(entry)) {
    ask(native.GetItemUri, [id, "privateKey"], "key_uri_row", "id_key_uri", none);
  }
  if (ItemOffersSshKey(entry)) {
    ask(native.GetSshPublicKey, [id], "ssh_key_row", "id_ssh_key", SshFailureText);
  } else if (Number(entry.dataset.kind) === ITEM_PRIVATE_KEY) {
    SetReference("ssh_key_row", "id_ssh_key", null, Translate("SSH_KEY_WITHOUT_PUBLIC_KEY"));
  }
}

// The Information screen's URI of the token; none for a blank token or none shown.
export function FillTokenUri(slot, token) {
  const ticket = ++state.tokenUriTicket;
  SetReference("token_uri_row", "id_token_uri", null, null);
  if (token === null || !TokenInitialized(token)) {
    return;
  }
  try {
    native.GetTokenUri(slot, function (code, uri) {
      if (ticket === state.tokenUriTicket && SameSlot(slot, state.targetSlot)) {
        SetReference("token_uri_row", "id_token_uri", code === 0 ? uri : null, null);
      }
    });
  } catch (e) {
    NotifyError(e);
  }
}

// The context menu's "Copy SSH public key": offered for an entry with a key pair, its line asked
// for as the menu opens.
export function PrepareSshMenuItem(origin) {
  const item = $("cert-context-menu-ssh");
  const offered = origin !== null && origin !== undefined && ItemOffersSshKey(origin);
  item.hidden = !offered;
  state.menuSshKey = null;
  if (!offered) {
    return;
  }
  const slot = state.targetSlot;
  const id = origin.getAttribute("certificate_id");
  const wanted = { slot: slot, id: id, line: null, failure: null };
  state.menuSshKey = wanted;
  item.setAttribute("aria-disabled", "true");
  try {
    native.GetSshPublicKey(slot, id, function (code, line) {
      if (state.menuSshKey !== wanted) {
        return;
      }
      if (code === 0 && typeof line === "string") {
        wanted.line = line;
      } else {
        wanted.failure = SshFailureText(code);
      }
      item.removeAttribute("aria-disabled");
    });
  } catch (e) {
    // Shown as the general failure, and written with its stack, when the holder asks for it.
    wanted.failure = e;
    item.removeAttribute("aria-disabled");
  }
}

export function CopyChosenSshKey() {
  const wanted = state.menuSshKey;
  if (wanted === null || !SameSlot(wanted.slot, state.targetSlot)) {
    return;
  }
  if (wanted.failure !== null) {
    NotifyError(wanted.failure);
  } else if (wanted.line === null) {
    NotifyInfo(Translate("SSH_KEY_WAIT"));
  } else if (CopyText(wanted.line)) {
    const name = CertificateLabel(wanted.id) || wanted.id;
    NotifySuccess(FormatText("SSH_KEY_COPIED", { name: IsolatedText(name) }));
  } else {
    NotifyError(Translate("COPY_FAILED"));
  }
}

// The Copy buttons' texts and names (the markup names the others' keys).
function LocalizeReferences() {
  for (const id of Object.keys(REFERENCE_COPY_BUTTONS)) {
    LocalizeReferenceButton(id);
  }
}

// The screen's controls wired to their handlers, once the document is read.
export function WireReferences() {
  // After the body's own load handler, which reads the catalogues.
  window.addEventListener("load", LocalizeReferences);
}
