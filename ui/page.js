import * as native from "./native.js";
import { Fill, Translate } from "./catalogue.js";
import { CloseImportCertWindow, CloseViewCertWindow, ExportNameProblem, SetCertificateChoice } from "./certificates.js";
import { CloseNewKeyPairWindow } from "./enrolment.js";
import { Entry } from "./entries.js";
import { ModuleFailureSentence, ReportPageError } from "./failures.js";
import { FormatText } from "./format.js";
import { FollowTypedExtension } from "./glance.js";
import { BuildLocalization, SetText } from "./localization.js";
import { PrepareSshMenuItem } from "./references.js";
import { state } from "./state.js";
import { LoadToken, RenewPinTypeSelector, SameSlot } from "./token.js";

const cover_background = document.getElementById("id_cover_background");
const progress_background = document.getElementById("id_progress_background");
const progress_bar = document.getElementById("id_progress_bar");
const progress_msg = document.getElementById("id_progress_msg");
const certContextMenu = document.getElementById("cert-context-menu");

const SPLASH_DURATION_MS = 2000;
export const PROGRESS_TICK_MS = 50;

const PANELS = ["id_token_info", "id_cert_info", "id_changepin", "id_changesignpin", "id_certificates",
                "id_unblockpin", "id_unblocksignpin", "id_setuptoken", "id_about"];
const TABS = ["id_menu_token", "id_menu_certificates", "id_menu_changepin", "id_menu_changesignpin",
              "id_menu_unblockpin", "id_menu_unblocksignpin", "id_menu_setup", "id_menu_about"];

export function $(id) {
  return document.getElementById(id);
}

export function Show(id, display) {
  $(id).style.display = display || "block";
}

export function Hide(id) {
  $(id).style.display = "none";
}

// Zoomed in or with large text, the page is one scrolling column (the style sheet's narrow
// layout). The engine's own scrolling to a control that takes the focus can stop a few pixels
// short of it: the control is brought into sight whole.
const NARROW_LAYOUT = matchMedia("(max-width: 700px), (max-height: 440px)");

// The user guide's section for what is on view, for Help (F1): an open dialog first, else the
// active screen.
const HELP_SECTIONS = {
  id_menu_token: "information",
  id_menu_certificates: "certificates",
  id_menu_changepin: "change-pin",
  id_menu_changesignpin: "change-pin",
  id_menu_unblockpin: "unblock-pin",
  id_menu_unblocksignpin: "unblock-pin",
  id_menu_setup: "set-up",
  id_menu_about: "language",
};

export function HelpSection() {
  const open = id => getComputedStyle($(id)).display !== "none";
  if (open("id_cover_background")) {
    if (open("id_new_keypair")) return state.requestForKeyPair === null ? "key-pair" : "request";
    if (open("id_import_cert")) return "import";
    if (open("id_view_certificate")) return "details";
  }
  if (!open("id_menu_token")) return "appear";
  const active = TABS.find(id => $(id).classList.contains("active"));
  return HELP_SECTIONS[active] || "information";
}

export function ActivateTab(tabId) {
  for (const id of TABS) {
    $(id).classList.toggle("active", id === tabId);
    $(id).setAttribute("aria-selected", String(id === tabId));
  }
}

// The tab of the screen on view: where the focus goes when the screen changed under it, so that
// the new screen is said.
function FocusActiveTab() {
  return FocusFirstOf(TABS.map($).filter(function (tab) { return tab.classList.contains("active"); })
    .concat([$("id_menu_token")]));
}

export function ShowThisElements(list) {
  for (const id of PANELS) {
    Hide(id);
  }
  for (const id of list) {
    Show(id);
  }
}

export function OpenNav() {
  const nav = $("mySidenav");
  nav.style.width = "150px";
  nav.classList.add("open");
  $("id_more_tokens").setAttribute("aria-expanded", "true");
  const entry = nav.querySelector("p[aria-current='true']") || nav.querySelector("p") || $("id_close_nav");
  entry.focus();
}

export function CloseNav() {
  const nav = $("mySidenav");
  const hadFocus = nav.contains(document.activeElement);
  nav.style.width = "0";
  nav.classList.remove("open");
  $("id_more_tokens").setAttribute("aria-expanded", "false");
  if (hadFocus) {
    FocusFirstOf([$("id_more_tokens"), $("id_menu_token")]);
  }
}

// --- Focus ------------------------------------------------------------------

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

function CanTakeFocus(element) {
  if (!element || !element.isConnected || element.disabled || element.closest("[inert]")) {
    return false;
  }
  if (element.tabIndex < 0 && !element.hasAttribute("tabindex")) {
    return false;
  }
  return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
}

export function FocusFirstOf(candidates) {
  for (const element of candidates) {
    if (CanTakeFocus(element)) {
      element.focus();
      return true;
    }
  }
  return false;
}

function TabStops(container) {
  return Array.from(container.querySelectorAll(FOCUSABLE)).filter(function (element) {
    return element.tabIndex >= 0 && CanTakeFocus(element);
  });
}

// --- The cover: while any of its boxes is shown the rest of the page is out of reach --------

const COVER_CHILDREN = ["id_progress_background", "id_okcancel_msgbox", "id_import_cert", "id_view_certificate",
                        "id_new_keypair"];
// The login bar is not among them: a selector in a container made inert and released again loses
// its options for assistive technology. The cover's focus trap and its overlay keep it out of
// reach instead, and Login() refuses while the cover is up. The alert bar is never inert either:
// its message region must stay known to assistive technology from the start.
export const BEHIND_COVER = ["mySidenav", "id_main"];

// What lies behind the cover or the splash is out of reach while it shows: Tab cannot land on a
// control that nobody sees, nor can assistive technology read it.
function SetBehindCoverInert(inert) {
  for (const id of BEHIND_COVER) {
    $(id).inert = inert;
  }
  document.querySelector(".header").inert = inert;
}

export function CoverShown() {
  return cover_background.style.display === "block";
}

// The box that has the keyboard: the progress display over a dialog, else the dialog.
function TopCoverBox() {
  for (const id of COVER_CHILDREN) {
    if ($(id).style.display === "block") {
      return $(id);
    }
  }
  return null;
}

export function ShowCover() {
  if (!CoverShown()) {
    const active = document.activeElement;
    state.focusBeforeCover = active && active !== document.body && !cover_background.contains(active) ? active : null;
    const list = state.focusBeforeCover && state.focusBeforeCover.classList.contains("certificateItem") ?
      state.focusBeforeCover.parentElement : null;
    state.focusBeforeCoverEntry = list === null ? null :
      { list: list.id, certificate: state.focusBeforeCover.getAttribute("certificate_id"), slot: state.targetSlot };
  }
  cover_background.style.display = "block";
  SetBehindCoverInert(true);
}

// Moves the focus into a box of the cover: to the first of the given elements that can take it.
export function FocusIntoCover(box, preferred) {
  if (!FocusFirstOf(preferred || []) && !FocusFirstOf(TabStops(box))) {
    box.focus();
  }
}

function RestoreFocusAfterCover() {
  let target = state.focusBeforeCover;
  const entry = state.focusBeforeCoverEntry;
  state.focusBeforeCover = null;
  state.focusBeforeCoverEntry = null;
  if (entry !== null && (target === null || !target.isConnected) && SameSlot(entry.slot, state.targetSlot)) {
    // The same certificate of the same token in the rebuilt list, when it is still there; it
    // becomes the list's tab stop, the choice stays what it is.
    target = Array.from($(entry.list).children).find(function (item) {
      return item.getAttribute("certificate_id") === entry.certificate;
    }) || null;
    if (target !== null) {
      for (const item of $(entry.list).children) {
        item.tabIndex = item === target ? 0 : -1;
      }
    }
  }
  if (CanTakeFocus(target)) {
    target.focus();
    return;
  }
  // The element is gone or disabled: a control of the login bar gives way to the one that took
  // its place (Logout for Login, and back), a screen that was replaced to its tab, which says
  // the new screen; otherwise (a deleted entry, a button that the choice disabled) the focus
  // stays on the screen, on its first control.
  if (FocusInLoginBar(target)) {
    return;
  }
  const panel = PANELS.map($).find(function (element) { return element.style.display === "block"; });
  const left = target !== null && PANELS.some(function (id) { return $(id).contains(target); }) &&
    !(panel && panel.contains(target));
  if (left && FocusActiveTab()) {
    state.screenChangedUnasked = true;
    return;
  }
  const stops = panel ? TabStops(panel) : [];
  FocusFirstOf(stops.concat([$("id_menu_token")]));
}

// After a logout the selector has it: it is said with the login state, as the PIN field is not.
function FocusInLoginBar(target) {
  return target !== null && $("id_login_section").contains(target) &&
    FocusFirstOf([$("id_logout_btn"), $("id_login_btn"), $("id_pin_type"), $("id_pin_value")]);
}

// The cover goes only with the last of its boxes: a dialog left open under a finished progress
// display stays usable, and never reappears on its own with the next progress display.
export function ReleaseCover() {
  const top = TopCoverBox();
  if (top !== null) {
    if (!top.contains(document.activeElement) && !AlertHasFocus()) {
      FocusIntoCover(top);
    }
    ShowPendingNotification();
    return;
  }
  cover_background.style.display = "none";
  SetBehindCoverInert(false);
  RenewPinTypeSelector();
  RestoreFocusAfterCover();
  ShowPendingNotification();
  state.screenChangedUnasked = false;
}

export function OperationRunning() {
  return progress_background.style.display === "block";
}

function ProgressTick() {
  if (!state.operationDone) {
    state.progress_width = state.progress_width > 99 ? 0 : state.progress_width + 1;
    progress_bar.style.width = state.progress_width + "%";
    progress_bar.style.marginRight = "0";
  } else if (state.progress_width <= 99) {
    progress_bar.style.width = "99%";
    progress_bar.style.marginRight = "2px";
    state.progress_width = 100;
  } else {
    HideProgress();
  }
}

export function HideProgress() {
  StopProgress();
  state.operationDone = false;
  progress_background.style.display = "none";
  progress_background.removeAttribute("aria-busy");
  ReleaseCover();
  progress_bar.style.width = "0%";
}

function StopProgress() {
  if (state.progress_identity !== null) {
    clearInterval(state.progress_identity);
    state.progress_identity = null;
  }
}

export function StartOperation(msg) {
  ShowCover();
  progress_background.style.display = "block";
  progress_background.setAttribute("aria-busy", "true");
  progress_msg.textContent = msg;
  FocusIntoCover(progress_background, [progress_background]);
  state.operationDone = false;
  StopProgress();
  state.progress_identity = setInterval(ProgressTick, PROGRESS_TICK_MS);
}

export function EndOperation() {
  state.operationDone = true;
}

// The message is written as text: it can carry a certificate's name, which comes from the token.
// exportName: the file-name field is shown for an export, with its check before Continue.
export function Confirmation(msg, exportName) {
  // Each question has its number, so that an answer for an earlier one is told apart.
  state.confirmationSerial += 1;
  ShowCover();
  Show("id_okcancel_msgbox");
  $("id_okcancel_msg").textContent = msg;
  SetExportNameError(null);
  // What an earlier question added goes: its boxes, its dangerous look, its button's name.
  $("id_okcancel_msgbox").classList.remove("danger_prompt");
  Hide("id_delete_keys_row");
  Hide("id_delete_understand_row");
  $("id_proceed_btn").disabled = false;
  SetText("id_proceed_btn", "CONTINUE");
  const exporting = exportName === true || msg === Translate("CONFIRM_CERTIFICATE_EXPORT");
  $("id_okcancel_msgbox").classList.toggle("export_prompt", exporting);
  if (exporting) {
    FollowTypedExtension();
    Show("id_cert_export_file_name");
    FocusIntoCover($("id_okcancel_msgbox"), [$("id_cert_export_file_name")]);
  } else {
    // Deleting cannot be undone: the safe answer has the focus.
    FocusIntoCover($("id_okcancel_msgbox"), [$("id_cancel_btn")]);
  }
}

// A question whose Continue destroys or replaces something: Continue (named proceedKey, when
// given) is drawn as the dangerous button and Cancel as the plain one, with the focus on Cancel.
export function DangerConfirmation(msg, proceedKey) {
  Confirmation(msg);
  $("id_okcancel_msgbox").classList.add("danger_prompt");
  if (proceedKey) {
    SetText("id_proceed_btn", proceedKey);
  }
}

export function ConfirmationShown() {
  return $("id_okcancel_msgbox").style.display === "block";
}

function SetExportNameError(key) {
  const field = $("id_cert_export_file_name");
  $("id_export_name_error").textContent = key === null ? "" : Translate(key);
  if (key === null) {
    field.removeAttribute("aria-invalid");
  } else {
    field.setAttribute("aria-invalid", "true");
  }
}

export function Proceed(callback) {
  const field = $("id_cert_export_file_name");
  const exporting = field.style.display === "block";
  if (exporting) {
    // A name that cannot be a file name is refused here, before any folder is asked for.
    const problem = ExportNameProblem(field.value);
    if (problem !== null) {
      SetExportNameError(problem);
      field.focus();
      return;
    }
  }
  Hide("id_okcancel_msgbox");
  state.exportFileName = field.value;
  Hide("id_cert_export_file_name");
  SetExportNameError(null);
  ReleaseCover();
  if (typeof callback === "function") {
    callback();
  }
}

export function Cancel() {
  Hide("id_okcancel_msgbox");
  Hide("id_cert_export_file_name");
  SetExportNameError(null);
  state.callback_continue = null;
  // Nothing stays chosen after Cancel: neither drawn nor with its actions on.
  if (typeof SetCertificateChoice === "function") {
    SetCertificateChoice(null);
  } else {
    state.selected_certificate_id = null;
  }
  ReleaseCover();
}

// A question asked about a token that has since gone must not be answered for another one.
export function CloseConfirmation() {
  Hide("id_okcancel_msgbox");
  Hide("id_cert_export_file_name");
  SetExportNameError(null);
  state.callback_continue = null;
  ReleaseCover();
}

// --- The alert: the result of the last action, until it is dismissed or replaced ----------------

function AlertHasFocus() {
  return $("id_notify").contains(document.activeElement);
}

// Messages are written as text: they can carry names that come from the token or from a file.
// The progress display and the confirmation gone, as when the page was read.
export function ResetDialogs() {
  StopProgress();
  state.operationDone = true;
  state.progress_width = 0;
  progress_bar.style.width = "0%";
  progress_background.style.display = "none";
  CloseConfirmation();
}

// Every alert goes through one entry, which the tests wrap to keep a log of the alerts shown.
const ShowNotification = Entry("ShowNotification", QueueNotification);

function QueueNotification(msg, color) {
  if (OperationRunning()) {
    state.pendingNotification = { msg: msg, color: color };
    return;
  }
  PresentNotification(msg, color);
}

function ShowPendingNotification() {
  const pending = state.pendingNotification;
  if (pending !== null && !OperationRunning()) {
    state.pendingNotification = null;
    PresentNotification(pending.msg, pending.color);
  }
}

// The message region is in the page from the start and never re-created, so that a screen reader
// that follows live regions knows it before it changes; for one that does not, the message takes
// the focus: a focused alert is always said.
function PresentNotification(msg, color) {
  const bar = $("id_notify");
  const message = $("id_notify_message");
  if (!AlertHasFocus()) {
    const active = document.activeElement;
    state.focusBeforeAlert = active && active !== document.body ? active : null;
  }
  bar.style.backgroundColor = color;
  message.textContent = msg;
  // The alert names itself: a focused element is said by its name.
  message.setAttribute("aria-label", msg);
  const tab = TABS.map($).find(function (element) { return element.classList.contains("active"); });
  const screen = $("id_notify_screen");
  screen.textContent = state.screenChangedUnasked && tab ? FormatText("SCREEN_SHOWN", { name: tab.textContent }) : "";
  if (screen.textContent === "") {
    message.removeAttribute("aria-describedby");
  } else {
    message.setAttribute("aria-describedby", "id_notify_screen");
  }
  bar.classList.add("shown");
  $("id_notify_close").hidden = false;
  message.focus();
}

export function NotifySuccess(msg) {
  ShowNotification(msg, "var(--color-green-500)");
}

// Only failure messages the page itself built are shown: script faults and token absence stay silent.
// A failure in words, or anything a catch block caught: an exception (a TypeError, a missing
// element) is reported with its stack and shown as the general failure, never dropped.
export function NotifyError(msg) {
  if (typeof msg !== "string" || msg.startsWith("TypeError")) {
    ReportPageError(msg);
    return;
  }
  if (msg === Translate("TOKEN_NOT_FOUND")) {
    // The token went away: its removal is shown by the token list itself.
    return;
  }
  ShowNotification(msg, "var(--color-red-600)");
}

// What the user has to do first, in the page's main colour.
export function NotifyInfo(msg) {
  ShowNotification(msg, "var(--color-primary-500)");
}

export function NotifyHidden() {
  state.pendingNotification = null;
  const hadFocus = AlertHasFocus();
  const back = state.focusBeforeAlert;
  state.focusBeforeAlert = null;
  $("id_notify_message").textContent = "";
  $("id_notify_message").removeAttribute("aria-label");
  $("id_notify").classList.remove("shown");
  $("id_notify_close").hidden = true;
  if (!hadFocus) {
    return;
  }
  if (CanTakeFocus(back)) {
    back.focus();
  } else if (CoverShown() && TopCoverBox() !== null) {
    FocusIntoCover(TopCoverBox());
  } else if (!FocusInLoginBar(back)) {
    FocusActiveTab();
  }
}

export function ShowAbout() {
  ActivateTab("id_menu_about");
  ShowThisElements(["id_about"]);
  const line = $("id_app_version");
  if (line.textContent.includes("app_version")) {
    let version = "";
    try {
      version = String(native.GetAppVersion());
    } catch (e) {
      NotifyError(e);
      return;
    }
    line.textContent = line.textContent.replace("app_version", version);
  }
  ShowModuleInAbout();
}

const MODULE_RULE_KEYS = {
  commandLine: "ABOUT_MODULE_RULE_OPTION", configModule: "ABOUT_MODULE_RULE_CONFIG_MODULE",
  configLib: "ABOUT_MODULE_RULE_CONFIG_LIB", makersDefault: "ABOUT_MODULE_RULE_DEFAULT",
  p11kitProxy: "ABOUT_MODULE_RULE_PROXY",
};

// About names the module: its path, the rule that chose it, and what C_GetInfo says of it; a
// module that could not be used, why.
function ShowModuleInAbout() {
  const box = $("id_about_module");
  box.replaceChildren();
  let info = null;
  try {
    info = native.GetModuleInfo();
  } catch (e) {
    NotifyError(e);
    return;
  }
  if (!info || typeof info !== "object") {
    return;
  }
  const lines = [Fill(Translate("ABOUT_MODULE"), { path: String(info.path) })];
  if (MODULE_RULE_KEYS[info.rule]) {
    lines.push(Fill(Translate(MODULE_RULE_KEYS[info.rule]), { config: String(info.configFile) }));
  }
  if (typeof info.manufacturer === "string") {
    lines.push(Fill(Translate("ABOUT_MODULE_INFO"), { manufacturer: info.manufacturer, description: info.description,
                                                     version: info.libraryVersion }));
  }
  const failure = ModuleFailureSentence(info);
  if (failure !== null) {
    lines.push(failure);
  }
  for (const text of lines) {
    const line = document.createElement("p");
    line.textContent = text;
    box.appendChild(line);
  }
}

// x, y: where the menu opens; origin: the list entry it is for; fromKeyboard: the first item
// takes the focus.
export function OpenCertContextMenu(x, y, origin, fromKeyboard) {
  certContextMenu.style.top = y + "px";
  certContextMenu.style.left = x + "px";
  certContextMenu.classList.remove("visible");
  state.contextMenuSlot = state.targetSlot;
  state.contextMenuOrigin = origin || null;
  PrepareSshMenuItem(state.contextMenuOrigin);
  // Re-adding the class on the next turn replays the opening animation.
  setTimeout(function () {
    certContextMenu.classList.add("visible");
    if (fromKeyboard) {
      certContextMenu.querySelector(".context-menu-item").focus();
    }
  });
  // The event that opened the menu still reaches the window's listeners, which must not close it.
  state.validContextMenu = 1;
}

function ContextMenuOpen() {
  return certContextMenu.classList.contains("visible");
}

function CloseContextMenu(returnFocus) {
  const hadFocus = certContextMenu.contains(document.activeElement);
  certContextMenu.classList.remove("visible");
  state.validContextMenu = 0;
  const origin = state.contextMenuOrigin;
  state.contextMenuSlot = null;
  state.contextMenuOrigin = null;
  if (hadFocus && returnFocus !== false && CanTakeFocus(origin)) {
    origin.focus();
  }
}

// A token event or another token: the menu and the certificate it was opened for are forgotten,
// so nothing chosen on one token can act on another.
export function ForgetCertificateChoice() {
  CloseContextMenu(false);
  state.selected_certificate_id = null;
  state.callback_continue = null;
  if (typeof SetCertificateChoice === "function") {
    SetCertificateChoice(null);
  }
}

// An item acts only for the token the menu was opened on; its confirmation gives the focus back
// to the list entry, not to the menu that closes.
export function ContextMenuAction(action) {
  if (state.contextMenuSlot === null || !SameSlot(state.contextMenuSlot, state.targetSlot)) {
    CloseContextMenu(false);
    return;
  }
  const origin = state.contextMenuOrigin;
  if (CanTakeFocus(origin)) {
    origin.focus();
  }
  CloseContextMenu(false);
  action();
}

function CloseContextMenuUnlessJustOpened() {
  if (state.validContextMenu === 0) {
    if (ContextMenuOpen()) {
      CloseContextMenu(false);
    }
  } else {
    state.validContextMenu = 0;
  }
}

// The screen's controls wired to their handlers, once the document is read.
export function WirePage() {
  document.addEventListener("focusin", function (event) {
    if (NARROW_LAYOUT.matches && event.target instanceof Element) {
      event.target.scrollIntoView({block: "nearest", inline: "nearest"});
    }
  });

  $("mySidenav").addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      CloseNav();
    }
  });

  // Tab and Shift+Tab go round the open box; Escape closes a dialog as its Cancel (or its only
  // button) would, and does nothing while an operation runs.
  document.addEventListener("keydown", function (event) {
    if (AlertHasFocus() && event.key === "Escape") {
      event.preventDefault();
      NotifyHidden();
      return;
    }
    if (!CoverShown()) {
      // A context menu opened with the pointer closes with Escape too.
      if (event.key === "Escape" && ContextMenuOpen()) {
        event.preventDefault();
        CloseContextMenu(true);
      }
      return;
    }
    const box = TopCoverBox();
    if (box === null) {
      return;
    }
    if (event.key === "Tab") {
      const stops = TabStops(box);
      event.preventDefault();
      if (stops.length === 0) {
        box.focus();
        return;
      }
      let index = stops.indexOf(document.activeElement);
      index = event.shiftKey ? (index <= 0 ? stops.length - 1 : index - 1) : (index + 1) % stops.length;
      stops[index].focus();
    } else if (event.key === "Escape") {
      event.preventDefault();
      if (box.id === "id_okcancel_msgbox") {
        Cancel();
      } else if (box.id === "id_import_cert") {
        CloseImportCertWindow();
      } else if (box.id === "id_view_certificate") {
        CloseViewCertWindow();
      } else if (box.id === "id_new_keypair") {
        CloseNewKeyPairWindow();
      }
    }
  }, true);

  // Whatever moves the focus behind the cover (a script, a stray click) is sent back into it.
  document.addEventListener("focusin", function (event) {
    const box = CoverShown() ? TopCoverBox() : null;
    // The alert may take the focus over a dialog: it is said, and gives the focus back.
    if (box !== null && !box.contains(event.target) && !$("id_notify").contains(event.target)) {
      FocusIntoCover(box);
    }
  });

  // Enter in the file-name field answers as Continue does.
  $("id_cert_export_file_name").addEventListener("keydown", function (event) {
    if (event.key === "Enter") {
      event.preventDefault();
      Proceed(state.callback_continue);
    }
  });

  certContextMenu.addEventListener("keydown", function (event) {
    const items = Array.from(certContextMenu.querySelectorAll(".context-menu-item:not([hidden])"));
    const index = items.indexOf(document.activeElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : items.length - 1;
      items[(index + step) % items.length].focus();
    } else if (event.key === "Home" || event.key === "End") {
      event.preventDefault();
      items[event.key === "Home" ? 0 : items.length - 1].focus();
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (index >= 0) {
        items[index].click();
      }
    } else if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      CloseContextMenu(true);
    }
  });

  window.addEventListener("contextmenu", function (event) {
    event.preventDefault();
    CloseContextMenuUnlessJustOpened();
  });

  window.addEventListener("click", CloseContextMenuUnlessJustOpened);
  document.addEventListener("focusin", function (event) {
    if (event.target !== document.body) {
      state.lastFocusedControl = event.target;
    }
  });
  window.addEventListener("focus", function (event) {
    if (event.target !== window) {
      return;
    }
    setTimeout(function () {
      const active = document.activeElement;
      const target = active && active !== document.body ? active : state.lastFocusedControl;
      if (!document.hasFocus() || !CanTakeFocus(target)) {
        return;
      }
      state.refocusing = true;
      try {
        target.blur();
        target.focus();
      } finally {
        state.refocusing = false;
      }
    });
  });

  // The token is read while the splash shows, so that its screen is ready when the splash goes.
  document.addEventListener("DOMContentLoaded", function () {
    SetBehindCoverInert(true);
    BuildLocalization();
    LoadToken();
    setTimeout(function () {
      document.querySelector(".splashscreen").classList.add("display-none");
      // An operation still running keeps its cover.
      SetBehindCoverInert(CoverShown());
      RenewPinTypeSelector();
    }, SPLASH_DURATION_MS);
  });
}
