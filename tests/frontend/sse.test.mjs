import test from "node:test";
import assert from "node:assert/strict";
import { makeEventBlocks } from "../../frontend/lib/sse.js";

test("drop progress blocks are read as they arrive, split anywhere", () => {
  const stream = 'data: {"pct":10,"label":"Removing from registry…"}\n\ndata: {"pct":5' + '0,"label":"Deleting files"}\r\n\r\n: comment\n\ndata: not json\n\ndata: {"pct":100,"label":"Done"}';
  // Every way of cutting the stream in two gives the same events.
  for (let cut = 0; cut <= stream.length; cut++) {
    const r = makeEventBlocks();
    const got = [...r.feed(stream.slice(0, cut)), ...r.feed(stream.slice(cut)), ...r.end()];
    assert.deepEqual(got, [
      { pct: 10, label: "Removing from registry…" },
      { pct: 50, label: "Deleting files" },
      { pct: 100, label: "Done" },
    ], "cut at " + cut);
  }
});

test("an empty stream or one of skipped blocks gives no events", () => {
  for (const text of ["", "\n\n", "event: x\n\n", "data: {broken\n\n", "data:"]) {
    const r = makeEventBlocks();
    assert.deepEqual([...r.feed(text), ...r.end()], [], JSON.stringify(text));
  }
});
