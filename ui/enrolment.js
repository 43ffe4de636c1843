import * as native from "./native.js";
import { Translate } from "./catalogue.js";
import { LOGGED_OUT } from "./codes.js";
import { FailureText } from "./failures.js";
import { SetText } from "./localization.js";
import { $, CoverShown, EndOperation, FocusIntoCover, Hide, NotifyError, NotifySuccess, PROGRESS_TICK_MS, ReleaseCover, Show, ShowCover, StartOperation } from "./page.js";
import { state } from "./state.js";
import { RefreshCardInfo, SameSlot, SelectedSlotRecord, SlotKey } from "./token.js";

// Enrolment on the token: a key pair made on the card and its certificate request, saved as
// <name>.csr in a folder the user chooses; a lone key pair may ask for its request again.

// The card layer's ZEMLOR_KEYPAIR_ bits, in the order the choice list shows them.
const KEYPAIR_CHOICES = [
  { bit: 0x01, rsa: true, size: "2048" },
  { bit: 0x02, rsa: true, size: "3072" },
  { bit: 0x04, rsa: true, size: "4096" },
  { bit: 0x08, rsa: false, size: "P-256" },
  { bit: 0x10, rsa: false, size: "P-384" },
];
const REQUEST_EXTENSION = ".csr";
const PINK_FIELD = "rgb(241, 104, 139)";

// What each token's module can make, asked once per token: the mechanisms do not change while
// it stays in its reader.
const keyPairChoicesBySlot = new Map();

// Calls then(choices) with the slot's choices, at once when they are known.
function WithKeyPairChoices(slot, then) {
  const key = SlotKey(slot);
  if (keyPairChoicesBySlot.has(key)) {
    then(keyPairChoicesBySlot.get(key));
    return;
  }
  try {
    native.GetKeyPairChoices(slot, function (code, choices) {
      const known = code === 0 ? Number(choices) || 0 : 0;
      keyPairChoicesBySlot.set(key, known);
      then(known);
    });
  } catch (e) {
    NotifyError(e);
    then(0);
  }
}

export function ForgetKeyPairChoices(slot) {
  keyPairChoicesBySlot.delete(SlotKey(slot));
}

function LocalizeEnrolment() {
  SetText("id_keypair_heading", state.requestForKeyPair === null ? "NEW_KEY_PAIR" : "CREATE_REQUEST");
}

// The lone key pair chosen in the managed list, or null.
export function ChosenLoneKeyPair() {
  if (state.selected_certificate_id === null) {
    return null;
  }
  // A key pair: a private key alone has no public key to put in a request.
  for (const item of document.querySelectorAll('#id_slotList_certificate_management > li[data-kind="1"]')) {
    if (item.getAttribute("certificate_id") === state.selected_certificate_id) {
      return state.selected_certificate_id;
    }
  }
  return null;
}

export function SetCreateRequestEnabled(enabled) {
  const button = $("id_create_request_btn");
  button.disabled = !enabled || button.hidden;
}

// Offered only when the module lists what the token needs to make a key pair and sign its request;
// the Certificates screen itself needs the user's login.
export function UpdateEnrolmentActions() {
  const slot = state.targetSlot;
  const show = function (choices) {
    if (!SameSlot(slot, state.targetSlot)) {
      return;
    }
    state.keyPairChoices = choices;
    const offered = state.keyPairChoices !== 0;
    $("id_new_keypair_btn").hidden = !offered;
    $("id_create_request_btn").hidden = !offered;
    SetCreateRequestEnabled(ChosenLoneKeyPair() !== null);
  };
  // The choices matter on the Certificates screen only, which needs the login: the module is
  // not asked before, so that the first screen costs no call for them.
  const record = SelectedSlotRecord();
  if (slot === null || !record || record.user_state === LOGGED_OUT) {
    state.keyPairChoices = 0;
    $("id_new_keypair_btn").hidden = true;
    $("id_create_request_btn").hidden = true;
    SetCreateRequestEnabled(false);
    return;
  }
  WithKeyPairChoices(slot, show);
}

function FillKeyPairTypes() {
  const select = $("id_keypair_type");
  select.replaceChildren();
  for (const choice of KEYPAIR_CHOICES) {
    if ((state.keyPairChoices & choice.bit) === 0) {
      continue;
    }
    const option = document.createElement("option");
    option.value = String(choice.bit);
    option.textContent = Translate(choice.rsa ? "KEYPAIR_RSA_OPTION" : "KEYPAIR_EC_OPTION").replace("%1", choice.size);
    select.appendChild(option);
  }
}

function OpenKeyPairDialog(keyPair) {
  state.requestForKeyPair = keyPair;
  LocalizeEnrolment();
  const newPair = keyPair === null;
  $("id_keypair_type_row").style.display = newPair ? "flex" : "none";
  $("id_keypair_usage_row").style.display = newPair ? "flex" : "none";
  for (const id of ["id_request_cn", "id_request_email", "id_request_org"]) {
    $(id).value = "";
    $(id).style.backgroundColor = "";
    $(id).removeAttribute("aria-invalid");
    $(id).removeAttribute("aria-required");
  }
  if (newPair) {
    FillKeyPairTypes();
  }
  ShowCover();
  Show("id_new_keypair");
  FocusIntoCover($("id_new_keypair"), [$(newPair ? "id_keypair_type" : "id_request_cn")]);
}

export function ShowNewKeyPair() {
  const slot = state.targetSlot;
  if (slot === null) {
    return;
  }
  WithKeyPairChoices(slot, function (choices) {
    state.keyPairChoices = choices;
    if (state.keyPairChoices !== 0 && SameSlot(slot, state.targetSlot) && !CoverShown()) {
      OpenKeyPairDialog(null);
    }
  });
}

export function ShowCreateRequest() {
  const keyPair = ChosenLoneKeyPair();
  if (keyPair === null) {
    NotifyError(Translate("CERTIFICATE_NOT_SELECTED"));
    return;
  }
  OpenKeyPairDialog(keyPair);
}

export function CloseNewKeyPairWindow() {
  Hide("id_new_keypair");
  ReleaseCover();
  state.requestForKeyPair = null;
}

// The subject's common name, without what a file name must not hold.
function RequestFileName(commonName) {
  let name = commonName.replace(/[^\p{L}\p{N} ._-]/gu, "_").replace(/^[.\s]+/, "").trim();
  if (name === "") {
    name = "request";
  }
  return name.substring(0, 100) + REQUEST_EXTENSION;
}

function RequestSubject() {
  return {
    commonName: $("id_request_cn").value.trim(),
    email: $("id_request_email").value.trim(),
    organisation: $("id_request_org").value.trim(),
  };
}

export function CreateKeyPair() {
  const subject = RequestSubject();
  if (subject.commonName === "") {
    const field = $("id_request_cn");
    field.style.backgroundColor = PINK_FIELD;
    field.setAttribute("aria-invalid", "true");
    field.focus();
    NotifyError(Translate("REQUEST_NAME_MISSING"));
    return;
  }
  const slot = state.targetSlot;
  const keyPair = state.requestForKeyPair;
  const choice = Number($("id_keypair_type").value);
  const chosenUsage = document.querySelector('input[name="keypairusage"]:checked');
  const usage = chosenUsage ? Number(chosenUsage.value) : 2;
  CloseNewKeyPairWindow();
  if (keyPair !== null) {
    SaveCertificateRequest(slot, keyPair, subject);
    return;
  }
  try {
    StartOperation(Translate("PROGRESS_MSG_GENERATING"));
    native.GenerateKeyPair(slot, choice, subject.commonName, usage, function (code, identifier) {
      EndOperation();
      if (code !== 0 || typeof identifier !== "string") {
        NotifyError(FailureText("KEYPAIR_FAILED", code));
        RefreshCardInfo();
        return;
      }
      NotifySuccess(Translate("KEYPAIR_SUCCESS"));
      // The list shows the new pair at once; if the folder chooser is cancelled it stays there
      // alone and can ask for its request later.
      RefreshCardInfo();
      SaveCertificateRequest(slot, identifier, subject);
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

// Runs fn once the operation that is running has ended (its progress display may still close).
function WhenOperationsDone(fn) {
  if (state.operationDone || state.progress_identity === null) {
    fn();
  } else {
    setTimeout(function () { WhenOperationsDone(fn); }, PROGRESS_TICK_MS);
  }
}

function SaveCertificateRequest(slot, keyPair, subject) {
  const name = RequestFileName(subject.commonName);
  try {
    native.GetDirectory(function (folder) {
      if (typeof folder !== "string" || folder === "") {
        return;
      }
      const path = folder.endsWith("/") ? folder + name : folder + "/" + name;
      WhenOperationsDone(function () {
        StartOperation(Translate("PROGRESS_MSG_REQUEST"));
        native.CreateCertificateRequest(slot, keyPair, subject.commonName, subject.email,
                                      subject.organisation, path, function (code) {
          if (code === 0) {
            NotifySuccess(Translate("REQUEST_SAVED") + name);
          } else {
            NotifyError(FailureText("REQUEST_FAILED", code));
          }
          EndOperation();
        });
      });
    });
  } catch (e) {
    NotifyError(e);
  }
}

// The new key pair's dialog closed, as when the page was read.
export function ResetEnrolment() {
  CloseNewKeyPairWindow();
}

// The screen's controls wired to their handlers, once the document is read.
export function WireEnrolment() {

  window.addEventListener("load", LocalizeEnrolment);

  $("id_request_cn").addEventListener("input", function () {
    this.style.backgroundColor = "";
    this.removeAttribute("aria-invalid");
  });

  // "Required" and "invalid" are said once the user has left the name empty, not before anything
  // is typed.
  $("id_request_cn").addEventListener("blur", function () {
    if (!state.refocusing && this.value.trim() === "" && CoverShown() && $("id_new_keypair").style.display === "block") {
      this.setAttribute("aria-required", "true");
      this.setAttribute("aria-invalid", "true");
    }
  });
}
