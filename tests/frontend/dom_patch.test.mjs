import test from "node:test";
import assert from "node:assert/strict";
import { keepUnchanged, patchChildren, setText } from "../../frontend/lib/dom_patch.js";

const node = (html, extra) => ({ outerHTML: html, tolvoExtra: extra });

// A parent over an array that counts every change made to it.
function fakeParent(nodes) {
  const parent = {
    children: [...nodes],
    changes: 0,
    insertBefore(n, before) {
      parent.changes++;
      const from = parent.children.indexOf(n);
      if (from >= 0) parent.children.splice(from, 1);
      const at = before === null ? parent.children.length : parent.children.indexOf(before);
      parent.children.splice(at, 0, n);
    },
    removeChild(n) {
      parent.changes++;
      parent.children.splice(parent.children.indexOf(n), 1);
    },
  };
  return parent;
}

test("a fresh row that shows the same as one on screen keeps the one on screen", () => {
  const a = node("<tr>a</tr>", "A"), b = node("<tr>b</tr>", "B");
  const cases = [
    ["same markup and extra", [node("<tr>a</tr>", "A"), node("<tr>b</tr>", "B")], [a, b]],
    ["changed markup", [node("<tr>a</tr>", "A"), node("<tr>b2</tr>", "B")], [a, "fresh"]],
    ["same markup, other extra", [node("<tr>a</tr>", "A2"), node("<tr>b</tr>", "B")], ["fresh", b]],
    ["order swapped", [node("<tr>b</tr>", "B"), node("<tr>a</tr>", "A")], [b, a]],
    ["one row on screen matches twice", [node("<tr>a</tr>", "A"), node("<tr>a</tr>", "A")], [a, "fresh"]],
  ];
  for (const [name, fresh, want] of cases) {
    const got = keepUnchanged([a, b], fresh);
    assert.deepEqual(got.map((n, i) => (n === fresh[i] ? "fresh" : n)), want, name);
  }
});

test("patching the children touches only what moved, came or went", () => {
  const [a, b, c, d] = ["a", "b", "c", "d"].map((t) => node(t));
  const cases = [
    ["unchanged", [a, b, c], [a, b, c], 0],
    ["new first, last drops off", [a, b, c], [d, a, b], 2],
    ["one replaced", [a, b, c], [a, d, c], 2],
    ["emptied", [a, b], [], 2],
    ["filled", [], [a, b], 2],
    ["reordered", [a, b, c], [c, a, b], 1],
  ];
  for (const [name, before, after, changes] of cases) {
    const parent = fakeParent(before);
    patchChildren(parent, after);
    assert.deepEqual(parent.children, after, name);
    assert.equal(parent.changes, changes, name);
  }
});

test("text is written only when it differs", () => {
  let writes = 0;
  let text = "5% used";
  const element = { get textContent() { return text; }, set textContent(v) { writes++; text = v; } };
  setText(element, "5% used");
  assert.equal(writes, 0);
  setText(element, "6% used");
  assert.equal([writes, text].join(), "1,6% used");
});
