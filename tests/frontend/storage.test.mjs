import test from "node:test";
import assert from "node:assert/strict";
import { KEYS, makeStore, makeUpdateNote } from "../../frontend/lib/storage.js";

const memory = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
};
const throwing = { getItem() { throw new Error("denied"); }, setItem() { throw new Error("denied"); } };

test("a throwing storage reads defaults and drops writes", () => {
  const s = makeStore(throwing);
  assert.equal(s.get(KEYS.treeSortMode, "alpha"), "alpha");
  assert.equal(s.set(KEYS.devicesTour, "true"), false);
  assert.equal(s.getFlag(KEYS.devicesTour), false);
  const getterThrows = makeStore(() => { throw new Error("no storage"); });
  assert.equal(getterThrows.get(KEYS.memoriesTour, "false"), "false");
});

test("the update note stays dismissed for its version across a reload and returns for the next", () => {
  const area = memory();
  const first = makeUpdateNote(makeStore(area));
  assert.equal(first.apply(""), null);
  assert.equal(first.apply("1.8.18"), true);
  assert.equal(first.heading(), "New in Tolvo 1.8.18");
  first.dismiss();
  assert.equal(first.apply("1.8.18"), false);
  const reloaded = makeUpdateNote(makeStore(area));
  assert.equal(reloaded.apply("1.8.18"), false);
  assert.equal(reloaded.apply("1.8.19"), true);
});

test("without storage the dismissal holds until the page reloads", () => {
  const note = makeUpdateNote(makeStore(throwing));
  assert.equal(note.apply("1.8.18"), true);
  note.dismiss();
  assert.equal(note.apply("1.8.18"), false);
  assert.equal(makeUpdateNote(makeStore(throwing)).apply("1.8.18"), true);
});
