import { test } from "node:test";
import assert from "node:assert/strict";
import { CountedText, DateInLanguage, ExpiryText, FingerprintGroups, IsolatedText, KeyInLanguage, SerialNumberHex,
         TextValue, UsageInLanguage, VisibleText } from "../format.js";
import { Speak, Text } from "./catalogues.mjs";

test("dates are written in the page's language; English puts the day first", function () {
  const cases = [["en-US", "3 January 2027"], ["fr-FR", "3 janvier 2027"], ["de-DE", "3. Januar 2027"],
                 ["es-ES", "3 de enero de 2027"]];
  for (const [language, expected] of cases) {
    Speak(language);
    assert.equal(DateInLanguage("2027-01-03", "fallback"), expected, language);
  }
  // What is no date keeps the native side's own text; a leap day stays a leap day.
  Speak("en-US");
  assert.equal(DateInLanguage("03/01/2027", "Jan 3 2027"), "Jan 3 2027");
  assert.equal(DateInLanguage(undefined, "-"), "-");
  assert.equal(DateInLanguage("2028-02-29", "x"), "29 February 2028");
});

test("key sizes and usages in words, the native text kept where the raw form is missing", function () {
  Speak("en-US");
  assert.equal(KeyInLanguage(1, 2048, "x"), Text("en-US", "KEY_DESCRIPTION_RSA").replace("%d", "2048"));
  assert.equal(KeyInLanguage(3, 256, "x"), Text("en-US", "KEY_DESCRIPTION_ECC").replace("%d", "256"));
  assert.equal(KeyInLanguage(7, 99, "x"), Text("en-US", "KEY_DESCRIPTION_UNKNOWN").replace("%d", "0"));
  assert.equal(KeyInLanguage(-1, 0, "RSA 1024"), "RSA 1024");
  assert.equal(UsageInLanguage(0x80 | 0x20, "x"),
               Text("en-US", "USAGE_KEY_ENCIPHERMENT") + ", " + Text("en-US", "USAGE_DIGITAL_SIGNATURE"));
  assert.equal(UsageInLanguage(0x80, "-"), "-");
  assert.equal(UsageInLanguage(undefined, "Sign"), "Sign");
});

test("serial numbers in hexadecimal, two digits a byte", function () {
  assert.equal(SerialNumberHex([0, 1, 0xab, 255, 256 + 15]), "0001abff0f");
  assert.equal(SerialNumberHex([]), "");
  assert.equal(SerialNumberHex("01"), "");
});

test("names from the token show their control characters as escapes and are isolated in sentences", function () {
  assert.equal(VisibleText("Alice\u0000Bob\u001b\u007f\u009fé"), "Alice\\x00Bob\\x1B\\x7F\\x9Fé");
  assert.equal(VisibleText(12), "12");
  assert.equal(TextValue(null), "");
  assert.equal(TextValue(undefined), "");
  assert.equal(TextValue("a\nb"), "a\\x0Ab");
  assert.equal(IsolatedText("\u202eabc"), "\u2068\u202eabc\u2069");
});

test("fingerprints break after every eighth pair and join back to themselves", function () {
  const pairs = Array.from({ length: 32 }, function (_, i) { return i.toString(16).padStart(2, "0").toUpperCase(); });
  const sha256 = pairs.join(":");
  const groups = FingerprintGroups(sha256);
  assert.equal(groups.length, 4);
  assert.equal(groups[0], "00:01:02:03:04:05:06:07:");
  assert.equal(groups.join(""), sha256);
  assert.deepEqual(FingerprintGroups(pairs.slice(0, 20).join(":")).map(function (g) { return g.split(":").length; }),
                   [9, 9, 4]);
  assert.deepEqual(FingerprintGroups("AB"), ["AB"]);
});

test("counts and days left take the plural rules of the language", function () {
  Speak("fr-FR");
  // French counts 0 and 1 as one.
  assert.equal(CountedText(0, "COUNT_CERTIFICATES_ONE", "COUNT_CERTIFICATES_OTHER"),
               Text("fr-FR", "COUNT_CERTIFICATES_ONE").replace("{count}", "0"));
  assert.equal(ExpiryText(1), Text("fr-FR", "EXPIRES_IN_DAYS_ONE").replace("%d", "1"));
  Speak("en-US");
  assert.equal(CountedText(0, "COUNT_CERTIFICATES_ONE", "COUNT_CERTIFICATES_OTHER"),
               Text("en-US", "COUNT_CERTIFICATES_OTHER").replace("{count}", "0"));
  assert.equal(ExpiryText(1), Text("en-US", "EXPIRES_IN_DAYS_ONE").replace("%d", "1"));
  assert.equal(ExpiryText(12), Text("en-US", "EXPIRES_IN_DAYS_OTHER").replace("%d", "12"));
  assert.equal(ExpiryText(0), Text("en-US", "EXPIRES_WITHIN_DAY_MARK"));
  assert.equal(ExpiryText(-3), Text("en-US", "EXPIRED_MARK"));
  // Far from its end, or not known: nothing to say.
  assert.equal(ExpiryText(31), null);
  assert.equal(ExpiryText(undefined), null);
  assert.equal(ExpiryText(Number.NaN), null);
});
