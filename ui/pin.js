import * as native from "./native.js";
import { Translate } from "./catalogue.js";
import { ADMIN_LOGGED_IN, LOGGED_OUT, PIN_TYPE_ADMIN, PIN_TYPE_SIGN, PIN_TYPE_USER } from "./codes.js";
import { FailureText } from "./failures.js";
import { $, ActivateTab, EndOperation, FocusFirstOf, NotifyError, NotifyInfo, NotifySuccess, OperationRunning, ShowThisElements, StartOperation } from "./page.js";
import { LengthLimits, NewPinProblem } from "./pinrules.js";
import { state } from "./state.js";
import { AwaitPinState, RefreshCardInfo, SameSlot, SelectedSlotRecord, SetTabShown, ShowToken, UpdateLoginBarForPinType } from "./token.js";

// The four PIN forms, made from one template: the name their ids are made of, whether they ask for
// the current PIN, the prefix of their policy box's id, the keys of their legend and button, and
// the element each one follows in the document.
const PIN_FORMS = [
  ["change", "ChangePIN", true, "", "CHANGE_PIN", "CHANGE", "id_cert_info"],
  ["changeSign", "ChangeSignPIN", true, "changeSign_", "CHANGE_SIGN_PIN", "CHANGE", "id_changepin"],
  ["unblock", "UnblockPIN", false, "unblock_", "UNBLOCK_PIN", "UNBLOCK", "id_certificates"],
  ["unblockSign", "UnblockSignPIN", false, "unblockSign_", "UNBLOCK_SIGN_PIN", "UNBLOCK", "id_unblockpin"],
];

// Each form's elements by id (ChangePIN: id_changepin, id_currentChangePIN, id_newChangePIN, ...).
export const PIN_SCREENS = Object.fromEntries(PIN_FORMS.map(function ([name, suffix, asksCurrent, policyPrefix,
                                                                        legendKey, buttonKey, after]) {
  const panel = "id_" + suffix.toLowerCase();
  const fields = (asksCurrent ? ["id_current" + suffix] : []).concat(["id_new" + suffix, "id_confirm" + suffix]);
  return [name, { panel: panel, tab: "id_menu_" + suffix.toLowerCase(), legend: panel + "_legend", fields: fields,
                  button: panel + "_btn", policy: policyPrefix + "popupPinPolicy", asksCurrent: asksCurrent,
                  legendKey: legendKey, buttonKey: buttonKey, after: after }];
}));

// The forms in the document, before anything looks for them.
export function MakePinForms() {
  const template = $("id_pin_form_template");
  for (const screen of Object.values(PIN_SCREENS)) {
    const panel = template.content.firstElementChild.cloneNode(true);
    const part = function (name) { return panel.querySelector('[data-pin-part="' + name + '"]'); };
    panel.id = screen.panel;
    part("legend").id = screen.legend;
    part("legend").setAttribute("data-i18n", screen.legendKey);
    if (screen.asksCurrent) {
      part("current").id = screen.fields[0];
    } else {
      part("currentRow").remove();
      part("currentBreak").remove();
      part("newRow").classList.add("first_pin_row");
    }
    const [fresh, confirmation] = screen.fields.slice(-2);
    part("new").id = fresh;
    part("new").setAttribute("aria-describedby", screen.policy);
    part("confirm").id = confirmation;
    part("button").id = screen.button;
    part("button").setAttribute("data-i18n", screen.buttonKey);
    part("policy").id = screen.policy;
    for (const element of panel.querySelectorAll("[data-pin-part]")) {
      element.removeAttribute("data-pin-part");
    }
    $(screen.after).after(panel);
  }
}

function EmptyFields(screen) {
  for (const id of screen.fields) {
    $(id).value = "";
  }
}

function SetButtonEnabled(id, enabled) {
  const button = $(id);
  button.disabled = !enabled;
}

// The reason under a field, or nothing; the field is marked invalid while it has one.
export function SetFieldProblem(id, text) {
  const field = $(id);
  let note = $(id + "_problem");
  if (!note) {
    note = document.createElement("p");
    note.id = id + "_problem";
    note.className = "field_problem";
    field.parentElement.appendChild(note);
    field.setAttribute("aria-describedby", ((field.getAttribute("aria-describedby") || "") + " " + note.id).trim());
  }
  note.textContent = text || "";
  if (text) {
    field.setAttribute("aria-invalid", "true");
  } else {
    field.removeAttribute("aria-invalid");
  }
}

// A button is ready only when every field it needs is filled, the new PIN keeps the policy that
// the box shows and the confirmation matches, or when the reader takes the PINs on its own pad.
function UpdatePinButton(screen) {
  const values = screen.fields.map(function (id) { return $(id).value; });
  const filled = values.every(function (value) { return value !== ""; });
  const fresh = values[values.length - 2];
  const confirm = values[values.length - 1];
  const matching = confirm === fresh;
  const problem = state.isSecurePinUser ? null : NewPinProblem(fresh, screen.limits);
  SetFieldProblem(screen.fields[screen.fields.length - 2], problem);
  SetFieldProblem(screen.fields[screen.fields.length - 1],
                  !state.isSecurePinUser && confirm !== "" && !matching ? Translate("PIN_FORM_MISMATCH") : null);
  SetButtonEnabled(screen.button, state.isSecurePinUser || (filled && matching && problem === null));
}

// The PIN screens as a fresh token or a logout leaves them: empty, their buttons off.
export function ResetPinScreens() {
  for (const screen of Object.values(PIN_SCREENS)) {
    EmptyFields(screen);
    UpdatePinButton(screen);
  }
}

// A reader with its own PIN pad takes the PINs there: the fields stay empty and the button is ready.
function ApplySecurePinEntry(screen) {
  for (const id of screen.fields) {
    $(id).disabled = state.isSecurePinUser;
    if (state.isSecurePinUser) {
      $(id).value = "";
    }
  }
  UpdatePinButton(screen);
}

function OpenPinScreen(screen, legendKey, policyType) {
  ActivateTab(screen.tab);
  ShowThisElements([screen.panel]);
  if (screen === PIN_SCREENS.change) {
    EmptyFields(screen);
  }
  // The PIN a change acts on is fixed when its screen opens: the one its legend names. Its limits
  // come with the policy; until then only the confirmation is checked.
  screen.pinType = policyType;
  screen.limits = null;
  $(screen.legend).textContent = Translate(legendKey);
  ShowPinPolicy(policyType);
  ApplySecurePinEntry(screen);
}

export function ShowChangePIN() {
  try {
    const record = SelectedSlotRecord();
    const type = record && record.user_state === ADMIN_LOGGED_IN ? PIN_TYPE_ADMIN : PIN_TYPE_USER;
    OpenPinScreen(PIN_SCREENS.change,
                  type === PIN_TYPE_ADMIN ? "LEGEND_CHANGE_ADMIN_PIN" : "LEGEND_CHANGE_USER_PIN", type);
  } catch (e) {
    NotifyError(e);
  }
}

export function ShowChangeSignPIN() {
  try {
    OpenPinScreen(PIN_SCREENS.changeSign, "LEGEND_CHANGE_SIGN_PIN", PIN_TYPE_SIGN);
  } catch (e) {
    NotifyError(e);
  }
}

export function ShowUnblockPIN() {
  OpenPinScreen(PIN_SCREENS.unblock, "LEGEND_UNBLOCK_USER_PIN", PIN_TYPE_USER);
}

export function ShowUnblockSignPIN() {
  OpenPinScreen(PIN_SCREENS.unblockSign, "LEGEND_UNBLOCK_SIGN_PIN", PIN_TYPE_SIGN);
}

// The module changes the PIN of whoever is logged in (the user's while nobody is). A row whose PIN
// belongs to another role says which login it needs and prepares the login bar for it, rather
// than open a change that would hit, and spend the tries of, another PIN.
export function MustChangePin(type) {
  const record = SelectedSlotRecord();
  if (!record) {
    return;
  }
  const userState = record.user_state;
  const selector = $("id_pin_type");
  if (type === PIN_TYPE_ADMIN && userState !== ADMIN_LOGGED_IN) {
    // The alert takes the focus, and gives it to the control that the message points to.
    if (userState === LOGGED_OUT) {
      selector.value = String(PIN_TYPE_ADMIN);
      UpdateLoginBarForPinType();
      FocusFirstOf([$("id_pin_value"), $("id_login_btn")]);
      NotifyInfo(Translate("NEEDS_ADMIN_LOGIN"));
    } else {
      FocusFirstOf([$("id_logout_btn")]);
      NotifyInfo(Translate("NEEDS_LOGOUT_FOR_ADMIN"));
    }
    return;
  }
  if (type !== PIN_TYPE_ADMIN && userState === ADMIN_LOGGED_IN) {
    FocusFirstOf([$("id_logout_btn")]);
    NotifyInfo(Translate("NEEDS_LOGOUT_FOR_USER"));
    return;
  }
  if (userState === LOGGED_OUT) {
    selector.value = String(PIN_TYPE_USER);
    UpdateLoginBarForPinType();
  }
  // The screen opens under its own tab, shown and marked even while nobody is logged in, so that
  // the holder sees where they are.
  const screen = type === PIN_TYPE_SIGN ? PIN_SCREENS.changeSign : PIN_SCREENS.change;
  SetTabShown(screen.tab, true);
  if (type === PIN_TYPE_SIGN) {
    OpenPinScreen(PIN_SCREENS.changeSign, "LEGEND_CHANGE_SIGN_PIN", PIN_TYPE_SIGN);
  } else if (type === PIN_TYPE_ADMIN) {
    OpenPinScreen(PIN_SCREENS.change, "LEGEND_CHANGE_ADMIN_PIN", PIN_TYPE_ADMIN);
  } else {
    OpenPinScreen(PIN_SCREENS.change, "LEGEND_CHANGE_USER_PIN", PIN_TYPE_USER);
  }
  FocusFirstOf([$(screen.fields[0]), $(screen.button)]);
}

function PinPolicyBoxes(type) {
  if (type === PIN_TYPE_ADMIN) {
    return ["popupPinPolicy"];
  }
  if (type === PIN_TYPE_USER) {
    return ["popupPinPolicy", "unblock_popupPinPolicy"];
  }
  return ["unblockSign_popupPinPolicy", "changeSign_popupPinPolicy"];
}

// The lines come from the card: the boxes are empty and busy until they arrive.
export function ShowPinPolicy(type) {
  const slot = state.targetSlot;
  const boxes = PinPolicyBoxes(type).map($);
  for (const box of boxes) {
    box.replaceChildren();
    box.setAttribute("aria-busy", "true");
  }
  try {
    native.GetPinPolicy(slot, type, function (code, policy, limits) {
      for (const box of boxes) {
        box.removeAttribute("aria-busy");
      }
      if (!SameSlot(slot, state.targetSlot) || policy === null || typeof policy !== "object") {
        return;
      }
      for (const screen of Object.values(PIN_SCREENS)) {
        if (screen.pinType === type && limits !== null && typeof limits === "object") {
          screen.limits = limits;
          UpdatePinButton(screen);
        }
      }
      const lines = Object.values(policy);
      for (const box of boxes) {
        box.replaceChildren();
        box.classList.add("common_font_arial_11");
        for (const line of lines) {
          const paragraph = document.createElement("p");
          paragraph.textContent = String(line);
          box.appendChild(paragraph);
        }
      }
    });
  } catch (e) {
    NotifyError(e);
  }
}

function WatchFields(screen) {
  for (const id of screen.fields) {
    $(id).addEventListener("input", function () { UpdatePinButton(screen); });
    // Enter in a field acts as the screen's button, when that is ready.
    $(id).addEventListener("keydown", function (event) {
      if (event.key === "Enter" && !$(screen.button).disabled) {
        event.preventDefault();
        $(screen.button).click();
      }
    });
  }
}

// Characters, not UTF-16 units, counted without copying the text.
function CharacterCount(text) {
  let count = 0;
  for (let i = 0; i < text.length; ++i) {
    const unit = text.charCodeAt(i);
    if (unit < 0xdc00 || unit > 0xdfff) {
      ++count;
    }
  }
  return count;
}

// Only a screen whose fields are all there sends anything: an empty PIN would spend a try.
function PinScreenReady(screen) {
  return !$(screen.button).disabled && !OperationRunning() && state.targetSlot !== null;
}

function ChangeWithScreen(screen, type, isSign) {
  if (!PinScreenReady(screen)) {
    return;
  }
  const slot = state.targetSlot;
  const [current, fresh, confirm] = screen.fields.map(function (id) { return $(id).value; });
  EmptyFields(screen);
  UpdatePinButton(screen);
  // Only the length outlives the call: the answer's closure keeps no PIN.
  const freshLength = CharacterCount(fresh);
  StartOperation(Translate("PROGRESS_MSG_CHANGING_PIN"));
  try {
    native.ChangePIN(slot, type, current, fresh, confirm, isSign, function (code) {
      // A wrong PIN here is the current one; its alert waits for the re-read that tells the tries.
      const context = { currentPin: true, newPinLength: freshLength, limits: LengthLimits(screen.limits) };
      const waits = code !== 0 &&
        AwaitPinState(slot, isSign ? PIN_TYPE_SIGN : type, code, "CHANGE_PIN_FAILED", context);
      // The progress display goes on with the token read that shows the new tries.
      EndOperation();
      ShowToken(true);
      if (code === 0) {
        NotifySuccess(Translate("CHANGE_PIN_SUCCESS"));
      } else if (!waits) {
        NotifyError(FailureText("CHANGE_PIN_FAILED", code, context));
      }
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

export function ChangePIN() {
  const screen = PIN_SCREENS.change;
  ChangeWithScreen(screen, screen.pinType === PIN_TYPE_ADMIN ? PIN_TYPE_ADMIN : PIN_TYPE_USER, false);
}

// The signature PIN is reached as the user type together with the signature flag.
export function ChangeSignPIN() {
  ChangeWithScreen(PIN_SCREENS.changeSign, PIN_TYPE_USER, true);
}

function UnblockWithScreen(screen, isSign) {
  if (!PinScreenReady(screen)) {
    return;
  }
  const [fresh, confirm] = screen.fields.map(function (id) { return $(id).value; });
  EmptyFields(screen);
  UpdatePinButton(screen);
  const freshLength = CharacterCount(fresh);
  StartOperation(Translate("PROGRESS_MSG_UNBLOCKING_PIN"));
  try {
    native.UnblockPIN(state.targetSlot, fresh, confirm, 0, isSign, function (code) {
      // The tries shown are read again under the same progress display; the page stays here.
      EndOperation();
      RefreshCardInfo();
      if (code === 0) {
        NotifySuccess(Translate("UNBLOCK_PIN_SUCCESS"));
      } else {
        NotifyError(FailureText("UNBLOCK_PIN_FAILED", code,
                                { newPinLength: freshLength, limits: LengthLimits(screen.limits) }));
      }
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

export function UnblockPIN() {
  UnblockWithScreen(PIN_SCREENS.unblock, false);
}

export function UnblockSignPIN() {
  UnblockWithScreen(PIN_SCREENS.unblockSign, true);
}

// The screen's controls wired to their handlers, once the document is read.
export function WirePin() {

  for (const screen of Object.values(PIN_SCREENS)) {
    WatchFields(screen);
  }
}
