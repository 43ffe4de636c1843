// The catalogues and the language of the page, and the filling of the markup's texts: nothing
// here touches the document when it is imported, so the unit tests can use it as it is.

// The attributes that name a catalogue key, and what of the element each one fills.
const TEXT_ATTRIBUTES = [
  ["data-i18n", null],
  ["data-i18n-placeholder", "placeholder"],
  ["data-i18n-aria-label", "aria-label"],
  ["data-i18n-title", "title"],
  ["data-i18n-alt", "alt"],
];
export const TEXT_SELECTOR = TEXT_ATTRIBUTES.map(function ([name]) { return "[" + name + "]"; }).join(",");

// The catalogue a locale speaks ("fr_CH.UTF-8" reads French) among the languages of the list;
// the list's first language for one it lacks or none at all; null for what is no locale.
export function SupportedLanguage(locale, languages) {
  const fallback = languages[0].identifier;
  if (locale === null || locale === undefined) {
    return fallback;
  }
  let language;
  try {
    language = String(locale).substring(0, 2).toLowerCase();
  } catch (e) {
    return null;
  }
  const entry = languages.find(function (candidate) { return candidate.language === language; });
  return entry ? entry.identifier : fallback;
}

// The text of a key in the chosen catalogue. A key that catalogue lacks is reported (once a key,
// through `report`) and shown in the fallback catalogue's words, or as itself: never as a blank.
export function CatalogueText(catalogues, language, fallback, key, report) {
  const chosen = catalogues[language];
  const own = chosen && chosen.translations ? chosen.translations[key] : undefined;
  if (typeof own === "string" && own !== "") {
    return own;
  }
  if (chosen) {
    report(key, language);
  }
  const other = catalogues[fallback] && catalogues[fallback].translations ?
    catalogues[fallback].translations[key] : undefined;
  return typeof other === "string" && other !== "" ? other : key;
}

// Fills each element's texts from the keys its attributes name: its text for data-i18n, the
// attribute itself for the others.
export function FillTexts(elements, translate) {
  for (const element of elements) {
    for (const [name, target] of TEXT_ATTRIBUTES) {
      const key = element.getAttribute(name);
      if (key === null) {
        continue;
      }
      if (target === null) {
        element.textContent = translate(key);
      } else {
        element.setAttribute(target, translate(key));
      }
    }
  }
}

// The catalogues in use: the page's Translate reads them. Before they come (and in a test that
// gives none) a key stands for itself.
const inUse = { catalogues: {}, language: null, fallback: null, report: function () {} };

export function UseCatalogues(catalogues, language, fallback, report) {
  Object.assign(inUse, { catalogues: catalogues, language: language, fallback: fallback, report: report });
}

export function Translate(key) {
  return inUse.language === null ? key : CatalogueText(inUse.catalogues, inUse.language, inUse.fallback, key, inUse.report);
}

// "{name}" in a text replaced by the value of that name; a name without a value stays as it is.
export function Fill(text, values) {
  return text.replace(/\{(\w+)\}/g, function (whole, name) {
    return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}
