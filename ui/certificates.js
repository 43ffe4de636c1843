const CERT_ACTION_BUTTONS = ["id_erase_btn", "id_export_btn", "id_view_cert_btn"];
const KEY_TYPE_RSA = 0;
const KEY_TYPE_NONE = -1;
const CERT_EXTENSION = ".cer";

// Key usage names in the order of their bits, lowest first.
const USAGE_NAMES = [
  [0x01, USAGE_ENCIPHER_ONLY], [0x02, USAGE_CRL_SIGN], [0x04, USAGE_KEY_CERT_SIGN], [0x08, USAGE_KEY_AGREEMENT],
  [0x10, USAGE_DATA_ENCIPHERMENT], [0x20, USAGE_KEY_ENCIPHERMENT], [0x40, USAGE_NON_REPUDIATION],
  [0x80, USAGE_DIGITAL_SIGNATURE],
];

// The native side gives each certificate text in English and, beside it, its raw form; the page
// writes the raw form in its own language and keeps the English text where there is none
// (a key pair without certificate shows "-").
function DateInLanguage(isoDate, fallback) {
  const parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof isoDate === "string" ? isoDate : "");
  if (parts === null) {
    return String(fallback);
  }
  const date = new Date(0);
  date.setUTCFullYear(Number(parts[1]), Number(parts[2]) - 1, Number(parts[3]));
  // British English writes the day first, as the English texts always have.
  const language = userLanguage === "en-US" || !userLanguage ? "en-GB" : userLanguage;
  try {
    return DateFormat(language).format(date);
  } catch (e) {
    return String(fallback);
  }
}

// One formatter a language: making one costs more than drawing a list item.
const dateFormats = new Map();
function DateFormat(language) {
  let format = dateFormats.get(language);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(language, { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
    dateFormats.set(language, format);
  }
  return format;
}

function UsageInLanguage(bits, fallback) {
  if (typeof bits !== "number" || String(fallback) === "-") {
    return String(fallback);
  }
  return USAGE_NAMES.filter(function ([bit]) { return (bits & bit) !== 0; })
    .map(function ([, key]) { return Translate(key); }).join(", ");
}

function KeyInLanguage(type, bits, fallback) {
  if (typeof type !== "number" || type < 0) {
    return String(fallback);
  }
  const key = type === 1 ? KEY_DESCRIPTION_RSA : type === 3 ? KEY_DESCRIPTION_ECC : KEY_DESCRIPTION_UNKNOWN;
  return Translate(key).replace("%d", String(type === 1 || type === 3 ? bits : 0));
}

// Everything here that came from the token or a file is written as text, never as markup.
function AppendLine(list, certificateId, text, warning) {
  const line = document.createElement("li");
  line.setAttribute("certificate_id", certificateId);
  line.textContent = text;
  if (warning) {
    line.classList.add("cert_warning");
  }
  list.appendChild(line);
}

function UpdateCertificateList(entry, slot, managed, list) {
  const certificateId = String(entry.CertificateID);
  const isCA = entry.IsCertCA === true;
  const item = document.createElement("li");
  item.classList.add("certificateItem");
  if (managed) {
    item.classList.add("certificateManagementItem");
  }
  item.tabIndex = 1;
  // The identifier comes from the token: it must never take over an element of the page itself.
  const holder = document.getElementById(certificateId);
  if (holder === null || holder.closest(".cert-info") !== null) {
    item.id = certificateId;
  }
  item.setAttribute("certificate_id", certificateId);

  // A picture of the style sheet: an image element of its own for each of hundreds of items
  // would make the page load the picture for each of them.
  const icon = document.createElement("span");
  icon.className = isCA ? "cert_icon cert_icon_ca" : "cert_icon";
  icon.setAttribute("aria-hidden", "true");
  item.appendChild(icon);

  const caption = document.createElement("span");
  caption.classList.add("caret");
  caption.setAttribute("certificate_id", certificateId);
  if (entry.CertificateLabel === "-") {
    caption.textContent = Translate(NO_CERTIFICATE);
    caption.classList.add("no_certificate");
  } else {
    caption.textContent = String(entry.CertificateLabel);
  }
  item.appendChild(caption);

  const nested = document.createElement("ul");
  nested.classList.add("nested");
  nested.setAttribute("certificate_id", certificateId);
  if (!isCA) {
    const type = Number(entry.PublickeyType);
    if (type === KEY_TYPE_RSA) {
      AppendLine(nested, certificateId, Translate(RSA_KEY_LABEL), false);
    } else if (type === KEY_TYPE_NONE) {
      AppendLine(nested, certificateId, Translate(NO_KEY_LABEL), true);
    } else {
      AppendLine(nested, certificateId, Translate(ECC_KEY_LABEL), false);
    }
    AppendLine(nested, certificateId, Translate(KEY_SIZE_LABEL) + entry.PublickeySize + Translate(KEY_SIZE_UNIT),
               false);
  }
  AppendLine(nested, certificateId,
             Translate(EXPIRATION_LABEL) + DateInLanguage(entry.ExpirationDateValue, entry.ExpirationDate), false);
  AppendLine(nested, certificateId, Translate(USAGE_LABEL) + UsageInLanguage(entry.KeyUsageBits, entry.KeyUsage),
             false);
  if (isCA) {
    AppendLine(nested, certificateId, Translate(CERT_CA_LABEL), false);
  }
  item.appendChild(nested);

  caption.addEventListener("click", function () {
    nested.classList.toggle("active");
    caption.classList.toggle("caret-down");
  });
  if (managed) {
    item.addEventListener("contextmenu", function (event) {
      selected_certificate_id = certificateId;
      OpenCertContextMenu(event);
    });
  }
  list.appendChild(item);
}

function SetCertActionsEnabled(enabled) {
  for (const id of CERT_ACTION_BUTTONS) {
    $(id).disabled = !enabled;
  }
}

$("id_slotList_certificate_management").addEventListener("click", function (event) {
  selected_certificate_id = event.target.getAttribute("certificate_id");
  if (selected_certificate_id !== null) {
    SetCertActionsEnabled(true);
  }
});

document.body.addEventListener("click", function (event) {
  if (!event.target.hasAttribute || !event.target.hasAttribute("certificate_id")) {
    SetCertActionsEnabled(false);
  }
});

function ShowCertificates() {
  ActivateTab("id_menu_certificates");
  ShowThisElements(["id_certificates"]);
}

function ExecuteDeleteCertificate() {
  callback_continue = function () { DeleteSelectedCertificate(targetSlot, selected_certificate_id); };
  Confirmation(Translate(CONFIRM_CERTIFICATE_DELETE));
}

function ExecuteDeleteAllCertificates() {
  // The empty identifier asks the native side for every certificate and its key pair.
  callback_continue = function () { DeleteSelectedCertificate(targetSlot, ""); };
  Confirmation(Translate(CONFIRM_CERTIFICATE_DELETE));
}

function DeleteSelectedCertificate(slot, id) {
  try {
    if (id === null || id === undefined) {
      throw Translate(CERTIFICATE_NOT_SELECTED);
    }
    StartOperation(Translate(PROGRESS_MSG_DELETING));
    JS_C_DeleteCertificate(slot, id, function (code) {
      try {
        if (code === 0) {
          NotifySuccess(Translate(CERTIFICATE_DELETE_SUCCESS));
        } else {
          throw FailureText(CERTIFICATE_DELETE_FAILED, code);
        }
      } catch (e) {
        NotifyError(e);
      }
      EndOperation();
      RefreshCardInfo();
    });
  } catch (e) {
    NotifyError(e);
  }
}

function ExecuteExportCertificate() {
  callback_continue = function () { ExportSelectedCertificate(targetSlot, selected_certificate_id); };
  Confirmation(Translate(CONFIRM_CERTIFICATE_EXPORT));
}

function ExportSelectedCertificate(slot, id) {
  try {
    if (id === null || id === undefined) {
      throw Translate(CERTIFICATE_NOT_SELECTED);
    }
    let name = exportFileName;
    if (!name || name === Translate(EXPORT_DEFAULT_INS)) {
      exportFileName = null;
      throw Translate(EXPORT_FILE_PATH_EMPTY);
    }
    if (!name.endsWith(CERT_EXTENSION)) {
      name += CERT_EXTENSION;
    }
    JS_C_GetDirectory(function (folder) {
      if (typeof folder !== "string" || folder === "") {
        return;
      }
      StartOperation(Translate(PROGRESS_MSG_EXPORTING));
      const path = folder.endsWith("/") ? folder + name : folder + "/" + name;
      JS_C_ExportCertificateFile(slot, id, path, function (code) {
        try {
          if (code === 0) {
            NotifySuccess(Translate(CERTIFICATE_EXPORT_SUCCESS));
          } else {
            throw FailureText(CERTIFICATE_EXPORT_FAILED, code);
          }
        } catch (e) {
          NotifyError(e);
        }
        exportFileName = null;
        EndOperation();
        RefreshCardInfo();
      });
    });
  } catch (e) {
    NotifyError(e);
  }
}

function SerialNumberHex(bytes) {
  if (!Array.isArray(bytes)) {
    return "";
  }
  return bytes.map(function (value) { return (Number(value) & 0xff).toString(16).padStart(2, "0"); }).join("");
}

function TextValue(value) {
  return value === undefined || value === null ? "" : String(value);
}

function FillCertificationPath(path) {
  const area = $("id_view_cert_path");
  area.replaceChildren();
  let parent = area;
  for (const entry of Array.isArray(path) ? path : []) {
    const level = document.createElement("ul");
    const line = document.createElement("li");
    line.classList.add("certificateItem", "with_image");
    line.textContent = String(entry);
    level.appendChild(line);
    parent.appendChild(level);
    parent = level;
  }
}

function ViewCertificateDetails() {
  if (selected_certificate_id === null) {
    return;
  }
  try {
    cover_background.style.display = "block";
    Show("id_view_certificate");
    const details = JS_C_GetCertificateDetails(targetSlot, selected_certificate_id) || {};
    const table = $("id_view_cert_details");
    UpdateTable(table, Translate(X509_VERSION), TextValue(details.version));
    UpdateTable(table, Translate(SERIAL_NUMBER), SerialNumberHex(details.serialNumber));
    UpdateTable(table, Translate(ISSUER), TextValue(details.issuer));
    UpdateTable(table, Translate(VALID_FROM), DateInLanguage(details.validFromValue, TextValue(details.validFrom)));
    UpdateTable(table, Translate(VALID_TO), DateInLanguage(details.validToValue, TextValue(details.validTo)));
    UpdateTable(table, Translate(SUBJECT), TextValue(details.commonName));
    UpdateTable(table, Translate(EMAIL), TextValue(details.email));
    UpdateTable(table, Translate(PUBLIC_KEY),
                KeyInLanguage(details.publicKeyType, details.publicKeyBits, TextValue(details.publicKey)));
    UpdateTable(table, Translate(USAGE), UsageInLanguage(details.usageBits, TextValue(details.certificateUsage)));
    FillCertificationPath(details.certificationPath);
  } catch (e) {
    NotifyError(e);
  }
}

function ShowCertificateDetails() {
  $("id_cert_details").classList.add("active");
  $("id_certification_path").classList.remove("active");
  Show("id_view_cert_details", "table");
  Hide("id_view_cert_path");
}

function ShowCertificationPath() {
  $("id_certification_path").classList.add("active");
  $("id_cert_details").classList.remove("active");
  Hide("id_view_cert_details");
  Show("id_view_cert_path");
}

function CloseViewCertWindow() {
  Hide("id_view_certificate");
  ReleaseCover();
}

function ShowImportCertificate() {
  cover_background.style.display = "block";
  Show("id_import_cert");
  $("id_file_pwd").disabled = false;
}

function GetCertificateFile() {
  const input = $("id_import_file_input");
  // Emptying the chooser first lets the same file be chosen again after a wrong password.
  input.value = "";
  input.click();
}

function BytesToHex(bytes) {
  const digits = "0123456789abcdef";
  const out = new Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) {
    out[i] = digits[bytes[i] >> 4] + digits[bytes[i] & 0x0f];
  }
  return out.join("");
}

$("id_import_file_input").addEventListener("change", function () {
  const file = this.files && this.files[0];
  if (!file) {
    return;
  }
  const reader = new FileReader();
  reader.onload = function () {
    const bytes = new Uint8Array(reader.result);
    InitImportCertificate(BytesToHex(bytes), bytes.length, file.name);
  };
  reader.onerror = function () {
    certificateLoaded = false;
  };
  reader.readAsArrayBuffer(file);
});

function FileExtension(name) {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.substring(dot) : name.substring(name.length - 1);
}

function InitImportCertificate(hex, length, name) {
  const extension = FileExtension(name);
  const passwordField = $("id_file_pwd");
  let code;
  try {
    if (extension === ".crt" || extension === ".cer") {
      code = JS_C_InitImportCertificate(hex, length, "", false);
    } else {
      code = JS_C_InitImportCertificate(hex, length, passwordField.value, true);
    }
  } catch (e) {
    NotifyError(e);
    return;
  }
  const nameLine = $("cert_file_name");
  nameLine.textContent = name;
  nameLine.title = name;
  nameLine.style.visibility = "visible";
  if (code === 0) {
    passwordField.disabled = true;
    passwordField.style.backgroundColor = "white";
  } else {
    passwordField.style.backgroundColor = "rgb(241, 104, 139)";
  }
  certificateLoaded = code !== P11_DATA_INVALID;
}

$("id_file_pwd").addEventListener("click", function () {
  this.style.backgroundColor = "white";
});

function SelectedKeyContainer() {
  const chosen = document.querySelector('input[name="keycontaineroption"]:checked');
  return chosen ? Number(chosen.value) : 0;
}

function ImportCertificate() {
  Hide("id_import_cert");
  const password = $("id_file_pwd").value;
  const keyContainer = SelectedKeyContainer();
  const nameLine = $("cert_file_name");
  nameLine.textContent = "";
  nameLine.style.visibility = "hidden";
  try {
    if (!certificateLoaded) {
      CloseImportCertWindow();
      throw Translate(CERTIFICATE_FILE_NOT_READ);
    }
    StartOperation(Translate(PROGRESS_MSG_IMPORTING));
    JS_C_ImportCertificate(targetSlot, password, keyContainer, function (code) {
      try {
        if (code === 0) {
          NotifySuccess(Translate(CERTIFICATE_IMPORT_SUCCESS));
        } else if (code >>> 0 === P11_KEY_TYPE_UNSUPPORTED) {
          throw FailureText(CERTIFICATE_KEY_TYPE_UNSUPPORTED, code);
        } else {
          throw FailureText(CERTIFICATE_IMPORT_FAILED, code);
        }
      } catch (e) {
        NotifyError(e);
      }
      try {
        JS_C_FinalImportCertificate();
      } catch (e) {
        NotifyError(e);
      }
      CloseImportCertWindow();
      EndOperation();
      RefreshCardInfo();
    });
  } catch (e) {
    NotifyError(e);
  }
}

// Closing the dialog (also after an import) forgets the file, so a later OK without a new file
// says the file was not read instead of importing what the native side has already released.
function CloseImportCertWindow() {
  Hide("id_import_cert");
  // The progress box may share the cover with the dialog while an import runs.
  ReleaseCover();
  const nameLine = $("cert_file_name");
  nameLine.textContent = "";
  nameLine.style.visibility = "hidden";
  const passwordField = $("id_file_pwd");
  passwordField.value = "";
  passwordField.style.backgroundColor = "white";
  certificateLoaded = false;
}
