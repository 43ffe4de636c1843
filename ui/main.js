// The page's entry: wires the controls to their handlers and puts on `window` the few names that
// the shell, the tests and the benchmarks call from outside. Nothing else is global.
import { Translate } from "./catalogue.js";
import { CloseImportCertWindow, CloseViewCertWindow, ExecuteDeleteAllCertificates, ExecuteDeleteCertificate, ExecuteExportCertificate, GetCertificateFile, ImportCertificate, ShowCertificateDetails, ShowCertificates, ShowCertificationPath, ShowImportCertificate, UpdateCertificateList, ViewCertificateDetails, WireCertificates } from "./certificates.js";
import { CloseNewKeyPairWindow, CreateKeyPair, ShowCreateRequest, ShowNewKeyPair, WireEnrolment } from "./enrolment.js";
import { ExposeEntries } from "./entries.js";
import { FailureText, SetFailureDisplay, WireFailures } from "./failures.js";
import { SerialNumberHex } from "./format.js";
import { CopyFingerprint, WireGlance } from "./glance.js";
import { BuildLocalization, GetSupportedLanguage, LocalizedHtmlBody } from "./localization.js";
import { BEHIND_COVER, Cancel, CloseNav, ContextMenuAction, EndOperation, HelpSection, NotifyError, NotifyHidden, NotifySuccess, OpenNav, Proceed, ShowAbout, ShowThisElements, StartOperation, WirePage } from "./page.js";
import { ChangePIN, ChangeSignPIN, MakePinForms, MustChangePin, PIN_SCREENS, ShowChangePIN, ShowChangeSignPIN, ShowPinPolicy, ShowUnblockPIN, ShowUnblockSignPIN, UnblockPIN, UnblockSignPIN, WirePin } from "./pin.js";
import { CopyChosenSshKey, CopyReference, WireReferences } from "./references.js";
import { ShowSetup, WireSetup } from "./setup.js";
import { state } from "./state.js";
import { ClearTokenInfoTable, LoadToken, Login, SelectSlot, ShowToken, UnLoadToken, WireToken, truncate } from "./token.js";

// Clicks by the control's id.
const CLICKS = [
  ["id_close_nav", CloseNav],
  ["id_more_tokens", OpenNav],
  ["id_cancel_btn", Cancel],
  ["id_proceed_btn", function () { Proceed(state.callback_continue); }],
  ["id_import_file", GetCertificateFile],
  ["id_cancel_import", CloseImportCertWindow],
  ["id_proceed_import", ImportCertificate],
  ["id_cancel_keypair", CloseNewKeyPairWindow],
  ["id_proceed_keypair", CreateKeyPair],
  ["id_cert_details", ShowCertificateDetails],
  ["id_certification_path", ShowCertificationPath],
  ["id_copy_sha256", function () { CopyFingerprint(this); }],
  ["id_copy_sha1", function () { CopyFingerprint(this); }],
  ["id_copy_cert_uri", function () { CopyReference(this); }],
  ["id_copy_key_uri", function () { CopyReference(this); }],
  ["id_copy_ssh_key", function () { CopyReference(this); }],
  ["id_copy_token_uri", function () { CopyReference(this); }],
  ["id_view_cert_ok", CloseViewCertWindow],
  ["id_notify_close", NotifyHidden],
  ["id_menu_token", function () { ShowToken(false); }],
  ["id_menu_certificates", ShowCertificates],
  ["id_menu_changepin", ShowChangePIN],
  ["id_menu_changesignpin", ShowChangeSignPIN],
  ["id_menu_unblockpin", ShowUnblockPIN],
  ["id_menu_unblocksignpin", ShowUnblockSignPIN],
  ["id_menu_setup", ShowSetup],
  ["id_menu_about", ShowAbout],
  ["id_login_btn", function () { Login(false); }],
  ["id_logout_btn", function () { Login(false); }],
  ["id_biologin", function () { Login(true); }],
  ["id_changepin_btn", ChangePIN],
  ["id_changesignpin_btn", ChangeSignPIN],
  ["id_unblockpin_btn", UnblockPIN],
  ["id_unblocksignpin_btn", UnblockSignPIN],
  ["id_import_btn", ShowImportCertificate],
  ["id_erase_btn", ExecuteDeleteCertificate],
  ["id_export_btn", ExecuteExportCertificate],
  ["id_view_cert_btn", ViewCertificateDetails],
  ["id_new_keypair_btn", ShowNewKeyPair],
  ["id_create_request_btn", ShowCreateRequest],
  ["cert-context-menu-export", function () { ContextMenuAction(ExecuteExportCertificate); }],
  ["cert-context-menu-ssh", function () { ContextMenuAction(CopyChosenSshKey); }],
  ["cert-context-menu-delete", function () { ContextMenuAction(ExecuteDeleteCertificate); }],
  ["cert-context-menu-delete-all", function () { ContextMenuAction(ExecuteDeleteAllCertificates); }],
];

// The names called from outside the page: the shell asks for the help section, the tests and the
// benchmarks drive the screens and read what the page holds.
const OUTSIDE = {
  BEHIND_COVER, BuildLocalization, Cancel, ClearTokenInfoTable, CloseImportCertWindow, CloseNav, CloseNewKeyPairWindow,
  CloseViewCertWindow, EndOperation, ExecuteDeleteAllCertificates, ExecuteDeleteCertificate,
  ExecuteExportCertificate, FailureText, GetSupportedLanguage, HelpSection, LoadToken,
  LocalizedHtmlBody, Login, MustChangePin, NotifyError, NotifyHidden, NotifySuccess, OpenNav, PIN_SCREENS,
  Proceed, SelectSlot, SerialNumberHex, ShowAbout, ShowCertificateDetails, ShowCertificates,
  ShowCertificationPath, ShowChangePIN, ShowChangeSignPIN, ShowImportCertificate, ShowNewKeyPair,
  ShowPinPolicy, ShowThisElements, ShowToken, ShowUnblockPIN, ShowUnblockSignPIN,
  StartOperation, Translate, UnLoadToken, UpdateCertificateList, ViewCertificateDetails, truncate,
};
// What the tests read (and a few set) of the page's state, under the names they know.
const OUTSIDE_STATE = [
  "callback_continue", "certificateLoaded", "exportFileName", "importReading", "progress_width",
  "selected_certificate_id", "setupLimits", "slotMap", "targetSlot", "tokenMap",
];

function Main() {
  WireFailures();
  SetFailureDisplay(NotifyError);
  MakePinForms();
  Object.assign(window, OUTSIDE);
  ExposeEntries(window);
  for (const name of OUTSIDE_STATE) {
    Object.defineProperty(window, name, {
      get() { return state[name]; },
      set(value) { state[name] = value; },
    });
  }
  // The catalogues first: every other screen's texts are read from them when the page loads.
  window.addEventListener("load", BuildLocalization);
  window.addEventListener("unload", UnLoadToken);
  document.body.addEventListener("contextmenu", function (event) { event.preventDefault(); });
  for (const form of document.querySelectorAll("form")) {
    form.addEventListener("submit", function (event) { event.preventDefault(); });
  }
  for (const [id, handler] of CLICKS) {
    document.getElementById(id).addEventListener("click", handler);
  }
  for (const link of document.querySelectorAll(".change_pin_link")) {
    link.addEventListener("click", function () { MustChangePin(Number(link.dataset.pinType)); });
  }
  WirePage();
  WireToken();
  WirePin();
  WireCertificates();
  WireGlance();
  WireEnrolment();
  WireSetup();
  WireReferences();
}

Main();
