import { test } from "node:test";
import assert from "node:assert/strict";
import { LengthLimits, NewPinProblem } from "../pinrules.js";
import { Speak, Text } from "./catalogues.mjs";

const DIGITS = 0x01, UPPER = 0x02, LOWER = 0x04, LETTERS = 0x20;

function Rule(key, count, unitKey) {
  return Text("en-US", key).replace("{count}", count).replace("{unit}", Text("en-US", unitKey));
}

test("a new PIN is checked against the card's policy as it is typed", function () {
  Speak("en-US");
  const digits = { minLength: 4, maxLength: 8, allowedCharSets: DIGITS, mandatoryCharSets: 0 };
  const mixed = { minLength: 6, maxLength: 12, allowedCharSets: DIGITS | LETTERS, mandatoryCharSets: DIGITS | UPPER };
  const cases = [
    [digits, "", null],
    [digits, "1234", null],
    [digits, "12345678", null],
    [digits, "123", Text("en-US", "FAILURE_PIN_TOO_SHORT").replace("{rule}", Rule("PIN_LENGTH_AT_LEAST", 4, "PIN_LENGTH_DIGITS"))],
    [digits, "123456789", Text("en-US", "FAILURE_PIN_TOO_LONG").replace("{rule}", Rule("PIN_LENGTH_AT_MOST", 8, "PIN_LENGTH_DIGITS"))],
    [digits, "12a4", Text("en-US", "FAILURE_PIN_INVALID")],
    [mixed, "Abcdef1", null],
    [mixed, "abcdef1", Text("en-US", "PIN_FORM_NEEDS_KIND")],
    [mixed, "ABCDEFG", Text("en-US", "PIN_FORM_NEEDS_KIND")],
    [mixed, "Abc de1", Text("en-US", "FAILURE_PIN_INVALID")],
    [mixed, "Abc", Text("en-US", "FAILURE_PIN_TOO_SHORT").replace("{rule}", Rule("PIN_LENGTH_AT_LEAST", 6, "PIN_LENGTH_CHARACTERS"))],
    // Every set at least once, when the card asks for one of each.
    [{ minLength: 0, maxLength: 0, allowedCharSets: DIGITS | LOWER, mandatoryCharSets: 0, oneOfEach: true }, "abc",
     Text("en-US", "PIN_FORM_NEEDS_KIND")],
    [null, "1", null],
  ];
  for (const [limits, pin, expected] of cases) {
    assert.equal(NewPinProblem(pin, limits), expected, JSON.stringify([limits, pin]));
  }
});

test("a PIN's length counts characters, not UTF-16 units", function () {
  Speak("en-US");
  const limits = { minLength: 2, maxLength: 3, allowedCharSets: 0x10 | 0x08, mandatoryCharSets: 0 };
  assert.equal(NewPinProblem("😀😀😀", limits), null);
});

test("the limits in words: digits only when the policy allows nothing else", function () {
  assert.deepEqual(LengthLimits({ minLength: "4", maxLength: 8, allowedCharSets: DIGITS, mandatoryCharSets: 0 }),
                   { minLength: 4, maxLength: 8, digitsOnly: true });
  assert.deepEqual(LengthLimits({ minLength: 4, maxLength: undefined, allowedCharSets: DIGITS, mandatoryCharSets: LOWER }),
                   { minLength: 4, maxLength: 0, digitsOnly: false });
  assert.equal(LengthLimits(null), null);
});
