import test from "node:test";
import assert from "node:assert/strict";
import * as f from "../../frontend/lib/format.js";

const KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024, TIB = GIB * 1024;

test("sizes follow the display rules", () => {
  const cases = [
    [f.formatDiskSize, 2.5 * TIB, "2.5 TB"],
    [f.formatDiskSize, 1.25 * GIB, "1.3 GB"],
    [f.formatDiskSize, 3 * MIB, "3.0 MB"],
    [f.formatDiskSize, 512, "0.5 KB"],
    [f.formatBytes, 1023, "1023 B"],
    [f.formatBytes, 1536, "1.5 KB"],
    [f.formatBytes, 5 * GIB, "5120.0 MB"],
    [f.formatStorageCardSize, 2 * GIB, "2.0 GB"],
    [f.formatStorageCardSize, 0.5 * GIB, "512.0 MB"],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

test("relative times, uptime and short durations", () => {
  const now = 1_800_000_000;
  const rel = [
    [now - 59, "just now"],
    [now - 60, "1 min ago"],
    [now - 3599, "59 min ago"],
    [now - 7200, "2 h ago"],
    [now - 86400, "yesterday"],
    [now - 3 * 86400, "3 days ago"],
  ];
  for (const [t, want] of rel) assert.equal(f.formatRelativeTime(t, now, "en-US"), want);
  assert.equal(f.formatRelativeTime(now - 8 * 86400, now, "en-US"), new Date((now - 8 * 86400) * 1000).toLocaleDateString("en-US"));

  const up = [[0.5, "30m"], [5.25, "5.3h"], [3 * 24 + 4.5, "3d 4.5h"], [48.5, "2d"]];
  for (const [h, want] of up) assert.equal(f.formatUptime(h), want, `uptime ${h}`);

  const dur = [[45, "45s"], [192, "3m 12s"], [7500, "2h 5m"]];
  for (const [s, want] of dur) assert.equal(f.formatShortDuration(s), want);
});

test("counts group digits and the capacity estimate rounds down", () => {
  assert.equal(f.formatCount(1234567, "en-US"), "1,234,567");
  assert.equal(f.capacityText(10 * GIB, "en-US"), "You have enough space for approximately 3,413 more photos or 2 hours of HD video.");
  assert.equal(f.capacityText(600 * MIB, "en-US"), "You have enough space for approximately 200 more photos or 10 min of HD video.");
});

test("the page locale falls back to en-US for POSIX and invalid languages", () => {
  assert.equal(f.pageLocale("de-DE"), "de-DE");
  for (const bad of ["en-US-u-va-posix", "C", "", "not a locale!", undefined]) assert.equal(f.pageLocale(bad), "en-US", String(bad));
});

test("the About build line names the toolchain with a capital and a blank", () => {
  const cases = [
    ["go1.22.1", "Built with Go 1.22.1"],
    ["g++ 12.2.0", "Built with G++ 12.2.0"],
    ["clang19.1", "Built with Clang 19.1"],
    ["GCC 12", "Built with GCC 12"],
    ["12.2", "Built with 12.2"],
  ];
  for (const [text, want] of cases) assert.equal(f.buildLine(text), want, text);
});
