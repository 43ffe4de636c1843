// The four catalogues and the language list as the page gets them, for the unit tests.
import { readFileSync } from "node:fs";
import { UseCatalogues } from "../catalogue.js";
import { state } from "../state.js";

const here = new URL("..", import.meta.url);
export const LANGUAGES = JSON.parse(readFileSync(new URL("languages.json", here), "utf8")).languages;
export const CATALOGUES = Object.fromEntries(LANGUAGES.map(function ({ identifier }) {
  return [identifier, JSON.parse(readFileSync(new URL("locales/" + identifier + ".json", here), "utf8"))];
}));

// The page speaking `language`, as once its catalogues have come; the keys it lacked, in `missing`.
export function Speak(language, missing = []) {
  state.userLanguage = language;
  state.pluralRules = null;
  UseCatalogues(CATALOGUES, language, LANGUAGES[0].identifier, function (key) { missing.push(key); });
  return missing;
}

export function Text(language, key) {
  return CATALOGUES[language].translations[key];
}
