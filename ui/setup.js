import * as native from "./native.js";
import { Fill, Translate } from "./catalogue.js";
import { ADMIN_LOGGED_IN, LOGGED_OUT, P11_USER_PIN_INITIALIZED, PIN_TYPE_ADMIN, PIN_TYPE_USER } from "./codes.js";
import { FailureText } from "./failures.js";
import { PluralRules } from "./format.js";
import { $, ActivateTab, EndOperation, NotifyError, NotifySuccess, OperationRunning, ShowThisElements, StartOperation } from "./page.js";
import { SetFieldProblem } from "./pin.js";
import { LengthLimits, NewPinProblem } from "./pinrules.js";
import { state } from "./state.js";
import { GetSlots, ResetLoginForm, SameSlot, SelectedSlotRecord, SelectedToken, SetTabShown, ShowToken, SlotMapUserState, TokenInitialized } from "./token.js";

// Setting a token up: a blank token's label and PINs, the first user PIN of a token that has
// none yet, and a new start for a token that holds objects (the administrator's alone).

// CK_TOKEN_INFO holds a label of 32 bytes, blank-padded.
const TOKEN_LABEL_BYTES = 32;

// Each form: its fields in order, the button, and which fields are a new PIN and its confirmation.
const SETUP_FORMS = {
  blank: { form: "id_setup_form", button: "id_setup_btn",
           fields: ["id_setup_label", "id_setup_admin_pin", "id_setup_admin_confirm", "id_setup_user_pin",
                    "id_setup_user_confirm"],
           pins: [["id_setup_admin_pin", "id_setup_admin_confirm", PIN_TYPE_ADMIN],
                  ["id_setup_user_pin", "id_setup_user_confirm", PIN_TYPE_USER]],
           label: "id_setup_label" },
  userPin: { form: "id_userpin_form", button: "id_userpin_btn",
             fields: ["id_userpin_new", "id_userpin_confirm"],
             pins: [["id_userpin_new", "id_userpin_confirm", PIN_TYPE_USER]] },
  reset: { form: "id_reset_form", button: "id_reset_btn",
           fields: ["id_reset_typed", "id_reset_label", "id_reset_admin_pin", "id_reset_user_pin",
                    "id_reset_user_confirm"],
           pins: [["id_reset_user_pin", "id_reset_user_confirm", PIN_TYPE_USER]],
           label: "id_reset_label", typed: "id_reset_typed" },
};

function Utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// What is wrong with a label for the token, in words, or null.
function TokenLabelProblem(label) {
  if (label.trim() === "") {
    return Translate("SETUP_LABEL_EMPTY");
  }
  if (Utf8Length(label) > TOKEN_LABEL_BYTES) {
    return Fill(Translate("SETUP_LABEL_TOO_LONG"), { count: TOKEN_LABEL_BYTES });
  }
  if (/[\u0000-\u001f\u007f]/.test(label)) {
    return Translate("SETUP_LABEL_CONTROL");
  }
  return null;
}

// The form's button is ready only when every field is filled and says nothing against it.
function UpdateSetupButton(setup) {
  const values = {};
  for (const id of setup.fields) {
    values[id] = $(id).value;
  }
  let ready = setup.fields.every(function (id) { return values[id] !== ""; });
  if (setup.label) {
    const problem = values[setup.label] === "" ? null : TokenLabelProblem(values[setup.label]);
    SetFieldProblem(setup.label, problem);
    ready = ready && problem === null;
  }
  if (setup.typed) {
    const differs = values[setup.typed] !== "" && values[setup.typed] !== state.resetCurrentLabel;
    SetFieldProblem(setup.typed, differs ? Translate("RESET_LABEL_DIFFERS") : null);
    ready = ready && !differs;
  }
  if (setup === SETUP_FORMS.reset) {
    SetFieldProblem("id_reset_admin_pin", AdminPinLengthProblem(values.id_reset_admin_pin));
    ready = ready && AdminPinLengthProblem(values.id_reset_admin_pin) === null;
  }
  for (const [pinId, confirmId, type] of setup.pins) {
    const problem = NewPinProblem(values[pinId], state.setupLimits[type]);
    const mismatch = values[confirmId] !== "" && values[confirmId] !== values[pinId];
    SetFieldProblem(pinId, problem);
    SetFieldProblem(confirmId, mismatch ? Translate("PIN_FORM_MISMATCH") : null);
    ready = ready && problem === null && !mismatch;
  }
  $(setup.button).disabled = !ready;
}

// The current administrator PIN is only checked against the token's length limits.
function AdminPinLengthProblem(pin) {
  const limits = state.setupLimits[PIN_TYPE_ADMIN];
  if (!limits || pin === "") {
    return null;
  }
  return NewPinProblem(pin, { minLength: limits.minLength, maxLength: limits.maxLength });
}

function EmptySetupForm(setup) {
  for (const id of setup.fields) {
    $(id).value = "";
  }
  UpdateSetupButton(setup);
}

// The set-up forms empty, as a fresh token or a logout leaves them.
export function ResetSetup() {
  for (const setup of Object.values(SETUP_FORMS)) {
    EmptySetupForm(setup);
  }
}

// What the set-up screen offers for this token: null when nothing.
function SetupChoices(token, record) {
  if (!token || !record) {
    return null;
  }
  if (!TokenInitialized(token)) {
    return ["blank"];
  }
  if (record.user_state !== ADMIN_LOGGED_IN) {
    return null;
  }
  const flags = Number(token.tokenFlags) >>> 0;
  return (flags & P11_USER_PIN_INITIALIZED) === 0 ? ["userPin", "reset"] : ["reset"];
}

export function UpdateSetupTab() {
  const choices = SetupChoices(SelectedToken(), SelectedSlotRecord());
  SetTabShown("id_menu_setup", choices !== null);
  if (choices === null && $("id_menu_setup").classList.contains("active")) {
    ShowToken(false);
  }
}

// The PIN limits come from the token; until then only the confirmations are checked.
function FetchSetupLimits(slot) {
  state.setupLimits = {};
  for (const type of [PIN_TYPE_ADMIN, PIN_TYPE_USER]) {
    native.GetPinPolicy(slot, type, function (code, policy, limits) {
      if (!SameSlot(slot, state.targetSlot) || code !== 0 || limits === null || typeof limits !== "object") {
        return;
      }
      state.setupLimits[type] = limits;
      for (const setup of Object.values(SETUP_FORMS)) {
        UpdateSetupButton(setup);
      }
    });
  }
}

export function ShowSetup() {
  const token = SelectedToken();
  const choices = SetupChoices(token, SelectedSlotRecord());
  if (choices === null) {
    return;
  }
  ActivateTab("id_menu_setup");
  ShowThisElements(["id_setuptoken"]);
  for (const [name, setup] of Object.entries(SETUP_FORMS)) {
    $(setup.form).hidden = !choices.includes(name);
  }
  ResetSetup();
  const slot = state.targetSlot;
  FetchSetupLimits(slot);
  if (choices.includes("reset")) {
    state.resetCurrentLabel = String(token.tokenName).trim();
    $("id_reset_label").value = state.resetCurrentLabel;
    UpdateSetupButton(SETUP_FORMS.reset);
    ShowResetCount(slot);
  }
}

// What a new start erases, counted on the token: the objects the administrator's session sees.
function ShowResetCount(slot) {
  const note = $("id_reset_note");
  note.textContent = "";
  native.CountTokenObjects(slot, function (code, count) {
    if (!SameSlot(slot, state.targetSlot)) {
      return;
    }
    if (code !== 0) {
      note.textContent = Translate("RESET_ERASES_UNKNOWN");
      return;
    }
    const key = PluralRules().select(Number(count)) === "one" ? "RESET_ERASES_ONE" : "RESET_ERASES_OTHER";
    note.textContent = Translate(key).replace("%d", String(count));
  });
}

function SetupReady(setup) {
  return !$(setup.button).disabled && !OperationRunning() && state.targetSlot !== null;
}

function FormValues(setup) {
  const values = {};
  for (const id of setup.fields) {
    values[id] = $(id).value;
  }
  // The PINs leave the page's fields at once, whatever comes of the request.
  EmptySetupForm(setup);
  return values;
}

// After a set-up the token is read again, from the list down: its name, flags and PINs change.
function AfterSetup(slot) {
  SlotMapUserState(slot, LOGGED_OUT);
  ResetLoginForm();
  $("id_pin_type").disabled = false;
  EndOperation();
  GetSlots();
  ShowToken(true);
}

// C_InitToken, then the first user PIN with the same administrator PIN.
function InitTokenThenUserPin(slot, adminPin, adminConfirm, label, userPin, userConfirm, successKey) {
  native.InitToken(slot, adminPin, adminConfirm, label, function (code) {
    if (code !== 0) {
      EndOperation();
      NotifyError(FailureText("SETUP_FAILED", code, { newPinLength: Array.from(adminPin).length,
                                                     limits: LengthLimits(state.setupLimits[PIN_TYPE_ADMIN]) }));
      ShowToken(true);
      return;
    }
    StartOperation(Translate("PROGRESS_MSG_SETTING_USER_PIN"));
    native.InitUserPin(slot, adminPin, userPin, userConfirm, function (pinCode) {
      AfterSetup(slot);
      if (pinCode === 0) {
        NotifySuccess(Translate(successKey));
      } else {
        NotifyError(FailureText("SETUP_USER_PIN_FAILED", pinCode,
                                { newPinLength: Array.from(userPin).length,
                                  limits: LengthLimits(state.setupLimits[PIN_TYPE_USER]) }));
      }
    });
  });
}

function SetUpToken() {
  const setup = SETUP_FORMS.blank;
  if (!SetupReady(setup)) {
    return;
  }
  const slot = state.targetSlot;
  const v = FormValues(setup);
  StartOperation(Translate("PROGRESS_MSG_SETTING_UP"));
  try {
    InitTokenThenUserPin(slot, v.id_setup_admin_pin, v.id_setup_admin_confirm, v.id_setup_label,
                         v.id_setup_user_pin, v.id_setup_user_confirm, "SETUP_SUCCESS");
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

function SetUserPin() {
  const setup = SETUP_FORMS.userPin;
  if (!SetupReady(setup)) {
    return;
  }
  const slot = state.targetSlot;
  const v = FormValues(setup);
  StartOperation(Translate("PROGRESS_MSG_SETTING_USER_PIN"));
  try {
    // "": the administrator's own login does it.
    native.InitUserPin(slot, "", v.id_userpin_new, v.id_userpin_confirm, function (code) {
      EndOperation();
      ShowToken(true);
      if (code === 0) {
        NotifySuccess(Translate("SET_USER_PIN_SUCCESS"));
      } else {
        NotifyError(FailureText("SETUP_USER_PIN_FAILED", code,
                                { newPinLength: Array.from(v.id_userpin_new).length,
                                  limits: LengthLimits(state.setupLimits[PIN_TYPE_USER]) }));
      }
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

function ResetToken() {
  const setup = SETUP_FORMS.reset;
  if (!SetupReady(setup)) {
    return;
  }
  const slot = state.targetSlot;
  const v = FormValues(setup);
  // Checked again as it goes: the field may have been changed since the button was made ready.
  if (v.id_reset_typed !== state.resetCurrentLabel) {
    return;
  }
  StartOperation(Translate("PROGRESS_MSG_RESETTING"));
  try {
    InitTokenThenUserPin(slot, v.id_reset_admin_pin, v.id_reset_admin_pin, v.id_reset_label,
                         v.id_reset_user_pin, v.id_reset_user_confirm, "RESET_SUCCESS");
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

// The screen's controls wired to their handlers, once the document is read.
export function WireSetup() {

  for (const setup of Object.values(SETUP_FORMS)) {
    for (const id of setup.fields) {
      $(id).addEventListener("input", function () { UpdateSetupButton(setup); });
      $(id).addEventListener("keydown", function (event) {
        if (event.key === "Enter" && !$(setup.button).disabled) {
          event.preventDefault();
          $(setup.button).click();
        }
      });
    }
  }
  $("id_setup_btn").addEventListener("click", SetUpToken);
  $("id_userpin_btn").addEventListener("click", SetUserPin);
  $("id_reset_btn").addEventListener("click", ResetToken);

}
