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

// A button is ready only when every field it needs is filled and the confirmation matches, or
// when the reader takes the PINs on its own pad.
function UpdatePinButton(screen) {
  const values = screen.fields.map(function (id) { return $(id).value; });
  const filled = values.every(function (value) { return value !== ""; });
  const matching = values[values.length - 1] === values[values.length - 2];
  SetButtonEnabled(screen.button, isSecurePinUser || (filled && matching));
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

// activateTab: false when the screen is reached without its tab (a must-change row while nobody
// is logged in, when the tab itself is hidden).
function OpenPinScreen(screen, legendKey, policyType, activateTab) {
  if (activateTab !== false) {
    ActivateTab(screen.tab);
  }
  ShowThisElements([screen.panel]);
  if (screen === PIN_SCREENS.change) {
    EmptyFields(screen);
  }
  // The PIN a change acts on is fixed when its screen opens: the one its legend names.
  screen.pinType = policyType;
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
    if (state === LOGGED_OUT) {
      selector.value = String(PIN_TYPE_ADMIN);
      UpdateLoginBarForPinType();
      NotifyInfo(Translate(NEEDS_ADMIN_LOGIN));
      FocusFirstOf([$("id_pin_value"), $("id_login_btn")]);
    } else {
      NotifyInfo(Translate(NEEDS_LOGOUT_FOR_ADMIN));
      FocusFirstOf([$("id_login_btn")]);
    }
    return;
  }
  if (type !== PIN_TYPE_ADMIN && state === ADMIN_LOGGED_IN) {
    NotifyInfo(Translate(NEEDS_LOGOUT_FOR_USER));
    FocusFirstOf([$("id_login_btn")]);
    return;
  }
  if (state === LOGGED_OUT) {
    selector.value = String(PIN_TYPE_USER);
    UpdateLoginBarForPinType();
  }
  // Logged in, the screen's own tab is shown and becomes the active one.
  const viaTab = state !== LOGGED_OUT;
  if (type === PIN_TYPE_SIGN) {
    OpenPinScreen(PIN_SCREENS.changeSign, LEGEND_CHANGE_SIGN_PIN, PIN_TYPE_SIGN,
                  viaTab && $("id_menu_changesignpin").style.display !== "none");
  } else if (type === PIN_TYPE_ADMIN) {
    OpenPinScreen(PIN_SCREENS.change, LEGEND_CHANGE_ADMIN_PIN, PIN_TYPE_ADMIN, viaTab);
  } else {
    OpenPinScreen(PIN_SCREENS.change, LEGEND_CHANGE_USER_PIN, PIN_TYPE_USER, viaTab);
  }
  const screen = type === PIN_TYPE_SIGN ? PIN_SCREENS.changeSign : PIN_SCREENS.change;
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
    JS_C_GetPinPolicy(slot, type, function (code, policy) {
      for (const box of boxes) {
        box.removeAttribute("aria-busy");
      }
      if (!SameSlot(slot, targetSlot) || policy === null || typeof policy !== "object") {
        return;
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
  StartOperation(Translate(PROGRESS_MSG_CHANGING_PIN));
  try {
    JS_C_ChangePIN(slot, type, current, fresh, confirm, isSign, function (code) {
      // A wrong PIN here is the current one; its alert waits for the re-read that tells the tries.
      const context = { currentPin: true, newPinLength: fresh.length, limits: screen.limits };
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
  StartOperation(Translate(PROGRESS_MSG_UNBLOCKING_PIN));
  try {
    JS_C_UnblockPIN(targetSlot, fresh, confirm, 0, isSign, function (code) {
      // The tries shown are read again under the same progress display; the page stays here.
      EndOperation();
      RefreshCardInfo();
      if (code === 0) {
        NotifySuccess(Translate(UNBLOCK_PIN_SUCCESS));
      } else {
        NotifyError(FailureText(UNBLOCK_PIN_FAILED, code, { newPinLength: fresh.length, limits: screen.limits }));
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
