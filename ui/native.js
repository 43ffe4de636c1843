// The functions the web process puts on the page, and the only place that calls them. Every call
// that reaches the token answers through the callback given last; the others (the locale, the
// catalogues, the version, the module's description) answer at once.

function Call(name, args) {
  const native = globalThis["JS_C_" + name];
  if (typeof native !== "function") {
    throw new ReferenceError("JS_C_" + name + " is not defined");
  }
  return native(...args);
}

// Set-up and the token list.
export function Init(...args) { return Call("Init", args); }
export function Uninit(...args) { return Call("Uninit", args); }
export function RegisterCallback(...args) { return Call("RegisterCallback", args); }
export function GetSlotList(...args) { return Call("GetSlotList", args); }
export function GetTokenInfo(...args) { return Call("GetTokenInfo", args); }
export function GetModuleInfo(...args) { return Call("GetModuleInfo", args); }
export function GetPinPolicy(...args) { return Call("GetPinPolicy", args); }
export function CountTokenObjects(...args) { return Call("CountTokenObjects", args); }
export function InitToken(...args) { return Call("InitToken", args); }
export function InitUserPin(...args) { return Call("InitUserPin", args); }

// Logging in and the PINs.
export function Login(...args) { return Call("Login", args); }
export function Logout(...args) { return Call("Logout", args); }
export function ChangePIN(...args) { return Call("ChangePIN", args); }
export function UnblockPIN(...args) { return Call("UnblockPIN", args); }

// Certificates and keys.
export function GetCertificateDetails(...args) { return Call("GetCertificateDetails", args); }
export function GetCertificateTrust(...args) { return Call("GetCertificateTrust", args); }
export function GetTokenUri(...args) { return Call("GetTokenUri", args); }
export function GetItemUri(...args) { return Call("GetItemUri", args); }
export function GetSshPublicKey(...args) { return Call("GetSshPublicKey", args); }
export function DeleteCertificate(...args) { return Call("DeleteCertificate", args); }
export function ExportCertificate(...args) { return Call("ExportCertificate", args); }
export function ExportCertificateFile(...args) { return Call("ExportCertificateFile", args); }
export function InitImportCertificate(...args) { return Call("InitImportCertificate", args); }
export function ImportCertificate(...args) { return Call("ImportCertificate", args); }
export function FinalImportCertificate(...args) { return Call("FinalImportCertificate", args); }
export function GetKeyPairChoices(...args) { return Call("GetKeyPairChoices", args); }
export function GenerateKeyPair(...args) { return Call("GenerateKeyPair", args); }
export function CreateCertificateRequest(...args) { return Call("CreateCertificateRequest", args); }

// The desktop: folders, the language, the catalogues and the version.
export function GetDirectory(...args) { return Call("GetDirectory", args); }
export function GetUserDefaultLocale(...args) { return Call("GetUserDefaultLocale", args); }
export function GetLocales(...args) { return Call("GetLocales", args); }
export function GetAppVersion(...args) { return Call("GetAppVersion", args); }

// A page error, to standard error; without the web process (a page opened by itself) the
// engine's console has it already.
export function ReportPageError(text) {
  if (typeof globalThis.JS_C_ReportPageError === "function") {
    globalThis.JS_C_ReportPageError(text);
  }
}
