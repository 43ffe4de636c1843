// Page state. Everything the page knows about the tokens is a copy of what the native side answered.
let targetSlot = null;
let slotMap = new Map();
let tokenMap = new Map();
let savedElement = null;
let savedBkgColor = null;
let isSecurePinUser = false;
let isSecureBioPin = false;
let operationDone = true;
let progress_width = 0;
let progress_identity = null;
let callback_continue = null;
let validContextMenu = 0;
let selected_certificate_id = null;
let exportFileName = null;
let certificateLoaded = false;

const cover_background = document.getElementById("id_cover_background");
const progress_background = document.getElementById("id_progress_background");
const progress_bar = document.getElementById("id_progress_bar");
const progress_msg = document.getElementById("id_progress_msg");
const certContextMenu = document.getElementById("cert-context-menu");

const SPLASH_DURATION_MS = 2000;
const NOTIFY_DURATION_MS = 3000;
const PROGRESS_TICK_MS = 50;

const PANELS = ["id_token_info", "id_cert_info", "id_changepin", "id_changesignpin", "id_certificates",
                "id_unblockpin", "id_unblocksignpin", "id_about"];
const TABS = ["id_menu_token", "id_menu_certificates", "id_menu_changepin", "id_menu_changesignpin",
              "id_menu_unblockpin", "id_menu_unblocksignpin", "id_menu_about"];

function $(id) {
  return document.getElementById(id);
}

function Show(id, display) {
  $(id).style.display = display || "block";
}

function Hide(id) {
  $(id).style.display = "none";
}

// Failure texts end with the native code in upper-case hexadecimal, without prefix (160 gives A0).
function FailureText(key, code) {
  return Translate(key) + (Number(code) >>> 0).toString(16).toUpperCase();
}

function ActivateTab(tabId) {
  for (const id of TABS) {
    $(id).classList.toggle("active", id === tabId);
  }
}

function ShowThisElements(list) {
  for (const id of PANELS) {
    Hide(id);
  }
  for (const id of list) {
    Show(id);
  }
}

function OpenNav() {
  $("mySidenav").style.width = "150px";
}

function CloseNav() {
  $("mySidenav").style.width = "0";
}

function ProgressTick() {
  if (!operationDone) {
    progress_width = progress_width > 99 ? 0 : progress_width + 1;
    progress_bar.style.width = progress_width + "%";
    progress_bar.style.marginRight = "0";
  } else if (progress_width <= 99) {
    progress_bar.style.width = "99%";
    progress_bar.style.marginRight = "2px";
    progress_width = 100;
  } else {
    StopProgress();
    operationDone = false;
    progress_background.style.display = "none";
    ReleaseCover();
    progress_bar.style.width = "0%";
  }
}

const COVER_CHILDREN = ["id_progress_background", "id_okcancel_msgbox", "id_import_cert", "id_view_certificate",
                        "id_new_keypair"];

// The cover goes only with the last of its boxes: a dialog left open under a finished progress
// display stays usable, and never reappears on its own with the next progress display.
function ReleaseCover() {
  if (!COVER_CHILDREN.some(function (id) { return $(id).style.display === "block"; })) {
    cover_background.style.display = "none";
  }
}

function StopProgress() {
  if (progress_identity !== null) {
    clearInterval(progress_identity);
    progress_identity = null;
  }
}

function StartOperation(msg) {
  cover_background.style.display = "block";
  progress_background.style.display = "block";
  progress_msg.textContent = msg;
  operationDone = false;
  StopProgress();
  progress_identity = setInterval(ProgressTick, PROGRESS_TICK_MS);
}

function EndOperation() {
  operationDone = true;
}

function Confirmation(msg) {
  cover_background.style.display = "block";
  Show("id_okcancel_msgbox");
  $("id_okcancel_msg").innerHTML = msg;
  if (msg === Translate(CONFIRM_CERTIFICATE_EXPORT)) {
    Show("id_cert_export_file_name");
    $("id_cert_export_file_name").focus();
  }
}

function Proceed(callback) {
  Hide("id_okcancel_msgbox");
  ReleaseCover();
  exportFileName = $("id_cert_export_file_name").value;
  Hide("id_cert_export_file_name");
  if (typeof callback === "function") {
    callback();
  }
}

function Cancel() {
  Hide("id_okcancel_msgbox");
  ReleaseCover();
  Hide("id_cert_export_file_name");
  selected_certificate_id = null;
}

// A question asked about a token that has since gone must not be answered for another one.
function CloseConfirmation() {
  Hide("id_okcancel_msgbox");
  Hide("id_cert_export_file_name");
  callback_continue = null;
  ReleaseCover();
}

function ShowNotification(msg, color) {
  const bar = $("id_notify");
  bar.style.backgroundColor = color;
  $("id_notify_message").innerHTML = msg;
  bar.style.display = "block";
  setTimeout(NotifyHidden, NOTIFY_DURATION_MS);
}

function NotifySuccess(msg) {
  ShowNotification(msg, "var(--color-green-500)");
}

// Only failure messages the page itself built are shown: script faults and token absence stay silent.
function NotifyError(msg) {
  if (typeof msg !== "string" || msg === Translate(TOKEN_NOT_FOUND) || msg.includes("TypeError")) {
    return;
  }
  ShowNotification(msg, "var(--color-red-400)");
}

function NotifyHidden() {
  $("id_notify_message").innerHTML = "";
  $("id_notify").style.display = "none";
}

function ShowAbout() {
  ActivateTab("id_menu_about");
  ShowThisElements(["id_about"]);
  const line = $("id_app_version");
  if (line.textContent.includes("app_version")) {
    let version = "";
    try {
      version = String(JS_C_GetAppVersion());
    } catch (e) {
      NotifyError(e);
      return;
    }
    line.textContent = line.textContent.replace("app_version", version);
  }
}

function OpenCertContextMenu(event) {
  certContextMenu.style.top = event.clientY + "px";
  certContextMenu.style.left = event.clientX + "px";
  certContextMenu.classList.remove("visible");
  // Re-adding the class on the next turn replays the opening animation.
  setTimeout(function () { certContextMenu.classList.add("visible"); });
  validContextMenu = 1;
}

function CloseContextMenuUnlessJustOpened() {
  if (validContextMenu === 0) {
    certContextMenu.classList.remove("visible");
  } else {
    validContextMenu = 0;
  }
}

window.addEventListener("contextmenu", function (event) {
  event.preventDefault();
  CloseContextMenuUnlessJustOpened();
});

window.addEventListener("click", CloseContextMenuUnlessJustOpened);

document.addEventListener("DOMContentLoaded", function () {
  setTimeout(function () {
    document.querySelector(".splashscreen").classList.add("display-none");
    LoadToken();
  }, SPLASH_DURATION_MS);
});
