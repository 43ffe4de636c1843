import { test } from "node:test";
import assert from "node:assert/strict";
import { CatalogueText, Fill, FillTexts, SupportedLanguage, Translate } from "../catalogue.js";
import { CATALOGUES, LANGUAGES, Speak, Text } from "./catalogues.mjs";

test("a locale reads the catalogue of its language, else the first of the list", function () {
  const cases = [
    ["fr_FR.UTF-8", "fr-FR"], ["fr_CH", "fr-FR"], ["de", "de-DE"], ["ES_es", "es-ES"], ["en_GB", "en-US"],
    ["pt_BR", "en-US"], ["", "en-US"], [null, "en-US"], [undefined, "en-US"],
  ];
  for (const [locale, expected] of cases) {
    assert.equal(SupportedLanguage(locale, LANGUAGES), expected, String(locale));
  }
  // What cannot be written as text is no locale at all.
  assert.equal(SupportedLanguage({ toString() { throw new TypeError("no text"); } }, LANGUAGES), null);
});

test("every language of the list has a catalogue that names itself", function () {
  for (const { identifier } of LANGUAGES) {
    assert.equal(CATALOGUES[identifier].identifier, identifier);
  }
});

test("a key the chosen catalogue lacks is reported and shown in the fallback's words, never blank", function () {
  const catalogues = { "en-US": { translations: { A: "Apple", B: "Bee" } },
                       "fr-FR": { translations: { A: "Pomme", B: "" } } };
  const reported = [];
  const report = function (key, language) { reported.push(key + "@" + language); };
  assert.equal(CatalogueText(catalogues, "fr-FR", "en-US", "A", report), "Pomme");
  assert.equal(CatalogueText(catalogues, "fr-FR", "en-US", "B", report), "Bee");
  assert.equal(CatalogueText(catalogues, "fr-FR", "en-US", "MISSPELT", report), "MISSPELT");
  assert.deepEqual(reported, ["B@fr-FR", "MISSPELT@fr-FR"]);
  // Before any catalogue came there is nothing to report: a key stands for itself.
  assert.equal(CatalogueText({}, "fr-FR", "en-US", "A", report), "A");
  assert.equal(reported.length, 2);
});

test("Translate reads the catalogue in use and reports what it lacks", function () {
  const missing = Speak("de-DE");
  assert.equal(Translate("LOGIN_FAILED"), Text("de-DE", "LOGIN_FAILED"));
  assert.equal(Translate("NO_SUCH_KEY"), "NO_SUCH_KEY");
  assert.deepEqual(missing, ["NO_SUCH_KEY"]);
});

// An element as the filling sees it: attributes and a text.
function Element(attributes) {
  return {
    attributes: { ...attributes }, textContent: "old",
    getAttribute(name) { return Object.hasOwn(this.attributes, name) ? this.attributes[name] : null; },
    setAttribute(name, value) { this.attributes[name] = value; },
  };
}

test("the markup's keys fill texts, placeholders, accessible names, titles and pictures' words", function () {
  Speak("fr-FR");
  const heading = Element({ "data-i18n": "CERTIFICATES" });
  const field = Element({ "data-i18n-placeholder": "NEW_PIN", "data-i18n-aria-label": "NEW_PIN" });
  const button = Element({ "data-i18n-title": "TOOLBAR_DELETE" });
  const picture = Element({ "data-i18n-alt": "LOGIN" });
  const plain = Element({ id: "x" });
  FillTexts([heading, field, button, picture, plain], Translate);
  assert.equal(heading.textContent, Text("fr-FR", "CERTIFICATES"));
  assert.equal(field.attributes.placeholder, Text("fr-FR", "NEW_PIN"));
  assert.equal(field.attributes["aria-label"], Text("fr-FR", "NEW_PIN"));
  assert.equal(field.textContent, "old", "a field's own text is left alone");
  assert.equal(button.attributes.title, Text("fr-FR", "TOOLBAR_DELETE"));
  assert.equal(picture.attributes.alt, Text("fr-FR", "LOGIN"));
  assert.deepEqual([plain.textContent, plain.attributes], ["old", { id: "x" }]);
});

test("Fill puts values where their names stand and leaves unknown names", function () {
  assert.equal(Fill("{count} of {total}, {other}", { count: 2, total: 5 }), "2 of 5, {other}");
  assert.equal(Fill("{toString}", {}), "{toString}");
});
