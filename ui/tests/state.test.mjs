import { test } from "node:test";
import assert from "node:assert/strict";
import { state } from "../state.js";

test("the page's state takes the names it knows and refuses a misspelt one", function () {
  state.targetSlot = 7;
  assert.equal(state.targetSlot, 7);
  state.targetSlot = null;
  assert.throws(function () { state.targetSlto = 7; }, TypeError);
  assert.equal(Object.hasOwn(state, "targetSlto"), false);
});
