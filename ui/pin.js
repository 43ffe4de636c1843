const PIN_SCREENS = {
  change: { panel: "id_changepin", tab: "id_menu_changepin", legend: "id_changepin_legend",
            fields: ["id_currentChangePIN", "id_newChangePIN", "id_confirmChangePIN"],
            button: "id_changepin_btn" },
  changeSign: { panel: "id_changesignpin", tab: "id_menu_changesignpin", legend: "id_changesignpin_legend",
                fields: ["id_currentChangeSignPIN", "id_newChangeSignPIN", "id_confirmChangeSignPIN"],
                button: "id_changesignpin_btn" },
  unblock: { panel: "id_unblockpin", tab: "id_menu_unblockpin", legend: "id_unblockpin_legend",
             fields: ["id_newUnblockPIN", "id_confirmUnblockPIN"], button: "id_unblockpin_btn" },
  unblockSign: { panel: "id_unblocksignpin", tab: "id_menu_unblocksignpin", legend: "id_unblocksignpin_legend",
                 fields: ["id_newUnblockSignPIN", "id_confirmUnblockSignPIN"], button: "id_unblocksignpin_btn" },
};

function SelectedPinType() {
  return Number($("id_pin_type").value);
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

// The character sets of the card's policy (bytes 5 and 7 of its record).
const CHARSET_DIGITS = 0x01;
const CHARSET_UPPER = 0x02;
const CHARSET_LOWER = 0x04;
const CHARSET_SYMBOLS = 0x08;
const CHARSET_EXTENDED = 0x10;
const CHARSET_LETTERS = 0x20;

function CharacterSet(character) {
  if (/[0-9]/.test(character)) {
    return CHARSET_DIGITS;
  }
  if (/[A-Z]/.test(character)) {
    return CHARSET_UPPER;
  }
  if (/[a-z]/.test(character)) {
    return CHARSET_LOWER;
  }
  return character.codePointAt(0) < 0x80 ? CHARSET_SYMBOLS : CHARSET_EXTENDED;
}

// A set of the policy that a character of this set belongs to: "letters" takes either case.
function InSets(set, sets) {
  return (sets & set) !== 0 || ((set === CHARSET_UPPER || set === CHARSET_LOWER) && (sets & CHARSET_LETTERS) !== 0);
}

// The limits as FailureText words them, or null when the card gives none.
function LengthLimits(limits) {
  if (!limits) {
    return null;
  }
  const sets = (Number(limits.allowedCharSets) | Number(limits.mandatoryCharSets)) >>> 0;
  return { minLength: Number(limits.minLength) || 0, maxLength: Number(limits.maxLength) || 0,
           digitsOnly: sets === CHARSET_DIGITS };
}

// What the policy box says against a new PIN, in words; null when nothing does.
function NewPinProblem(pin, limits) {
  if (!limits || pin === "") {
    return null;
  }
  const length = Array.from(pin).length;
  const lengths = LengthLimits(limits);
  if (lengths.minLength > 0 && length < lengths.minLength) {
    return Fill(Translate(FAILURE_PIN_TOO_SHORT), { rule: LengthRuleText(PIN_LENGTH_AT_LEAST, lengths) });
  }
  if (lengths.maxLength > 0 && length > lengths.maxLength) {
    return Fill(Translate(FAILURE_PIN_TOO_LONG), { rule: LengthRuleText(PIN_LENGTH_AT_MOST, lengths) });
  }
  const allowed = Number(limits.allowedCharSets) >>> 0;
  const mandatory = Number(limits.mandatoryCharSets) >>> 0;
  const permitted = allowed | mandatory;
  const used = Array.from(pin).map(CharacterSet);
  if (permitted !== 0 && used.some(function (set) { return !InSets(set, permitted); })) {
    return Translate(FAILURE_PIN_INVALID);
  }
  // Each set that must appear, one by one: letters as one set, the others as they are.
  const required = limits.oneOfEach === true ? permitted : mandatory;
  for (const set of [CHARSET_DIGITS, CHARSET_UPPER, CHARSET_LOWER, CHARSET_SYMBOLS, CHARSET_EXTENDED,
                     CHARSET_LETTERS]) {
    if ((required & set) === 0) {
      continue;
    }
    const present = used.some(function (u) { return set === CHARSET_LETTERS ? InSets(u, CHARSET_LETTERS) : u === set; });
    if (!present) {
      return Translate(PIN_FORM_NEEDS_KIND);
    }
  }
  return null;
}

// The reason under a field, or nothing; the field is marked invalid while it has one.
function SetFieldProblem(id, text) {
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
  const problem = isSecurePinUser ? null : NewPinProblem(fresh, screen.limits);
  SetFieldProblem(screen.fields[screen.fields.length - 2], problem);
  SetFieldProblem(screen.fields[screen.fields.length - 1],
                  !isSecurePinUser && confirm !== "" && !matching ? Translate(PIN_FORM_MISMATCH) : null);
  SetButtonEnabled(screen.button, isSecurePinUser || (filled && matching && problem === null));
}

function EmptyAllPinScreens() {
  for (const screen of Object.values(PIN_SCREENS)) {
    EmptyFields(screen);
    UpdatePinButton(screen);
  }
}

// A reader with its own PIN pad takes the PINs there: the fields stay empty and the button is ready.
function ApplySecurePinEntry(screen) {
  for (const id of screen.fields) {
    $(id).disabled = isSecurePinUser;
    if (isSecurePinUser) {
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

function ShowChangePIN() {
  try {
    const record = SelectedSlotRecord();
    const type = record && record.user_state === ADMIN_LOGGED_IN ? PIN_TYPE_ADMIN : PIN_TYPE_USER;
    OpenPinScreen(PIN_SCREENS.change,
                  type === PIN_TYPE_ADMIN ? LEGEND_CHANGE_ADMIN_PIN : LEGEND_CHANGE_USER_PIN, type);
  } catch (e) {
    NotifyError(e);
  }
}

function ShowChangeSignPIN() {
  try {
    OpenPinScreen(PIN_SCREENS.changeSign, LEGEND_CHANGE_SIGN_PIN, PIN_TYPE_SIGN);
  } catch (e) {
    NotifyError(e);
  }
}

function ShowUnblockPIN() {
  OpenPinScreen(PIN_SCREENS.unblock, LEGEND_UNBLOCK_USER_PIN, PIN_TYPE_USER);
}

function ShowUnblockSignPIN() {
  OpenPinScreen(PIN_SCREENS.unblockSign, LEGEND_UNBLOCK_SIGN_PIN, PIN_TYPE_SIGN);
}

// The module changes the PIN of whoever is logged in (the user's while nobody is). A row whose PIN
// belongs to another role says which login it needs and prepares the login bar for it, rather
// than open a change that would hit, and spend the tries of, another PIN.
function MustChangePin(type) {
  const record = SelectedSlotRecord();
  if (!record) {
    return;
  }
  const state = record.user_state;
  const selector = $("id_pin_type");
  if (type === PIN_TYPE_ADMIN && state !== ADMIN_LOGGED_IN) {
    // The alert takes the focus, and gives it to the control that the message points to.
    if (state === LOGGED_OUT) {
      selector.value = String(PIN_TYPE_ADMIN);
      UpdateLoginBarForPinType();
      FocusFirstOf([$("id_pin_value"), $("id_login_btn")]);
      NotifyInfo(Translate(NEEDS_ADMIN_LOGIN));
    } else {
      FocusFirstOf([$("id_logout_btn")]);
      NotifyInfo(Translate(NEEDS_LOGOUT_FOR_ADMIN));
    }
    return;
  }
  if (type !== PIN_TYPE_ADMIN && state === ADMIN_LOGGED_IN) {
    FocusFirstOf([$("id_logout_btn")]);
    NotifyInfo(Translate(NEEDS_LOGOUT_FOR_USER));
    return;
  }
  if (state === LOGGED_OUT) {
    selector.value = String(PIN_TYPE_USER);
    UpdateLoginBarForPinType();
  }
  // The screen opens under its own tab, shown and marked even while nobody is logged in, so that
  // the holder sees where they are.
  const screen = type === PIN_TYPE_SIGN ? PIN_SCREENS.changeSign : PIN_SCREENS.change;
  SetTabShown(screen.tab, true);
  if (type === PIN_TYPE_SIGN) {
    OpenPinScreen(PIN_SCREENS.changeSign, LEGEND_CHANGE_SIGN_PIN, PIN_TYPE_SIGN);
  } else if (type === PIN_TYPE_ADMIN) {
    OpenPinScreen(PIN_SCREENS.change, LEGEND_CHANGE_ADMIN_PIN, PIN_TYPE_ADMIN);
  } else {
    OpenPinScreen(PIN_SCREENS.change, LEGEND_CHANGE_USER_PIN, PIN_TYPE_USER);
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
function ShowPinPolicy(type) {
  const slot = targetSlot;
  const boxes = PinPolicyBoxes(type).map($);
  for (const box of boxes) {
    box.replaceChildren();
    box.setAttribute("aria-busy", "true");
  }
  try {
    JS_C_GetPinPolicy(slot, type, function (code, policy, limits) {
      for (const box of boxes) {
        box.removeAttribute("aria-busy");
      }
      if (!SameSlot(slot, targetSlot) || policy === null || typeof policy !== "object") {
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

for (const screen of Object.values(PIN_SCREENS)) {
  WatchFields(screen);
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
  return !$(screen.button).disabled && !OperationRunning() && targetSlot !== null;
}

function ChangeWithScreen(screen, type, isSign) {
  if (!PinScreenReady(screen)) {
    return;
  }
  const slot = targetSlot;
  const [current, fresh, confirm] = screen.fields.map(function (id) { return $(id).value; });
  EmptyFields(screen);
  UpdatePinButton(screen);
  // Only the length outlives the call: the answer's closure keeps no PIN.
  const freshLength = CharacterCount(fresh);
  StartOperation(Translate(PROGRESS_MSG_CHANGING_PIN));
  try {
    JS_C_ChangePIN(slot, type, current, fresh, confirm, isSign, function (code) {
      // A wrong PIN here is the current one; its alert waits for the re-read that tells the tries.
      const context = { currentPin: true, newPinLength: freshLength, limits: LengthLimits(screen.limits) };
      const waits = code !== 0 &&
        AwaitPinState(slot, isSign ? PIN_TYPE_SIGN : type, code, CHANGE_PIN_FAILED, context);
      // The progress display goes on with the token read that shows the new tries.
      EndOperation();
      ShowToken(true);
      if (code === 0) {
        NotifySuccess(Translate(CHANGE_PIN_SUCCESS));
      } else if (!waits) {
        NotifyError(FailureText(CHANGE_PIN_FAILED, code, context));
      }
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

function ChangePIN() {
  const screen = PIN_SCREENS.change;
  ChangeWithScreen(screen, screen.pinType === PIN_TYPE_ADMIN ? PIN_TYPE_ADMIN : PIN_TYPE_USER, false);
}

// The signature PIN is reached as the user type together with the signature flag.
function ChangeSignPIN() {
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
  StartOperation(Translate(PROGRESS_MSG_UNBLOCKING_PIN));
  try {
    JS_C_UnblockPIN(targetSlot, fresh, confirm, 0, isSign, function (code) {
      // The tries shown are read again under the same progress display; the page stays here.
      EndOperation();
      RefreshCardInfo();
      if (code === 0) {
        NotifySuccess(Translate(UNBLOCK_PIN_SUCCESS));
      } else {
        NotifyError(FailureText(UNBLOCK_PIN_FAILED, code,
                                { newPinLength: freshLength, limits: LengthLimits(screen.limits) }));
      }
    });
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

function UnblockPIN() {
  UnblockWithScreen(PIN_SCREENS.unblock, false);
}

function UnblockSignPIN() {
  UnblockWithScreen(PIN_SCREENS.unblockSign, true);
}
