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

// A reader with its own PIN pad takes the PINs there: the fields stay empty and the button is ready.
function ApplySecurePinEntry(screen) {
  for (const id of screen.fields) {
    $(id).disabled = isSecurePinUser;
  }
  if (isSecurePinUser) {
    SetButtonEnabled(screen.button, true);
  }
}

function OpenPinScreen(screen, legendKey, policyType) {
  ActivateTab(screen.tab);
  ShowThisElements([screen.panel]);
  if (screen === PIN_SCREENS.change) {
    EmptyFields(screen);
  }
  $(screen.legend).textContent = Translate(legendKey);
  ShowPinPolicy(policyType);
  ApplySecurePinEntry(screen);
}

function ShowChangePIN() {
  try {
    const type = SelectedPinType();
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

// The signature PIN belongs to the user: its row leaves the selector on a real choice (User, or
// whoever is logged in), so a later login or change always passes a valid PIN type.
function MustChangePin(type) {
  for (const id of ["id_token_info", "id_cert_info", "id_certificates", "id_unblockpin", "id_unblocksignpin",
                    "id_about"]) {
    Hide(id);
  }
  const selector = $("id_pin_type");
  const record = SelectedSlotRecord();
  const loggedOut = !record || record.user_state === LOGGED_OUT;
  if (type === PIN_TYPE_ADMIN) {
    selector.value = String(PIN_TYPE_ADMIN);
    Hide("id_changesignpin");
    Show("id_changepin");
    $("id_changepin_legend").textContent = Translate(LEGEND_CHANGE_ADMIN_PIN);
  } else if (type === PIN_TYPE_SIGN) {
    if (loggedOut) {
      selector.value = String(PIN_TYPE_USER);
    }
    Hide("id_changepin");
    Show("id_changesignpin");
    $("id_changesignpin_legend").textContent = Translate(LEGEND_CHANGE_SIGN_PIN);
  } else {
    selector.value = String(PIN_TYPE_USER);
    Hide("id_changesignpin");
    Show("id_changepin");
    $("id_changepin_legend").textContent = Translate(LEGEND_CHANGE_USER_PIN);
  }
  // A selector set here must leave the login bar as a choice by hand would.
  if (loggedOut) {
    UpdateLoginBarForPinType();
  }
  ShowPinPolicy(type);
}

function ShowPinPolicy(type) {
  try {
    const policy = JS_C_GetPinPolicy(targetSlot, type);
    if (policy === null || typeof policy !== "object") {
      return;
    }
    const lines = Object.values(policy);
    let boxes;
    if (type === PIN_TYPE_ADMIN) {
      boxes = ["popupPinPolicy"];
    } else if (type === PIN_TYPE_USER) {
      boxes = ["popupPinPolicy", "unblock_popupPinPolicy"];
    } else {
      boxes = ["unblockSign_popupPinPolicy", "changeSign_popupPinPolicy"];
    }
    for (const id of boxes) {
      const box = $(id);
      box.replaceChildren();
      box.classList.add("common_font_arial_11");
      for (const line of lines) {
        const paragraph = document.createElement("p");
        paragraph.textContent = String(line);
        box.appendChild(paragraph);
      }
    }
  } catch (e) {
    NotifyError(e);
  }
}

function WatchConfirmation(screen) {
  const newField = $(screen.fields[screen.fields.length - 2]);
  const confirmField = $(screen.fields[screen.fields.length - 1]);
  confirmField.addEventListener("input", function () {
    SetButtonEnabled(screen.button, confirmField.value === newField.value);
  });
}

for (const screen of Object.values(PIN_SCREENS)) {
  WatchConfirmation(screen);
}

function ChangeWithScreen(screen, type, isSign) {
  const [current, fresh, confirm] = screen.fields.map(function (id) { return $(id).value; });
  try {
    const code = JS_C_ChangePIN(targetSlot, type, current, fresh, confirm, isSign);
    const failure = FailureText(CHANGE_PIN_FAILED, code);
    AwaitPinState(targetSlot, isSign ? PIN_TYPE_SIGN : type, code, failure);
    ShowToken(true);
    if (code === 0) {
      NotifySuccess(Translate(CHANGE_PIN_SUCCESS));
    } else {
      throw failure;
    }
  } catch (e) {
    NotifyError(e);
  }
  EmptyFields(screen);
}

function ChangePIN() {
  ChangeWithScreen(PIN_SCREENS.change, SelectedPinType(), false);
}

// The signature PIN is reached as the user type together with the signature flag.
function ChangeSignPIN() {
  ChangeWithScreen(PIN_SCREENS.changeSign, PIN_TYPE_USER, true);
}

function UnblockWithScreen(screen, isSign) {
  const [fresh, confirm] = screen.fields.map(function (id) { return $(id).value; });
  try {
    const code = JS_C_UnblockPIN(targetSlot, fresh, confirm, 0, isSign);
    if (code === 0) {
      NotifySuccess(Translate(UNBLOCK_PIN_SUCCESS));
    } else {
      throw FailureText(UNBLOCK_PIN_FAILED, code);
    }
  } catch (e) {
    NotifyError(e);
  }
  EmptyFields(screen);
}

function UnblockPIN() {
  UnblockWithScreen(PIN_SCREENS.unblock, false);
}

function UnblockSignPIN() {
  UnblockWithScreen(PIN_SCREENS.unblockSign, true);
}
