import * as native from "./native.js";
import { Fill, Translate } from "./catalogue.js";
import { ApplyAllCertificateListTools, CloseImportCertWindow, CloseViewCertWindow, ResetCertificates, UpdateCertificateList } from "./certificates.js";
import { ADMIN_LOGGED_IN, LOGGED_OUT, P11_USER_PIN_INITIALIZED, PIN_TYPE_ADMIN, PIN_TYPE_SIGN, PIN_TYPE_USER, USER_LOGGED_IN } from "./codes.js";
import { CloseNewKeyPairWindow, ForgetKeyPairChoices, ResetEnrolment, UpdateEnrolmentActions } from "./enrolment.js";
import { Entry } from "./entries.js";
import { FailureText, ModuleFailureSentence, ReportPageError } from "./failures.js";
import { VisibleText } from "./format.js";
import { ShowCertificateAttention } from "./glance.js";
import { NO_YES, SetText } from "./localization.js";
import { $, ActivateTab, CloseConfirmation, CloseNav, CoverShown, EndOperation, ForgetCertificateChoice, Hide, NotifyError, OperationRunning, ReleaseCover, ResetDialogs, Show, ShowThisElements, StartOperation } from "./page.js";
import { ResetPinScreens } from "./pin.js";
import { FillTokenUri } from "./references.js";
import { ResetSetup, UpdateSetupTab } from "./setup.js";
import { state } from "./state.js";

const TOKEN_REMOVED = 0;
const TOKEN_PRESENT = 1;
const P11_LOGIN_REQUIRED = 0x00000004;
const P11_USER_PIN_TO_BE_CHANGED = 0x00080000;
const P11_SO_PIN_TO_BE_CHANGED = 0x00800000;
const BIO_TYPE_IRIS = 0x03;

const P11_PIN_INCORRECT = 0xA0;
const PIN_STATE_TEXTS = { countLow: "PIN_FEW_TRIES_LEFT", finalTry: "PIN_LAST_TRY", locked: "PIN_BLOCKED" };

const SLOT_NAME_LENGTH = 55;
const SELECTED_ENTRY_COLOR = "#6bb0fa";
const LOGGED_IN_TABS = ["id_menu_certificates", "id_menu_changepin", "id_menu_changesignpin",
                        "id_menu_unblockpin", "id_menu_unblocksignpin"];

// Slot identifiers can exceed 2^31 on real modules: always compare them as plain numbers.
export function SlotKey(slot) {
  return Number(slot);
}

export function SameSlot(a, b) {
  return a !== null && b !== null && SlotKey(a) === SlotKey(b);
}

export function truncate(text, n) {
  text = String(text);
  return text.length <= n ? text : text.substring(0, n - 1) + "...";
}

export function SlotMapUserState(slot, userState) {
  const record = state.slotMap.get(SlotKey(slot));
  if (record) {
    state.slotMap.set(SlotKey(slot), Object.assign({}, record, { user_state: userState }));
  }
}

// key: what failed; context: as FailureText takes it. Answers whether the alert waits.
export function AwaitPinState(slot, type, code, key, context) {
  state.pendingPinFailure = null;
  if ((Number(code) >>> 0) === P11_PIN_INCORRECT) {
    state.pendingPinFailure = { slot: slot, type: type, code: code, key: key, context: context || {} };
    return true;
  }
  return false;
}

// The PIN's tries as the token tells them: the card's count where it gave one, else the state
// of the token's flags ("countLow", "finalTry", "locked"); undefined when it tells nothing.
function PinTries(token, type) {
  if (type === PIN_TYPE_SIGN) {
    return token.hasSignPIN === true ? Number(token.sigPinRetry) : undefined;
  }
  const admin = type === PIN_TYPE_ADMIN;
  if ((admin ? token.adminPinTriesReported : token.userPinTriesReported) === true) {
    return Number(admin ? token.adminPinRetry : token.userPinRetry);
  }
  const pinState = admin ? token.adminPinState : token.userPinState;
  return pinState === "normal" ? undefined : pinState;
}

// "blocked", "lastTry" or "" for a PIN, from its tries or its flags.
function PinCondition(token, type) {
  const tries = PinTries(token, type);
  if (tries === 0 || tries === "locked") {
    return "blocked";
  }
  return tries === 1 || tries === "finalTry" ? "lastTry" : "";
}

export function TokenInitialized(token) {
  return token.tokenInitialized !== false;
}

// The tries of the user or administrator PIN: the card's count where it gave one, otherwise
// the state the token's flags tell; never a number the card did not report.
function PinTriesText(token, type) {
  const tries = PinTries(token, type);
  const condition = PinCondition(token, type);
  if (typeof tries === "number") {
    // The count stays; a blocked PIN or its last try says so beside it.
    if (condition === "") {
      return String(tries);
    }
    return Fill(Translate("PIN_TRIES_WITH_STATE"),
                { count: tries, state: Translate(condition === "blocked" ? "PIN_BLOCKED" : "PIN_LAST_TRY") });
  }
  return Translate(PIN_STATE_TEXTS[tries] || "PIN_TRIES_NOT_REPORTED");
}

// The value cell of a PIN row, in words and in colour when the PIN is blocked or at its last try.
function SetPinRow(rowId, text, condition) {
  const cell = $(rowId).cells[1];
  cell.textContent = text;
  cell.classList.toggle("pin_blocked", condition === "blocked");
  cell.classList.toggle("pin_last_try", condition === "lastTry");
}

export function SelectedSlotRecord() {
  return state.targetSlot === null ? undefined : state.slotMap.get(SlotKey(state.targetSlot));
}

export function LoadToken() {
  try {
    native.RegisterCallback(GetSlotsWith);
    // The slot list waits behind the module's start on the card's own thread.
    native.Init(function (code) {
      if (code !== 0) {
        ShowModuleFailure(code);
      }
    });
    GetSlots();
  } catch (e) {
    NotifyError(e);
  }
}

// A module that cannot be used says so where the token would be shown, in one sentence with its
// path and the reason, rather than leave a table of dashes; the alert says it too.
function ShowModuleFailure(code) {
  let sentence = null;
  try {
    sentence = ModuleFailureSentence(native.GetModuleInfo());
  } catch (e) {
    // Without the report the code's own words stand; the fault itself goes to standard error.
    ReportPageError(e);
  }
  if (sentence !== null) {
    $("id_no_token").textContent = sentence;
    $("id_no_token").classList.add("module_failure");
    SetNoTokenShown(true);
  }
  NotifyError(FailureText("INITIALIZE_FAILED", code, sentence === null ? {} : { reason: sentence }));
}

export function UnLoadToken() {
  try {
    native.Uninit();
  } catch (e) {
    // The page is going away; nothing is left to report to.
  }
}

function SlotEntry(slot) {
  return $("slot_" + SlotKey(slot));
}

// A token is known by its label; a blank token, which has none yet, by its slot's name. Two tokens
// of one label are told apart by their serial numbers.
function TokenDisplayName(record) {
  const label = record.tokenName.trim();
  if (!record.tokenInitialized || label === "") {
    return record.slotName;
  }
  for (const [key, other] of state.slotMap) {
    if (key !== SlotKey(record.slotID) && other.token_state === TOKEN_PRESENT && other.tokenInitialized &&
        other.tokenName.trim() === label &&
        record.serialNumber !== "") {
      return Fill(Translate("TOKEN_WITH_SERIAL"), { label: label, serial: record.serialNumber });
    }
  }
  return label;
}

function AppendSlotEntry(record) {
  const entry = document.createElement("p");
  entry.id = "slot_" + SlotKey(record.slotID);
  const icon = document.createElement("img");
  icon.src = "art/chip.svg";
  icon.alt = "";
  entry.appendChild(icon);
  const name = document.createElement("span");
  name.className = "slot_label";
  entry.appendChild(name);
  // The reader's name as a second line, smaller.
  const reader = document.createElement("span");
  reader.className = "slot_reader";
  entry.appendChild(reader);
  entry.setAttribute("role", "button");
  entry.tabIndex = 0;
  entry.addEventListener("click", function () { SelectSlot(record.slotID, entry); });
  entry.addEventListener("keydown", function (event) {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      entry.click();
    }
  });
  $("mySidenav").appendChild(entry);
  MarkSlotEntry(entry, record);
}

// The entry's texts: the token's name, the slot's name below it and as its tooltip. A blank token
// (no CKF_TOKEN_INITIALIZED) is listed by its slot's name with a mark.
function MarkSlotEntry(entry, record) {
  const name = TokenDisplayName(record);
  entry.querySelector(".slot_label").textContent = truncate(name, SLOT_NAME_LENGTH);
  const reader = name === record.slotName ? "" : truncate(record.slotName, SLOT_NAME_LENGTH);
  entry.querySelector(".slot_reader").textContent = reader;
  entry.title = String(record.slotName);
  entry.dataset.name = name;
  if (SameSlot(state.targetSlot, record.slotID)) {
    ShowSlotInLoginBar(entry);
  }
  let mark = entry.querySelector(".slot_state");
  if (record.tokenInitialized) {
    if (mark) {
      mark.remove();
    }
    return;
  }
  if (!mark) {
    mark = document.createElement("span");
    mark.className = "slot_state";
    entry.appendChild(mark);
  }
  mark.textContent = " (" + Translate("TOKEN_NOT_INITIALIZED") + ")";
}

function OnSlotList(code, slots) {
  if (!Array.isArray(slots) || slots.length === 0) {
    ResetUIView();
    return;
  }
  for (const [key, record] of state.slotMap) {
    state.slotMap.set(key, Object.assign({}, record, { token_state: TOKEN_REMOVED }));
  }
  for (const slot of slots) {
    const key = SlotKey(slot.slotID);
    const existing = state.slotMap.get(key);
    state.slotMap.set(key, {
      slotID: key,
      // The module's names as shown: a control character inside as a visible escape.
      slotName: VisibleText(slot.slotName),
      tokenName: VisibleText(slot.tokenName),
      serialNumber: typeof slot.serialNumber === "string" ? VisibleText(slot.serialNumber.trim()) : "",
      tokenInitialized: slot.tokenInitialized !== false,
      token_state: TOKEN_PRESENT,
      user_state: existing ? existing.user_state : LOGGED_OUT,
    });
  }
  for (const [key, record] of state.slotMap) {
    const entry = SlotEntry(key);
    if (record.token_state === TOKEN_PRESENT) {
      if (!entry) {
        AppendSlotEntry(record);
      } else {
        MarkSlotEntry(entry, record);
      }
    } else {
      if (entry) {
        entry.remove();
      }
      state.slotMap.delete(key);
      state.tokenMap.delete(key);
      if (SameSlot(state.targetSlot, key)) {
        state.targetSlot = null;
      }
    }
  }
  $("id_more_tokens").style.display = state.slotMap.size > 1 ? "inline" : "none";
  if (state.slotMap.size === 0) {
    ResetUIView();
    return;
  }
  const slot = state.targetSlot === null ? state.slotMap.keys().next().value : SlotKey(state.targetSlot);
  SelectSlot(slot, SlotEntry(slot));
}

// The tests count the page's readings of the list by wrapping this entry.
export const GetSlots = Entry("GetSlots", ReadSlots);
function ReadSlots() {
  native.GetSlotList(function (code, slots) {
    try {
      OnSlotList(code, slots);
    } catch (e) {
      NotifyError(e);
    }
  });
}

function GetSlotsWith(slot) {
  // Whatever was chosen or asked may now be about a token that is gone or moved.
  if (typeof ForgetKeyPairChoices === "function") {
    ForgetKeyPairChoices(slot);
  }
  ForgetCertificateChoice();
  CloseConfirmation();
  if (SameSlot(slot, state.targetSlot)) {
    CloseImportCertWindow();
    CloseViewCertWindow();
    CloseNewKeyPairWindow();
  }
  GetSlots();
}

// The login bar as a fresh token or a logout leaves it: User chosen and no PIN typed.
export function ResetLoginForm() {
  $("id_pin_type").value = String(PIN_TYPE_USER);
  $("id_pin_value").value = "";
  ResetPinScreens();
  ResetSetup();
}

// The login bar names the selected token as its list entry does; the slot's name is its tooltip.
function ShowSlotInLoginBar(entry) {
  $("id_slot").textContent = entry.dataset.name || "";
  $("id_slot").title = entry.title;
}

function SetNoTokenShown(shown) {
  $("id_no_token").style.display = shown ? "block" : "none";
  $("id_token_more").hidden = true;
  $("token_info_table").style.display = shown ? "none" : "table";
}

export function SelectSlot(slotID, entry) {
  state.targetSlot = SlotKey(slotID);
  if (!SameSlot(state.lastShownSlot, state.targetSlot)) {
    // Another token: nothing opened, chosen or typed for the former one carries over.
    ForgetCertificateChoice();
    CloseConfirmation();
    CloseImportCertWindow();
    CloseViewCertWindow();
    ResetLoginForm();
  }
  state.lastShownSlot = state.targetSlot;
  if (state.savedElement) {
    state.savedElement.style.backgroundColor = state.savedBkgColor;
    state.savedElement.removeAttribute("aria-current");
  }
  if (entry) {
    state.savedBkgColor = entry.style.backgroundColor;
    state.savedElement = entry;
    entry.style.backgroundColor = SELECTED_ENTRY_COLOR;
    entry.setAttribute("aria-current", "true");
    ShowSlotInLoginBar(entry);
  }
  $("id_slot").style.display = "inline";
  $("sect_info_head").textContent = Translate("SMARTCARD_INFORMATION");
  SetNoTokenShown(false);
  GetCardInfo(true);
  ShowToken(false);
  CloseNav();
}

function TextOrDash(value) {
  return value === undefined || value === null || value === "" ? "-" : VisibleText(value);
}

function SetRowShown(rowId, shown) {
  $(rowId).style.display = shown ? "table-row" : "none";
}

function FillTokenTable(token) {
  const table = $("token_info_table");
  UpdateTable(table, Translate("TOKEN_NAME"), TextOrDash(token.tokenName));
  // A token without the maker's card values has no applet: its version is the firmware's.
  const cardValues = token.userPinTriesReported === true || token.adminPinTriesReported === true;
  const versionTitle = $("id_token_info2");
  versionTitle.textContent = Translate(cardValues ? "APPLET_VERSION" : "FIRMWARE_VERSION");
  versionTitle.nextElementSibling.textContent = TextOrDash(token.firmwareVersion);
  UpdateTable(table, Translate("SERIAL_NUM"), TextOrDash(token.serialNumber));
  const initialized = TokenInitialized(token);
  const userShown = token.hasUserPIN === true && initialized;
  SetPinRow("table_prop4", userShown ? PinTriesText(token, PIN_TYPE_USER) : "-",
            userShown ? PinCondition(token, PIN_TYPE_USER) : "");
  UpdateTable(table, Translate("ROW_TOKEN_STATE"), initialized ? "-" : Translate("TOKEN_NOT_INITIALIZED"));
  SetRowShown("table_prop10", !initialized);
  // The administrator PIN is shown when it has something to say: tries spent, or blocked.
  SetPinRow("table_prop11", PinTriesText(token, PIN_TYPE_ADMIN), PinCondition(token, PIN_TYPE_ADMIN));
  SetRowShown("table_prop11", initialized && token.adminPinState !== undefined &&
              token.adminPinState !== "normal");
  SetPinRow("table_prop5", PinTriesText(token, PIN_TYPE_SIGN), PinCondition(token, PIN_TYPE_SIGN));
  SetRowShown("table_prop5", token.hasSignPIN === true);
  UpdateTable(table, Translate("ROW_BIOMETRY"), Translate(NO_YES[token.hasBio === true ? 1 : 0]));

  state.isSecurePinUser = token.isSecurePinUser === true;
  const bioFlags = token.bioTypeFlags === true ? 1 : Number(token.bioTypeFlags) || 0;
  if (token.hasBio === true && (bioFlags & BIO_TYPE_IRIS) !== 0) {
    Show("id_biologin", "inline-block");
    state.isSecureBioPin = true;
  } else {
    Hide("id_biologin");
    state.isSecureBioPin = false;
  }

  // A blank token has no PINs to change yet.
  const flags = Number(token.tokenFlags) >>> 0;
  SetRowShown("table_prop7", initialized &&
              ((flags & P11_USER_PIN_INITIALIZED) === 0 || (flags & P11_USER_PIN_TO_BE_CHANGED) !== 0));
  SetRowShown("table_prop8", initialized && (flags & P11_SO_PIN_TO_BE_CHANGED) !== 0);
  SetRowShown("table_prop9", initialized && token.mustChangeSignPin === true);
  FillTokenMore(token);
}

// "More about this token": what the token says of itself, its flags in words.
const TOKEN_MORE_FLAGS = [
  [0x00000001, "TOKEN_FLAG_RNG"], [0x00000004, "TOKEN_FLAG_LOGIN_REQUIRED"],
  [0x00000100, "TOKEN_FLAG_PROTECTED_PATH"], [0x00000002, "TOKEN_FLAG_WRITE_PROTECTED"],
  [0x00000040, "TOKEN_FLAG_CLOCK"],
];

function FillTokenMore(token) {
  const table = $("token_more_table");
  SetText("id_token_more_summary", "TOKEN_MORE");
  const rows = [
    // The token's own strings are data: shown with their control characters visible, and
    // isolated so that no direction mark in them turns the row around.
    ["TOKEN_MANUFACTURER", TokenString(token.manufacturer)], ["TOKEN_MODEL", TokenString(token.model)],
    ["TOKEN_HARDWARE_VERSION", TextOrDash(token.hardwareVersion)],
    ["FIRMWARE_VERSION", TextOrDash(token.firmwareVersionNumber)],
  ];
  const flags = Number(token.tokenFlags) >>> 0;
  for (const [bit, key] of TOKEN_MORE_FLAGS) {
    rows.push([key, Translate(NO_YES[(flags & bit) !== 0 ? 1 : 0])]);
  }
  table.replaceChildren();
  for (const [key, value] of rows) {
    const row = table.insertRow();
    const title = document.createElement("th");
    title.scope = "row";
    title.className = "table_property";
    title.textContent = Translate(key);
    const cell = row.insertCell();
    cell.className = "table_value";
    if (value instanceof Node) {
      cell.appendChild(value);
    } else {
      cell.textContent = value;
    }
    row.insertBefore(title, cell);
  }
  $("id_token_more").hidden = false;
}

function TokenString(value) {
  if (value === undefined || value === null || value === "") {
    return "-";
  }
  const text = document.createElement("bdi");
  text.textContent = VisibleText(value);
  return text;
}

function ClearCertificateLists() {
  $("id_slotList_certificate_info").replaceChildren();
  $("id_slotList_certificate_management").replaceChildren();
  ClearCertificateCounts();
}

function ClearCertificateCounts() {
  for (const id of ["id_cert_count_info", "id_cert_count_management"]) {
    $(id).textContent = "";
  }
}

function OnTokenInfo(slot, code, token) {
  if (token === null || token === undefined || typeof token !== "object") {
    EndOperation();
    return;
  }
  state.tokenMap.set(SlotKey(slot), { slotID: SlotKey(slot), token: token });
  if (!SameSlot(slot, state.targetSlot)) {
    EndOperation();
    return;
  }
  FillTokenTable(token);
  FillTokenUri(slot, token);
  ClearCertificateLists();
  if (state.pendingPinFailure && SameSlot(state.pendingPinFailure.slot, slot)) {
    const failure = state.pendingPinFailure;
    state.pendingPinFailure = null;
    const context = Object.assign({}, failure.context, { tries: PinTries(token, failure.type) });
    NotifyError(FailureText(failure.key, failure.code, context));
  }
  if (!TokenInitialized(token)) {
    ShowCertificateAttention(null);
    EndOperation();
    return;
  }
  native.ExportCertificate(slot, function (listCode, certificates) {
    try {
      ShowCertificateAttention(certificates);
      if (Array.isArray(certificates)) {
        ClearCertificateLists();
        // Built aside and put in at once: the page then lays out hundreds of items only once.
        const info = document.createDocumentFragment();
        const managed = document.createDocumentFragment();
        for (const certificate of certificates) {
          UpdateCertificateList(certificate, slot, false, info);
          UpdateCertificateList(certificate, slot, true, managed);
        }
        $("id_slotList_certificate_info").appendChild(info);
        $("id_slotList_certificate_management").appendChild(managed);
      }
      // The filter and order stay as the holder set them; so does the choice, when its
      // certificate is still listed (a failed listing lists nothing to choose).
      ApplyAllCertificateListTools();
      UpdateEnrolmentActions();
    } catch (e) {
      NotifyError(e);
    }
    EndOperation();
  });
}

// The slots whose token is being read: a read that is not a refresh is not asked for again.
const tokenReads = new Set();

function GetCardInfo(refresh) {
  if (state.targetSlot === null) {
    return;
  }
  const slot = state.targetSlot;
  if (!refresh && (state.tokenMap.has(SlotKey(slot)) || tokenReads.has(SlotKey(slot)))) {
    return;
  }
  tokenReads.add(SlotKey(slot));
  StartOperation(Translate("PROGRESS_MSG_TOKENINFO"));
  native.GetTokenInfo(slot, function (code, token) {
    tokenReads.delete(SlotKey(slot));
    try {
      OnTokenInfo(slot, code, token);
    } catch (e) {
      EndOperation();
      NotifyError(e);
    }
    try {
      ShowFeatureByRole();
    } catch (e) {
      NotifyError(e);
    }
  });
}

export function RefreshCardInfo() {
  GetCardInfo(true);
}

export function UpdateTable(table, title, value) {
  const text = value === "" ? " - " : String(value);
  for (const row of table.rows) {
    if (row.cells.length < 2 || row.cells[0].textContent !== title) {
      continue;
    }
    row.cells[1].textContent = text;
    if (title === Translate("ROW_BIOMETRY")) {
      row.style.display = text === Translate("YES") ? "table-row" : "none";
    }
  }
}

export function ClearTokenInfoTable(table) {
  const hidden = ["table_prop6", "table_prop7", "table_prop8", "table_prop9", "table_prop10",
                  "table_prop11", "table_prop12", "table_prop13"];
  for (const row of table.rows) {
    if (hidden.includes(row.id)) {
      row.style.display = "none";
    } else {
      row.cells[1].textContent = "-";
    }
  }
}

export function ShowToken(refresh) {
  ActivateTab("id_menu_token");
  ShowThisElements(["id_token_info", "id_cert_info"]);
  GetCardInfo(refresh);
}

export function SetTabShown(id, shown) {
  $(id).style.display = shown ? "inline-block" : "none";
}

// Login and Logout are two buttons, one shown at a time: a button whose name changes is not said
// again, the one that takes its place and the focus is. Both describe themselves with the line
// that says who is logged in; state: the slot's user state, or null when no token is shown.
function SetLoginPicture(loggedIn, userState) {
  $("id_login_btn").hidden = loggedIn;
  $("id_logout_btn").hidden = !loggedIn;
  const key = userState === USER_LOGGED_IN ? "LOGIN_STATE_USER" : userState === ADMIN_LOGGED_IN ? "LOGIN_STATE_ADMIN" :
    userState === LOGGED_OUT ? "LOGIN_STATE_NONE" : null;
  $("id_login_state").textContent = key === null ? "" : Translate(key);
}

// What the login bar says of the chosen PIN while nobody is logged in: blocked, pointing to the
// administrator's Unblock, or at its last try; nothing otherwise.
function SetPinStateNote(condition, admin) {
  const note = $("id_pin_state");
  let key = null;
  if (condition === "blocked") {
    key = admin ? "PIN_BLOCKED_ADMIN_HINT" : "PIN_BLOCKED_USER_HINT";
  } else if (condition === "lastTry") {
    key = "PIN_LAST_TRY_HINT";
  }
  note.textContent = key === null ? "" : Translate(key);
  note.classList.toggle("pin_blocked", condition === "blocked");
  note.classList.toggle("pin_last_try", condition === "lastTry");
}

export function SelectedToken() {
  const record = state.targetSlot === null ? undefined : state.tokenMap.get(SlotKey(state.targetSlot));
  return record ? record.token : undefined;
}

// Logged out: the login button is ready only when it has a PIN to send, or when the reader takes
// the PIN on its own pad; the biometric button stands in for it for the user. A blocked PIN
// offers no login at all.
function UpdateLoginButton() {
  const loginButton = $("id_login_btn");
  const pinField = $("id_pin_value");
  const admin = $("id_pin_type").value === String(PIN_TYPE_ADMIN);
  const token = SelectedToken();
  const condition = token ? PinCondition(token, admin ? PIN_TYPE_ADMIN : PIN_TYPE_USER) : "";
  SetPinStateNote(condition, admin);
  if (!admin && state.isSecureBioPin && condition !== "blocked") {
    Show("id_biologin", "inline-block");
  } else {
    Hide("id_biologin");
  }
  if (condition === "blocked") {
    pinField.value = "";
    pinField.disabled = true;
    loginButton.disabled = true;
  } else if (state.isSecurePinUser) {
    pinField.disabled = true;
    loginButton.disabled = !admin && state.isSecureBioPin;
  } else {
    pinField.disabled = false;
    loginButton.disabled = pinField.value === "";
  }
}

function ShowFeatureByRole() {
  const record = SelectedSlotRecord();
  const tokenRecord = state.targetSlot === null ? undefined : state.tokenMap.get(SlotKey(state.targetSlot));
  if (!record || !tokenRecord) {
    return;
  }
  const token = tokenRecord.token;
  if (!TokenInitialized(token)) {
    ShowBlankTokenControls();
    UpdateSetupTab();
    return;
  }
  ShowRoleControls(token, record);
  UpdateSetupTab();
}

function ShowRoleControls(token, record) {
  const needsLogin = (Number(token.tokenFlags) & P11_LOGIN_REQUIRED) !== 0;
  if (!needsLogin && record.user_state !== USER_LOGGED_IN) {
    SlotMapUserState(state.targetSlot, USER_LOGGED_IN);
  }
  const userState = SelectedSlotRecord().user_state;
  const logoutButton = $("id_logout_btn");
  const selector = $("id_pin_type");
  const pinField = $("id_pin_value");

  if (userState !== LOGGED_OUT) {
    SetPinStateNote("", false);
  }
  if (userState === USER_LOGGED_IN) {
    SetTabShown("id_menu_changepin", true);
    SetTabShown("id_menu_certificates", true);
    SetTabShown("id_menu_changesignpin", token.hasSignPIN === true);
    SetTabShown("id_menu_unblockpin", false);
    SetTabShown("id_menu_unblocksignpin", false);
    SetLoginPicture(true, USER_LOGGED_IN);
    Hide("id_biologin");
    logoutButton.disabled = !needsLogin;
    logoutButton.classList.toggle("logout_color", needsLogin);
    selector.value = String(PIN_TYPE_USER);
    selector.disabled = true;
    pinField.disabled = true;
  } else if (userState === ADMIN_LOGGED_IN) {
    SetTabShown("id_menu_changepin", true);
    SetTabShown("id_menu_unblockpin", true);
    SetTabShown("id_menu_unblocksignpin", token.hasSignPIN === true);
    SetTabShown("id_menu_certificates", false);
    SetTabShown("id_menu_changesignpin", false);
    logoutButton.disabled = false;
    logoutButton.classList.add("logout_color");
    SetLoginPicture(true, ADMIN_LOGGED_IN);
    Hide("id_biologin");
    selector.value = String(PIN_TYPE_ADMIN);
    selector.disabled = true;
    pinField.disabled = true;
  } else {
    for (const id of LOGGED_IN_TABS) {
      SetTabShown(id, false);
    }
    SetLoginPicture(false, LOGGED_OUT);
    if (selector.value !== String(PIN_TYPE_ADMIN) && selector.value !== String(PIN_TYPE_USER)) {
      selector.value = String(PIN_TYPE_USER);
    }
    UpdateLoginButton();
    selector.disabled = false;
    ShowToken(false);
  }
}

// Nothing can be done on a blank token: no login, no PIN screens, no certificates.
function ShowBlankTokenControls() {
  for (const id of LOGGED_IN_TABS) {
    SetTabShown(id, false);
  }
  const loginButton = $("id_login_btn");
  loginButton.disabled = true;
  SetLoginPicture(false, null);
  Hide("id_biologin");
  SetPinStateNote("", false);
  $("id_pin_value").value = "";
  $("id_pin_value").disabled = true;
  $("id_pin_type").disabled = true;
}

// The token is read again after a login or logout, whatever its answer: the tries left and the
// controls of the role follow it.
function AfterLogin() {
  GetCardInfo(true);
  ShowFeatureByRole();
}

export function Login(isBio) {
  const record = SelectedSlotRecord();
  // A second click while the first one's work runs, or on a button that has just turned from
  // login into logout, must not act again.
  if (!record || OperationRunning() || CoverShown()) {
    return;
  }
  const slot = state.targetSlot;
  const pinField = $("id_pin_value");
  const selector = $("id_pin_type");
  try {
    if (record.user_state === USER_LOGGED_IN || record.user_state === ADMIN_LOGGED_IN) {
      pinField.value = "";
      StartOperation(Translate("PROGRESS_MSG_LOGGING_OUT"));
      native.Logout(slot, function (code) {
        EndOperation();
        if (code !== 0) {
          NotifyError(FailureText("LOGOUT_FAILED", code));
        } else {
          SlotMapUserState(slot, LOGGED_OUT);
          selector.disabled = false;
          pinField.disabled = false;
          ResetLoginForm();
        }
        AfterLogin();
      });
    } else {
      const type = Number(selector.value);
      const pin = isBio ? "" : pinField.value;
      // An empty PIN goes out only to be taken on the reader: by its PIN pad or its sensor.
      if (pin === "" && !isBio && !state.isSecurePinUser) {
        return;
      }
      pinField.value = "";
      StartOperation(Translate("PROGRESS_MSG_LOGGING_IN"));
      native.Login(slot, pin, type, function (code) {
        EndOperation();
        if (code !== 0) {
          // A wrong PIN's alert waits for the re-read below, which tells the tries left.
          if (!AwaitPinState(slot, type, code, "LOGIN_FAILED")) {
            NotifyError(FailureText("LOGIN_FAILED", code));
          }
        } else {
          SlotMapUserState(slot, type === PIN_TYPE_ADMIN ? ADMIN_LOGGED_IN : USER_LOGGED_IN);
          pinField.disabled = true;
          selector.disabled = true;
        }
        AfterLogin();
      });
    }
  } catch (e) {
    EndOperation();
    NotifyError(e);
  }
}

// No token left, or the module started again: every screen as it was when the page was read.
function ResetUIView() {
  ResetTokenScreen();
  // With no token left, nothing that was open over the page still applies.
  ResetDialogs();
  ResetCertificates();
  ResetEnrolment();
  ReleaseCover();
}

// The Information screen, the login bar and the token list without a token.
function ResetTokenScreen() {
  state.pendingPinFailure = null;
  state.slotMap.clear();
  state.tokenMap.clear();
  state.targetSlot = null;
  for (const id of LOGGED_IN_TABS.concat(["id_menu_setup"])) {
    SetTabShown(id, false);
  }
  Hide("id_more_tokens");
  const pinField = $("id_pin_value");
  pinField.value = "";
  pinField.disabled = true;
  $("id_pin_type").disabled = true;
  ResetLoginForm();
  ForgetCertificateChoice();
  state.lastShownSlot = null;
  const loginButton = $("id_login_btn");
  loginButton.disabled = true;
  SetLoginPicture(false, null);
  $("id_slot").textContent = "";
  $("id_slot").removeAttribute("title");
  SetPinStateNote("", false);
  Hide("id_biologin");
  state.isSecureBioPin = false;
  for (const entry of Array.from($("mySidenav").children)) {
    if (entry.id !== "id_close_nav") {
      entry.remove();
    }
  }
  state.savedElement = null;
  state.savedBkgColor = null;
  ShowToken(false);
  CloseNav();
  ClearTokenInfoTable($("token_info_table"));
  SetNoTokenShown(true);
  ClearCertificateLists();
}

export function UpdateLoginBarForPinType() {
  const record = SelectedSlotRecord();
  if (record && record.user_state === LOGGED_OUT) {
    UpdateLoginButton();
  }
}

// The PIN-type selector's box is made anew after the splash and each progress display: the engine
// can otherwise describe it to assistive technology without its options, and Up and Down then
// change it without a word.
export function RenewPinTypeSelector() {
  const selector = $("id_pin_type");
  if (document.activeElement === selector) {
    return;
  }
  selector.style.display = "none";
  void selector.offsetHeight;
  selector.style.display = "";
}

// The screen's controls wired to their handlers, once the document is read.
export function WireToken() {

  $("id_pin_type").addEventListener("change", UpdateLoginBarForPinType);

  $("id_pin_value").addEventListener("input", UpdateLoginBarForPinType);

  // Enter in the PIN field logs in, as the login button would.
  $("id_pin_value").addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !$("id_login_btn").disabled) {
      Login(false);
    }
  });
}
