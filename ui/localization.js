// Message keys: each constant holds its own name, which is also its key in every catalogue.
const LOGIN_FAILED = "LOGIN_FAILED";
const LOGOUT_FAILED = "LOGOUT_FAILED";
const INITIALIZE_FAILED = "INITIALIZE_FAILED";
const TOKEN_NOT_FOUND = "TOKEN_NOT_FOUND";
const CHANGE_PIN_SUCCESS = "CHANGE_PIN_SUCCESS";
const CHANGE_PIN_FAILED = "CHANGE_PIN_FAILED";
const UNBLOCK_PIN_SUCCESS = "UNBLOCK_PIN_SUCCESS";
const UNBLOCK_PIN_FAILED = "UNBLOCK_PIN_FAILED";
const OPERATION_TIMEOUT = "OPERATION_TIMEOUT";
const LEGEND_UNBLOCK_USER_PIN = "LEGEND_UNBLOCK_USER_PIN";
const LEGEND_UNBLOCK_SIGN_PIN = "LEGEND_UNBLOCK_SIGN_PIN";
const LEGEND_CHANGE_USER_PIN = "LEGEND_CHANGE_USER_PIN";
const LEGEND_CHANGE_SIGN_PIN = "LEGEND_CHANGE_SIGN_PIN";
const LEGEND_CHANGE_ADMIN_PIN = "LEGEND_CHANGE_ADMIN_PIN";
const NO_CERTIFICATE = "NO_CERTIFICATE";
const NO_KEY_LABEL = "NO_KEY_LABEL";
const NO_PUBLIC_KEY_LABEL = "NO_PUBLIC_KEY_LABEL";
const RSA_KEY_LABEL = "RSA_KEY_LABEL";
const ECC_KEY_LABEL = "ECC_KEY_LABEL";
const KEY_SIZE_LABEL = "KEY_SIZE_LABEL";
const USAGE_LABEL = "USAGE_LABEL";
const EXPIRATION_LABEL = "EXPIRATION_LABEL";
const CERT_CA_LABEL = "CERT_CA_LABEL";
const CERT_FILTER = "CERT_FILTER";
const CERT_FILTER_COUNT = "CERT_FILTER_COUNT";
const CERT_SORT = "CERT_SORT";
const CERT_SORT_NAME = "CERT_SORT_NAME";
const CERT_SORT_EXPIRY = "CERT_SORT_EXPIRY";
const CERTIFICATE_NOT_FOUND = "CERTIFICATE_NOT_FOUND";
const CERTIFICATE_FILE_NOT_READ = "CERTIFICATE_FILE_NOT_READ";
const CERTIFICATE_IMPORT_SUCCESS = "CERTIFICATE_IMPORT_SUCCESS";
const CERTIFICATE_IMPORT_FAILED = "CERTIFICATE_IMPORT_FAILED";
const CERTIFICATE_KEY_TYPE_UNSUPPORTED = "CERTIFICATE_KEY_TYPE_UNSUPPORTED";
const IMPORT_FILE_TOO_LARGE = "IMPORT_FILE_TOO_LARGE";
const IMPORT_NOT_A_CERTIFICATE = "IMPORT_NOT_A_CERTIFICATE";
const IMPORT_PASSWORD_WRONG = "IMPORT_PASSWORD_WRONG";
const IMPORT_PASSWORD_NEEDED = "IMPORT_PASSWORD_NEEDED";
const IMPORT_TOO_MUCH_WORK = "IMPORT_TOO_MUCH_WORK";
const IMPORT_READING = "IMPORT_READING";
const IMPORT_WILL_WRITE = "IMPORT_WILL_WRITE";
const IMPORT_WILL_WRITE_WITH_KEY = "IMPORT_WILL_WRITE_WITH_KEY";
const IMPORT_WITH_PATH_ONE = "IMPORT_WITH_PATH_ONE";
const IMPORT_WITH_PATH_OTHER = "IMPORT_WITH_PATH_OTHER";
const IMPORT_LEFT_OUT_ONE = "IMPORT_LEFT_OUT_ONE";
const IMPORT_LEFT_OUT_OTHER = "IMPORT_LEFT_OUT_OTHER";
const IMPORT_PRESENT_WITH_KEYS = "IMPORT_PRESENT_WITH_KEYS";
const IMPORT_PRESENT_CERTIFICATE = "IMPORT_PRESENT_CERTIFICATE";
const IMPORT_PRESENT_KEYS = "IMPORT_PRESENT_KEYS";
const IMPORT_KEEP = "IMPORT_KEEP";
const IMPORT_REPLACE = "IMPORT_REPLACE";
const IMPORT_KEPT = "IMPORT_KEPT";
const CERTIFICATE_DELETE_FAILED = "CERTIFICATE_DELETE_FAILED";
const CERTIFICATE_DELETE_SUCCESS = "CERTIFICATE_DELETE_SUCCESS";
const CERTIFICATE_NOT_SELECTED = "CERTIFICATE_NOT_SELECTED";
const CERTIFICATE_EXPORT_SUCCESS = "CERTIFICATE_EXPORT_SUCCESS";
const EXPORT_DEFAULT_NAME = "EXPORT_DEFAULT_NAME";
const CONFIRM_EXPORT_REPLACE = "CONFIRM_EXPORT_REPLACE";
const REPLACE = "REPLACE";
const CERTIFICATE_EXPORTED_TO = "CERTIFICATE_EXPORTED_TO";
const CERTIFICATE_EXPORT_FAILED = "CERTIFICATE_EXPORT_FAILED";
const PUBLIC_KEY_EXPORTED_TO = "PUBLIC_KEY_EXPORTED_TO";
const PUBLIC_KEY_EXPORT_FAILED = "PUBLIC_KEY_EXPORT_FAILED";
const PUBLIC_KEY_NOT_GIVEN = "PUBLIC_KEY_NOT_GIVEN";
const EXPORT_FILE_PATH_EMPTY = "EXPORT_FILE_PATH_EMPTY";
const EXPORT_DEFAULT_INS = "EXPORT_DEFAULT_INS";
const LOGIN = "LOGIN";
const LOGOUT = "LOGOUT";
const LOGIN_STATE_USER = "LOGIN_STATE_USER";
const LOGIN_STATE_ADMIN = "LOGIN_STATE_ADMIN";
const LOGIN_STATE_NONE = "LOGIN_STATE_NONE";
const SCREEN_SHOWN = "SCREEN_SHOWN";
const AVAILABLE = "AVAILABLE";
const TOKEN_NAME = "TOKEN_NAME";
const APPLET_VERSION = "APPLET_VERSION";
const FIRMWARE_VERSION = "FIRMWARE_VERSION";
const TOKEN_MORE = "TOKEN_MORE";
const TOKEN_MANUFACTURER = "TOKEN_MANUFACTURER";
const TOKEN_MODEL = "TOKEN_MODEL";
const TOKEN_HARDWARE_VERSION = "TOKEN_HARDWARE_VERSION";
const TOKEN_FLAG_RNG = "TOKEN_FLAG_RNG";
const TOKEN_FLAG_LOGIN_REQUIRED = "TOKEN_FLAG_LOGIN_REQUIRED";
const TOKEN_FLAG_PROTECTED_PATH = "TOKEN_FLAG_PROTECTED_PATH";
const TOKEN_FLAG_WRITE_PROTECTED = "TOKEN_FLAG_WRITE_PROTECTED";
const TOKEN_FLAG_CLOCK = "TOKEN_FLAG_CLOCK";
const SERIAL_NUM = "SERIAL_NUM";
const ROW_USER_PIN = "ROW_USER_PIN";
const ROW_USER_PIN_RETRY = "ROW_USER_PIN_RETRY";
const ROW_SIGN_PIN = "ROW_SIGN_PIN";
const ROW_SIGN_PIN_RETRY = "ROW_SIGN_PIN_RETRY";
const ROW_ADMIN_PIN = "ROW_ADMIN_PIN";
const ROW_ADMIN_PIN_RETRY = "ROW_ADMIN_PIN_RETRY";
const ROW_BIOMETRY = "ROW_BIOMETRY";
const ROW_USER_MUST_CHANGE_PIN = "ROW_USER_MUST_CHANGE_PIN";
const ROW_USER_MUST_CHANGE_SIGN_PIN = "ROW_USER_MUST_CHANGE_SIGN_PIN";
const ROW_ADMIN_MUST_CHANGE_PIN = "ROW_ADMIN_MUST_CHANGE_PIN";
const ROW_CERT_FILE_NAME = "ROW_CERT_FILE_NAME";
const PROGRESS_MSG_DELETING = "PROGRESS_MSG_DELETING";
const PROGRESS_MSG_IMPORTING = "PROGRESS_MSG_IMPORTING";
const PROGRESS_MSG_TOKENINFO = "PROGRESS_MSG_TOKENINFO";
const PROGRESS_MSG_CERTINFO = "PROGRESS_MSG_CERTINFO";
const PROGRESS_MSG_EXPORTING = "PROGRESS_MSG_EXPORTING";
const CONFIRM_CERTIFICATE_EXPORT = "CONFIRM_CERTIFICATE_EXPORT";
const CONFIRM_PUBLIC_KEY_EXPORT = "CONFIRM_PUBLIC_KEY_EXPORT";
const CONFIRM_CERTIFICATE_DELETE = "CONFIRM_CERTIFICATE_DELETE";
const NO = "NO";
const YES = "YES";
const X509_VERSION = "X509_VERSION";
const SERIAL_NUMBER = "SERIAL_NUMBER";
const ISSUER = "ISSUER";
const VALID_FROM = "VALID_FROM";
const VALID_TO = "VALID_TO";
const SUBJECT = "SUBJECT";
const EMAIL = "EMAIL";
const PUBLIC_KEY = "PUBLIC_KEY";
const USAGE = "USAGE";
const DETAILS = "DETAILS";
const CERTIFICATION_PATH = "CERTIFICATION_PATH";
const ISSUER_NOT_ON_TOKEN = "ISSUER_NOT_ON_TOKEN";
const PATH_SIGNATURE_INVALID = "PATH_SIGNATURE_INVALID";
const PATH_TRUSTED = "PATH_TRUSTED";
const PATH_ROOT_NOT_TRUSTED = "PATH_ROOT_NOT_TRUSTED";
const PATH_TRUST_SIGNATURE_BROKEN = "PATH_TRUST_SIGNATURE_BROKEN";
const PATH_STORE_ROOT = "PATH_STORE_ROOT";
const PATH_LINK_EXPIRED = "PATH_LINK_EXPIRED";
const PATH_LINK_NOT_YET_VALID = "PATH_LINK_NOT_YET_VALID";
const INFORMATION = "INFORMATION";
const CERTIFICATES = "CERTIFICATES";
const ABOUT = "ABOUT";
const SMARTCARD_INFORMATION = "SMARTCARD_INFORMATION";
const CHANGE_PIN = "CHANGE_PIN";
const CHANGE_SIGN_PIN = "CHANGE_SIGN_PIN";
const CURRENT_PIN = "CURRENT_PIN";
const NEW_PIN = "NEW_PIN";
const CONFIRM_PIN = "CONFIRM_PIN";
const CHANGE = "CHANGE";
const UNBLOCK_PIN = "UNBLOCK_PIN";
const UNBLOCK_SIGN_PIN = "UNBLOCK_SIGN_PIN";
const UNBLOCK = "UNBLOCK";
const MANAGE_CERTIFICATES = "MANAGE_CERTIFICATES";
const EXPORT_CERTIFICATE = "EXPORT_CERTIFICATE";
const DELETE_CERTIFICATE = "DELETE_CERTIFICATE";
const DELETE_ALL_CERTIFICATES = "DELETE_ALL_CERTIFICATES";
const COPYRIGHT = "COPYRIGHT";
const PIN_TRIES_NOT_REPORTED = "PIN_TRIES_NOT_REPORTED";
const PIN_FEW_TRIES_LEFT = "PIN_FEW_TRIES_LEFT";
const PIN_LAST_TRY = "PIN_LAST_TRY";
const PIN_BLOCKED = "PIN_BLOCKED";
const TOKEN_NOT_INITIALIZED = "TOKEN_NOT_INITIALIZED";
const ROW_TOKEN_STATE = "ROW_TOKEN_STATE";
const PROGRESS_MSG_PROCESSING = "PROGRESS_MSG_PROCESSING";
const CANCEL = "CANCEL";
const CONTINUE = "CONTINUE";
const CLOSE = "CLOSE";
const IMPORT = "IMPORT";
const IMPORT_FILE_PASSWORD = "IMPORT_FILE_PASSWORD";
const BROWSE = "BROWSE";
const IMPORT_STORED_AS = "IMPORT_STORED_AS";
const KEY_CONTAINER_FILE_BASED = "KEY_CONTAINER_FILE_BASED";
const KEY_CONTAINER_SIGN_DECRYPT = "KEY_CONTAINER_SIGN_DECRYPT";
const KEY_CONTAINER_SIGN = "KEY_CONTAINER_SIGN";
const SELECT_USER = "SELECT_USER";
const SELECT_ADMIN = "SELECT_ADMIN";
const CLICK_TO_CHANGE_PIN = "CLICK_TO_CHANGE_PIN";
const NO_TOKEN = "NO_TOKEN";
const ABOUT_VERSION = "ABOUT_VERSION";
const KEY_SIZE_UNIT = "KEY_SIZE_UNIT";
const IMPORT_CERTIFICATE = "IMPORT_CERTIFICATE";
const TOOLBAR_DELETE = "TOOLBAR_DELETE";
const TOOLBAR_EXPORT = "TOOLBAR_EXPORT";
const TOOLBAR_DETAILS = "TOOLBAR_DETAILS";
const BIOMETRIC_LOGIN = "BIOMETRIC_LOGIN";
const CLOSE_ALERT = "CLOSE_ALERT";
const USAGE_ENCIPHER_ONLY = "USAGE_ENCIPHER_ONLY";
const USAGE_CRL_SIGN = "USAGE_CRL_SIGN";
const USAGE_KEY_CERT_SIGN = "USAGE_KEY_CERT_SIGN";
const USAGE_KEY_AGREEMENT = "USAGE_KEY_AGREEMENT";
const USAGE_DATA_ENCIPHERMENT = "USAGE_DATA_ENCIPHERMENT";
const USAGE_KEY_ENCIPHERMENT = "USAGE_KEY_ENCIPHERMENT";
const USAGE_NON_REPUDIATION = "USAGE_NON_REPUDIATION";
const USAGE_DIGITAL_SIGNATURE = "USAGE_DIGITAL_SIGNATURE";
const KEY_DESCRIPTION_RSA = "KEY_DESCRIPTION_RSA";
const KEY_DESCRIPTION_ECC = "KEY_DESCRIPTION_ECC";
const KEY_DESCRIPTION_UNKNOWN = "KEY_DESCRIPTION_UNKNOWN";
const PIN_TYPE_LABEL = "PIN_TYPE_LABEL";
const PIN_LABEL = "PIN_LABEL";
const SHOW_TOKENS = "SHOW_TOKENS";
const CLOSE_TOKEN_LIST = "CLOSE_TOKEN_LIST";
const TOKENS = "TOKENS";
const NO_TOKEN_INSERT = "NO_TOKEN_INSERT";
const NEEDS_ADMIN_LOGIN = "NEEDS_ADMIN_LOGIN";
const NEEDS_LOGOUT_FOR_ADMIN = "NEEDS_LOGOUT_FOR_ADMIN";
const NEEDS_LOGOUT_FOR_USER = "NEEDS_LOGOUT_FOR_USER";
const PROGRESS_MSG_CHANGING_PIN = "PROGRESS_MSG_CHANGING_PIN";
const PROGRESS_MSG_UNBLOCKING_PIN = "PROGRESS_MSG_UNBLOCKING_PIN";
const PROGRESS_MSG_LOGGING_IN = "PROGRESS_MSG_LOGGING_IN";
const PROGRESS_MSG_LOGGING_OUT = "PROGRESS_MSG_LOGGING_OUT";
const CONFIRM_CERTIFICATE_DELETE_ONE = "CONFIRM_CERTIFICATE_DELETE_ONE";
const CONFIRM_CERTIFICATE_DELETE_ALL = "CONFIRM_CERTIFICATE_DELETE_ALL";
const CERTIFICATE_DELETE_ONE_SUCCESS = "CERTIFICATE_DELETE_ONE_SUCCESS";
const CONFIRM_KEY_PAIR_DELETE = "CONFIRM_KEY_PAIR_DELETE";
const CONFIRM_PRIVATE_KEY_DELETE = "CONFIRM_PRIVATE_KEY_DELETE";
const KEY_PAIR_DELETE_SUCCESS = "KEY_PAIR_DELETE_SUCCESS";
const PRIVATE_KEY_DELETE_SUCCESS = "PRIVATE_KEY_DELETE_SUCCESS";
const KEY_PAIR_DELETE_FAILED = "KEY_PAIR_DELETE_FAILED";
const PRIVATE_KEY_DELETE_FAILED = "PRIVATE_KEY_DELETE_FAILED";
const CERTIFICATE_DELETE_ALL_SUCCESS = "CERTIFICATE_DELETE_ALL_SUCCESS";
const DELETE_COUNTING = "DELETE_COUNTING";
const CONFIRM_DELETE_PARTS = "CONFIRM_DELETE_PARTS";
const DELETE_PART_CERTIFICATE = "DELETE_PART_CERTIFICATE";
const DELETE_PART_ITS_PRIVATE_KEY = "DELETE_PART_ITS_PRIVATE_KEY";
const DELETE_PART_ITS_PUBLIC_KEY = "DELETE_PART_ITS_PUBLIC_KEY";
const DELETE_PART_PRIVATE_KEY = "DELETE_PART_PRIVATE_KEY";
const DELETE_PART_PUBLIC_KEY = "DELETE_PART_PUBLIC_KEY";
const DELETE_KEY_PAIR_STAYS = "DELETE_KEY_PAIR_STAYS";
const DELETE_ALSO_KEY_PAIR = "DELETE_ALSO_KEY_PAIR";
const CONFIRM_DELETE_EVERYTHING = "CONFIRM_DELETE_EVERYTHING";
const CONFIRM_DELETE_EVERY_CERTIFICATE = "CONFIRM_DELETE_EVERY_CERTIFICATE";
const COUNT_CERTIFICATES_ONE = "COUNT_CERTIFICATES_ONE";
const COUNT_CERTIFICATES_OTHER = "COUNT_CERTIFICATES_OTHER";
const COUNT_PRIVATE_KEYS_ONE = "COUNT_PRIVATE_KEYS_ONE";
const COUNT_PRIVATE_KEYS_OTHER = "COUNT_PRIVATE_KEYS_OTHER";
const DELETE_UNDERSTAND_KEYS_ONE = "DELETE_UNDERSTAND_KEYS_ONE";
const DELETE_UNDERSTAND_KEYS_OTHER = "DELETE_UNDERSTAND_KEYS_OTHER";
const EXPORT_FILE_NAME_INVALID = "EXPORT_FILE_NAME_INVALID";
const POLICY_REASON_1 = "POLICY_REASON_1";
const POLICY_REASON_2 = "POLICY_REASON_2";
const POLICY_REASON_3 = "POLICY_REASON_3";
const POLICY_REASON_4 = "POLICY_REASON_4";
const POLICY_REASON_5 = "POLICY_REASON_5";
const POLICY_REASON_6 = "POLICY_REASON_6";
const POLICY_REASON_7 = "POLICY_REASON_7";
const POLICY_REASON_8 = "POLICY_REASON_8";
const POLICY_REASON_9 = "POLICY_REASON_9";
const POLICY_REASON_10 = "POLICY_REASON_10";
const POLICY_REASON_11 = "POLICY_REASON_11";
const POLICY_REASON_12 = "POLICY_REASON_12";
const POLICY_REASON_13 = "POLICY_REASON_13";
// What refused operations mean, and the module, PIN and token states in words.
const FAILURE_CODE = "FAILURE_CODE";
const FAILURE_OTHER = "FAILURE_OTHER";
const FAILURE_IN_PAGE = "FAILURE_IN_PAGE";
const FAILURE_HOST_MEMORY = "FAILURE_HOST_MEMORY";
const FAILURE_SLOT_ID_INVALID = "FAILURE_SLOT_ID_INVALID";
const FAILURE_GENERAL_ERROR = "FAILURE_GENERAL_ERROR";
const FAILURE_FUNCTION_FAILED = "FAILURE_FUNCTION_FAILED";
const FAILURE_ARGUMENTS_BAD = "FAILURE_ARGUMENTS_BAD";
const FAILURE_ACTION_PROHIBITED = "FAILURE_ACTION_PROHIBITED";
const FAILURE_DEVICE_ERROR = "FAILURE_DEVICE_ERROR";
const FAILURE_DEVICE_MEMORY = "FAILURE_DEVICE_MEMORY";
const FAILURE_TOKEN_REMOVED = "FAILURE_TOKEN_REMOVED";
const FAILURE_FUNCTION_NOT_SUPPORTED = "FAILURE_FUNCTION_NOT_SUPPORTED";
const FAILURE_PIN_INCORRECT = "FAILURE_PIN_INCORRECT";
const FAILURE_CURRENT_PIN_INCORRECT = "FAILURE_CURRENT_PIN_INCORRECT";
const FAILURE_TRIES_LEFT = "FAILURE_TRIES_LEFT";
const FAILURE_ONE_TRY_LEFT = "FAILURE_ONE_TRY_LEFT";
const FAILURE_FEW_TRIES_LEFT = "FAILURE_FEW_TRIES_LEFT";
const FAILURE_PIN_NOW_BLOCKED = "FAILURE_PIN_NOW_BLOCKED";
const FAILURE_PIN_INVALID = "FAILURE_PIN_INVALID";
const FAILURE_PIN_LEN_RANGE = "FAILURE_PIN_LEN_RANGE";
const FAILURE_PIN_TOO_SHORT = "FAILURE_PIN_TOO_SHORT";
const FAILURE_PIN_TOO_LONG = "FAILURE_PIN_TOO_LONG";
const PIN_LENGTH_AT_LEAST = "PIN_LENGTH_AT_LEAST";
const PIN_LENGTH_AT_MOST = "PIN_LENGTH_AT_MOST";
const PIN_LENGTH_DIGITS = "PIN_LENGTH_DIGITS";
const PIN_LENGTH_CHARACTERS = "PIN_LENGTH_CHARACTERS";
const FAILURE_PIN_EXPIRED = "FAILURE_PIN_EXPIRED";
const FAILURE_PIN_LOCKED = "FAILURE_PIN_LOCKED";
const FAILURE_PIN_TOO_WEAK = "FAILURE_PIN_TOO_WEAK";
const FAILURE_POLICY_REFUSED = "FAILURE_POLICY_REFUSED";
const FAILURE_SESSION_LOST = "FAILURE_SESSION_LOST";
const FAILURE_SESSION_COUNT = "FAILURE_SESSION_COUNT";
const FAILURE_SESSION_PARALLEL_NOT_SUPPORTED = "FAILURE_SESSION_PARALLEL_NOT_SUPPORTED";
const FAILURE_SESSION_READ_ONLY = "FAILURE_SESSION_READ_ONLY";
const FAILURE_SESSION_EXISTS = "FAILURE_SESSION_EXISTS";
const FAILURE_SESSION_READ_ONLY_EXISTS = "FAILURE_SESSION_READ_ONLY_EXISTS";
const FAILURE_SESSION_READ_WRITE_SO_EXISTS = "FAILURE_SESSION_READ_WRITE_SO_EXISTS";
const FAILURE_TOKEN_NOT_RECOGNIZED = "FAILURE_TOKEN_NOT_RECOGNIZED";
const FAILURE_TOKEN_WRITE_PROTECTED = "FAILURE_TOKEN_WRITE_PROTECTED";
const FAILURE_USER_ALREADY_LOGGED_IN = "FAILURE_USER_ALREADY_LOGGED_IN";
const FAILURE_USER_NOT_LOGGED_IN = "FAILURE_USER_NOT_LOGGED_IN";
const FAILURE_USER_PIN_NOT_INITIALIZED = "FAILURE_USER_PIN_NOT_INITIALIZED";
const FAILURE_USER_TYPE_INVALID = "FAILURE_USER_TYPE_INVALID";
const FAILURE_USER_ANOTHER_ALREADY_LOGGED_IN = "FAILURE_USER_ANOTHER_ALREADY_LOGGED_IN";
const FAILURE_USER_TOO_MANY_TYPES = "FAILURE_USER_TOO_MANY_TYPES";
const FAILURE_MODULE_NOT_STARTED = "FAILURE_MODULE_NOT_STARTED";
const FAILURE_LIBRARY_LOAD_FAILED = "FAILURE_LIBRARY_LOAD_FAILED";
const FAILURE_SLOT_MISMATCH = "FAILURE_SLOT_MISMATCH";
const FAILURE_FILE_PASSWORD = "FAILURE_FILE_PASSWORD";
const FAILURE_FILE_NOT_WRITTEN = "FAILURE_FILE_NOT_WRITTEN";
const FAILURE_FILE_EXISTS = "FAILURE_FILE_EXISTS";
const FAILURE_KEY_TYPE_UNSUPPORTED = "FAILURE_KEY_TYPE_UNSUPPORTED";
const FAILURE_IMPORT_TOO_MUCH_WORK = "FAILURE_IMPORT_TOO_MUCH_WORK";
const FAILURE_IMPORT_PRESENT = "FAILURE_IMPORT_PRESENT";
const MODULE_MISSING = "MODULE_MISSING";
const MODULE_NOT_LOADABLE = "MODULE_NOT_LOADABLE";
const MODULE_NOT_PKCS11 = "MODULE_NOT_PKCS11";
const MODULE_FUNCTION_LIST_REFUSED = "MODULE_FUNCTION_LIST_REFUSED";
const MODULE_INITIALIZE_REFUSED = "MODULE_INITIALIZE_REFUSED";
const MODULE_PATH_TOO_LONG = "MODULE_PATH_TOO_LONG";
const PIN_TRIES_WITH_STATE = "PIN_TRIES_WITH_STATE";
const PIN_BLOCKED_USER_HINT = "PIN_BLOCKED_USER_HINT";
const PIN_BLOCKED_ADMIN_HINT = "PIN_BLOCKED_ADMIN_HINT";
const PIN_LAST_TRY_HINT = "PIN_LAST_TRY_HINT";
const PIN_FORM_MISMATCH = "PIN_FORM_MISMATCH";
const PIN_FORM_NEEDS_KIND = "PIN_FORM_NEEDS_KIND";
const TOKEN_WITH_SERIAL = "TOKEN_WITH_SERIAL";
const ABOUT_MODULE = "ABOUT_MODULE";
const ABOUT_MODULE_INFO = "ABOUT_MODULE_INFO";
const ABOUT_MODULE_RULE_OPTION = "ABOUT_MODULE_RULE_OPTION";
const ABOUT_MODULE_RULE_CONFIG_MODULE = "ABOUT_MODULE_RULE_CONFIG_MODULE";
const ABOUT_MODULE_RULE_CONFIG_LIB = "ABOUT_MODULE_RULE_CONFIG_LIB";
const ABOUT_MODULE_RULE_DEFAULT = "ABOUT_MODULE_RULE_DEFAULT";
const ABOUT_MODULE_RULE_PROXY = "ABOUT_MODULE_RULE_PROXY";
// The reasons of the card's PIN policy for refusing a new PIN, by their code (1 first).
const POLICY_REASON_KEYS = [
  POLICY_REASON_1, POLICY_REASON_2, POLICY_REASON_3, POLICY_REASON_4, POLICY_REASON_5, POLICY_REASON_6,
  POLICY_REASON_7, POLICY_REASON_8, POLICY_REASON_9, POLICY_REASON_10, POLICY_REASON_11, POLICY_REASON_12,
  POLICY_REASON_13,
];
const NO_YES = [NO, YES];

// Every text the page shows goes through Translate, so the set of keys above is the whole vocabulary.
let languages = {};
let userLanguage = null;

function GetSupportedLanguage(locale) {
  try {
    if (locale === null || locale === undefined) {
      return "en-US";
    }
    const language = String(locale).substring(0, 2).toLowerCase();
    if (language === "fr") {
      return "fr-FR";
    }
    if (language === "es") {
      return "es-ES";
    }
    if (language === "de") {
      return "de-DE";
    }
    return "en-US";
  } catch (e) {
    return null;
  }
}

function GetCurrentLanguage() {
  let locale = null;
  try {
    locale = JS_C_GetUserDefaultLocale();
  } catch (e) {
    // Without the native side the locale is unknown; English is the default.
  }
  return GetSupportedLanguage(locale);
}

function Translate(key) {
  if (!userLanguage) {
    userLanguage = GetCurrentLanguage() || "en-US";
  }
  const catalogue = languages[userLanguage];
  if (catalogue && catalogue.translations && typeof catalogue.translations[key] === "string" &&
      catalogue.translations[key] !== "") {
    return catalogue.translations[key];
  }
  return key;
}

let localizationBuilt = false;

// Once per document: the token's answers, asked for as soon as the document is read, are
// written in its language.
function BuildLocalization() {
  if (localizationBuilt) {
    return;
  }
  localizationBuilt = true;
  try {
    userLanguage = GetCurrentLanguage();
    const list = JS_C_GetLocales();
    if (Array.isArray(list) && list.length > 0) {
      for (const text of list) {
        if (!text) {
          continue;
        }
        const catalogue = JSON.parse(text);
        languages[catalogue.identifier] = catalogue;
      }
    }
    LocalizedHtmlBody();
  } catch (e) {
    NotifyError(e);
  }
}

function SetText(id, key) {
  const element = document.getElementById(id);
  if (element) {
    element.textContent = Translate(key);
  }
}

// A field named only by its placeholder gets the same text as its accessible name.
function SetPlaceholder(id, key) {
  const element = document.getElementById(id);
  if (element) {
    element.placeholder = Translate(key);
    element.setAttribute("aria-label", Translate(key));
  }
}

function SetLabel(id, key) {
  const element = document.getElementById(id);
  if (element) {
    element.setAttribute("aria-label", Translate(key));
  }
}

function LocalizedHtmlBody() {
  // Assistive technology reads the page in the language it is shown in.
  document.documentElement.lang = userLanguage || "en-US";
  const tabs = [
    ["id_menu_token", INFORMATION], ["id_menu_certificates", CERTIFICATES],
    ["id_menu_changepin", CHANGE_PIN], ["id_menu_changesignpin", CHANGE_SIGN_PIN],
    ["id_menu_unblockpin", UNBLOCK_PIN], ["id_menu_unblocksignpin", UNBLOCK_SIGN_PIN],
    ["id_menu_about", ABOUT],
  ];
  const tokenRows = [
    TOKEN_NAME, APPLET_VERSION, SERIAL_NUM, ROW_USER_PIN_RETRY, ROW_SIGN_PIN_RETRY, ROW_BIOMETRY,
    ROW_USER_MUST_CHANGE_PIN, ROW_ADMIN_MUST_CHANGE_PIN, ROW_USER_MUST_CHANGE_SIGN_PIN,
    ROW_TOKEN_STATE, ROW_ADMIN_PIN_RETRY,
  ];
  const detailRows = [
    X509_VERSION, SERIAL_NUMBER, ISSUER, VALID_FROM, VALID_TO, SUBJECT, EMAIL, PUBLIC_KEY, USAGE,
  ];
  const screens = [
    ["id_changepin_legend", CHANGE_PIN], ["id_changepin_btn", CHANGE],
    ["id_changesignpin_legend", CHANGE_SIGN_PIN], ["id_changesignpin_btn", CHANGE],
    ["id_unblockpin_legend", UNBLOCK_PIN], ["id_unblockpin_btn", UNBLOCK],
    ["id_unblocksignpin_legend", UNBLOCK_SIGN_PIN], ["id_unblocksignpin_btn", UNBLOCK],
    ["id_certificates_legend", MANAGE_CERTIFICATES], ["id_h3_certificates", CERTIFICATES],
    ["id_cert_details", DETAILS], ["id_copyright", COPYRIGHT],
  ];

  for (const [id, key] of tabs) {
    SetText(id, key);
  }
  tokenRows.forEach(function (key, i) { SetText("id_token_info" + (i + 1), key); });
  detailRows.forEach(function (key, i) { SetText("id_view_cert_details" + (i + 1), key); });
  for (const [id, key] of screens) {
    SetText(id, key);
  }
  for (const id of ["id_currentChangePIN", "id_currentChangeSignPIN"]) {
    SetPlaceholder(id, CURRENT_PIN);
  }
  for (const id of ["id_newChangePIN", "id_newChangeSignPIN", "id_newUnblockPIN", "id_newUnblockSignPIN"]) {
    SetPlaceholder(id, NEW_PIN);
  }
  for (const id of ["id_confirmChangePIN", "id_confirmChangeSignPIN", "id_confirmUnblockPIN",
                    "id_confirmUnblockSignPIN"]) {
    SetPlaceholder(id, CONFIRM_PIN);
  }
  SetPlaceholder("id_cert_export_file_name", EXPORT_DEFAULT_INS);
  for (const [id, key] of [["id_pin_type", PIN_TYPE_LABEL], ["id_pin_value", PIN_LABEL],
                           ["id_more_tokens", SHOW_TOKENS], ["id_close_nav", CLOSE_TOKEN_LIST],
                           ["mySidenav", TOKENS], ["id_notify_close", CLOSE_ALERT], ["id_login_section", LOGIN],
                           ["id_import_cert", IMPORT_CERTIFICATE], ["cert-context-menu", CERTIFICATES]]) {
    SetLabel(id, key);
  }
  SetText("id_no_token", NO_TOKEN_INSERT);

  const dialogs = [
    ["id_progress_msg", PROGRESS_MSG_PROCESSING], ["id_cancel_btn", CANCEL], ["id_proceed_btn", CONTINUE],
    ["id_delete_keys_label", DELETE_ALSO_KEY_PAIR],
    ["id_import_file", BROWSE], ["id_cancel_import", CANCEL], ["id_proceed_import", IMPORT],
    ["id_certification_path", CERTIFICATION_PATH], ["id_view_cert_ok", CLOSE],
    ["sect_info_head", SMARTCARD_INFORMATION], ["id_slot", NO_TOKEN],
    ["cert-context-menu-export", EXPORT_CERTIFICATE], ["cert-context-menu-delete", DELETE_CERTIFICATE],
    ["cert-context-menu-delete-all", DELETE_ALL_CERTIFICATES],
  ];
  for (const [id, key] of dialogs) {
    SetText(id, key);
  }
  SetPlaceholder("id_file_pwd", IMPORT_FILE_PASSWORD);
  SetText("id_import_keep_text", IMPORT_KEEP);
  SetText("id_import_replace_text", IMPORT_REPLACE);
  SetSelectorText("p.import_caption", IMPORT_STORED_AS);
  // The radio buttons sit inside their labels: only the label's own text is replaced.
  for (const [id, key] of [["kcauto", KEY_CONTAINER_FILE_BASED], ["kcsigndecrypt", KEY_CONTAINER_SIGN_DECRYPT],
                           ["kcsign", KEY_CONTAINER_SIGN]]) {
    const radio = document.getElementById(id);
    if (radio && radio.parentElement) {
      radio.parentElement.replaceChildren(radio, document.createTextNode(Translate(key)));
    }
  }
  const pinType = document.getElementById("id_pin_type");
  if (pinType) {
    for (const option of pinType.options) {
      option.textContent = Translate(option.value === "0" ? SELECT_ADMIN : SELECT_USER);
    }
  }
  for (const link of document.querySelectorAll(".change_pin_link")) {
    link.textContent = Translate(CLICK_TO_CHANGE_PIN);
  }
  const toolbar = [
    ["id_import_btn", IMPORT_CERTIFICATE], ["id_erase_btn", TOOLBAR_DELETE], ["id_export_btn", TOOLBAR_EXPORT],
    ["id_view_cert_btn", TOOLBAR_DETAILS], ["id_biologin", BIOMETRIC_LOGIN],
  ];
  for (const [id, key] of toolbar) {
    const button = document.getElementById(id);
    if (button) {
      if (button.hasAttribute("title")) {
        button.title = Translate(key);
      }
      for (const picture of button.querySelectorAll("img[alt]")) {
        picture.alt = Translate(key);
      }
    }
  }
  for (const [id, key] of [["id_login_btn_img", LOGIN], ["id_logout_btn_img", LOGOUT]]) {
    const picture = document.getElementById(id);
    if (picture) {
      picture.alt = Translate(key);
    }
  }
  const closeMark = document.querySelector("#id_notify .closebtn");
  if (closeMark) {
    closeMark.title = Translate(CLOSE_ALERT);
  }
  // The version goes where "app_version" stands, so a line without it would lose the version.
  const versionLine = Translate(ABOUT_VERSION);
  if (versionLine.includes("app_version")) {
    SetText("id_app_version", ABOUT_VERSION);
  }
}

function SetSelectorText(selector, key) {
  const element = document.querySelector(selector);
  if (element) {
    element.textContent = Translate(key);
  }
}
