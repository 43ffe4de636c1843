import { test } from "node:test";
import assert from "node:assert/strict";
import { LinkSteps, PathSteps } from "../path.js";

test("the path's steps keep the native order, root first, each with its marks", function () {
  assert.deepEqual(PathSteps(["Root CA", "Issuing CA", "Alice"], [1, 1 | 4, 0]), [
    { name: "Root CA", authority: true, signatureInvalid: false },
    { name: "Issuing CA", authority: true, signatureInvalid: true },
    { name: "Alice", authority: false, signatureInvalid: false },
  ]);
  // Marks missing or not numbers mark nothing; what is no list is no path.
  assert.deepEqual(PathSteps(["A", "B"], null).map(function (s) { return [s.authority, s.signatureInvalid]; }),
                   [[false, false], [false, false]]);
  assert.deepEqual(PathSteps(["A"], ["x"])[0].authority, false);
  assert.deepEqual(PathSteps("A", [1]), []);
});

test("the trust answer's links, the certificate first, go to the steps from the last", function () {
  // The certificate, its issuer, the root on the token.
  assert.deepEqual(LinkSteps([{}, {}, {}], 3), [2, 1, 0]);
  // A root the computer's store added has no step; the others still count from the end.
  assert.deepEqual(LinkSteps([{}, {}, { fromStore: true }], 2), [1, 0, "store"]);
  // More links than steps, and what is no link, find no step.
  assert.deepEqual(LinkSteps([{}, null, {}, {}], 2), [1, null, 0, null]);
  assert.deepEqual(LinkSteps(undefined, 2), []);
});
