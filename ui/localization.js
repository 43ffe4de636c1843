// The page's texts in the holder's language: the catalogues come from the native side once the
// document is read; the markup names each text's key (data-i18n and the like).
import LANGUAGE_LIST from "./languages.json";
import * as native from "./native.js";
import { FillTexts, SupportedLanguage, TEXT_SELECTOR, Translate, UseCatalogues } from "./catalogue.js";
import { NotifyError } from "./page.js";
import { state } from "./state.js";

const LANGUAGES = LANGUAGE_LIST.languages;
const DEFAULT_LANGUAGE = LANGUAGES[0].identifier;

export const NO_YES = ["NO", "YES"];

export function GetSupportedLanguage(locale) {
  return SupportedLanguage(locale, LANGUAGES);
}

function GetCurrentLanguage() {
  let locale = null;
  try {
    locale = native.GetUserDefaultLocale();
  } catch (e) {
    // Without the native side the locale is unknown; the list's first language is the default.
  }
  return GetSupportedLanguage(locale);
}

// A key that the holder's catalogue lacks is a fault of the page: said once, on standard error.
const reportedKeys = new Set();
function ReportMissingKey(key, language) {
  if (!reportedKeys.has(key)) {
    reportedKeys.add(key);
    console.error("Velanto page error: no text for " + JSON.stringify(key) + " in the " + language + " catalogue");
  }
}

// Once per document: the token's answers, asked for as soon as the document is read, are
// written in its language.
export function BuildLocalization() {
  if (state.localizationBuilt) {
    return;
  }
  state.localizationBuilt = true;
  try {
    state.userLanguage = GetCurrentLanguage() || DEFAULT_LANGUAGE;
    const list = native.GetLocales();
    if (Array.isArray(list) && list.length > 0) {
      for (const text of list) {
        if (!text) {
          continue;
        }
        const catalogue = JSON.parse(text);
        state.languages[catalogue.identifier] = catalogue;
      }
    }
    UseCatalogues(state.languages, state.userLanguage, DEFAULT_LANGUAGE, ReportMissingKey);
    LocalizedHtmlBody();
  } catch (e) {
    NotifyError(e);
  }
}

export function SetText(id, key) {
  const element = document.getElementById(id);
  if (element) {
    element.textContent = Translate(key);
  }
}

// Every text of the markup from the key it names.
export function LocalizedHtmlBody() {
  // Assistive technology reads the page in the language it is shown in.
  document.documentElement.lang = state.userLanguage || DEFAULT_LANGUAGE;
  FillTexts(document.querySelectorAll(TEXT_SELECTOR), Translate);
  // The version goes where "app_version" stands, so a line without it would lose the version.
  const versionLine = Translate("ABOUT_VERSION");
  if (versionLine.includes("app_version")) {
    SetText("id_app_version", "ABOUT_VERSION");
  }
}
