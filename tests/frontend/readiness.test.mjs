import test from "node:test";
import assert from "node:assert/strict";
import { waitForServer } from "../../frontend/lib/readiness.js";
import { fakeClock } from "./fake_clock.mjs";

const answer = (status, body) => Promise.resolve({ ok: status >= 200 && status < 300, text: async () => body });
const refused = () => Promise.reject(new TypeError("Load failed"));
const never = () => new Promise(() => {});
const STATUS = '{"status":"Not Connected"}';
const DEVICES = '{"devices":[]}';

test("ready once both routes answer whole bodies", async () => {
  const clock = fakeClock();
  let round = 0;
  const get = (path) => {
    if (path === "/status") round++;
    if (round < 3) return path === "/status" ? answer(200, '{"status":') : refused();
    return answer(200, path === "/status" ? STATUS : DEVICES);
  };
  assert.equal(await clock.runUntil(waitForServer(get, clock)), true);
  assert.equal(clock.now(), 500);
});

test("not ready while /devices is missing, given up after 120 s", async () => {
  const clock = fakeClock();
  const get = (path) => (path === "/status" ? answer(200, STATUS) : answer(404, "404 page not found\n"));
  assert.equal(await clock.runUntil(waitForServer(get, clock)), false);
  assert.equal(clock.now(), 120000);
});

test("a refused server times out", async () => {
  const clock = fakeClock();
  assert.equal(await clock.runUntil(waitForServer(refused, clock)), false);
});

test("a /status still measuring at the limit is waited for when /devices answered", async () => {
  const clock = fakeClock();
  const get = (path) => {
    if (path === "/devices") return answer(200, DEVICES);
    return clock.sleep(150000).then(() => ({ ok: true, text: async () => STATUS }));
  };
  assert.equal(await clock.runUntil(waitForServer(get, clock)), true);
  assert.equal(clock.now(), 150000);
});

test("a pending /status without a /devices answer is not waited for", async () => {
  const clock = fakeClock();
  const get = (path) => (path === "/devices" ? answer(500, "") : never());
  assert.equal(await clock.runUntil(waitForServer(get, clock)), false);
  assert.equal(clock.now(), 120000);
});
