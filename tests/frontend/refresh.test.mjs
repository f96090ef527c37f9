import test from "node:test";
import assert from "node:assert/strict";
import { makeRefreshQueue, makeFolderReader } from "../../frontend/lib/refresh.js";

const deferred = () => {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
};

test("full refreshes: one running, one queued, fresh flags merged", async () => {
  const runs = [];
  const gates = [];
  const q = makeRefreshQueue((fresh) => {
    runs.push(fresh);
    const d = deferred();
    gates.push(d);
    return d.promise;
  });
  const a = q(false);
  const b = q(false);
  const c = q(true);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(runs, [false]);
  gates[0].resolve();
  await a;
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(runs, [false, true]);
  gates[1].resolve();
  await Promise.all([b, c]);
  assert.deepEqual(runs, [false, true]);
});

test("the album reader shares a read, merges fresh requests and drops a switched device", async () => {
  const loads = [];
  let selected = "a";
  const read = makeFolderReader((id, fresh) => {
    const d = deferred();
    loads.push({ id, fresh, d });
    return d.promise;
  }, () => selected);
  const first = read("a", false);
  const shared = read("a", false);
  const fresh1 = read("a", true);
  const fresh2 = read("a", true);
  await new Promise((r) => setImmediate(r));
  assert.equal(loads.length, 1);
  loads[0].d.resolve(["default"]);
  assert.deepEqual(await first, ["default"]);
  assert.deepEqual(await shared, ["default"]);
  await new Promise((r) => setImmediate(r));
  assert.equal(loads.length, 2);
  assert.equal(loads[1].fresh, true);
  selected = "b";
  loads[1].d.resolve(["default", "Trips"]);
  assert.equal(await fresh1, null);
  assert.equal(await fresh2, null);
  assert.equal(loads.length, 2);
});
