"""The Memories tab's album tree redraw against a floor of plain rows.

A library of 2,000 memory albums in three levels (20 top albums, 9 under each, 10 under each
of those; the sources nest the same way, so the program's own hierarchy read builds the tree)
is laid out by make_library and opened in the real program's window (WebKitWebDriver under
Xvfb). With every node expanded (2,000 rows), a click on the sort-direction button redraws the
tree; the time runs from the click until the DOM has settled (layout forced, two animation
frames later). The floor is inserting as many plain rows of the same cells into the same card
of the same page, timed the same way. The goal is a redraw of at most 2x the floor; both
times (medians of the runs) are reported, and for each its phases: the script until the click
(or the insertion) returns, the layout forced right after, and the rest until the second frame
(the totals are measured as before: the forced layout leaves the settle's own one nothing to do).

Run: xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 bench/ui_album_tree.py \
       build/dev/tolvo-desktop build/dev/tests/ui/make_library
"""

import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import harness  # noqa: E402

PHONE = "bench-album-tree"
TOP, MID, LEAF = 20, 9, 10  # 20 + 180 + 1,800 = 2,000 albums
RUNS = 7


def library():
    albums = []
    for t in range(TOP):
        top = "T%02d" % t
        albums.append({"name": top, "source": "{scratch}/src/%s" % top})
        for m in range(MID):
            mid = "%s_M%d" % (top, m)
            albums.append({"name": mid, "parent": top, "source": "{scratch}/src/%s/%s" % (top, mid)})
            for leaf in range(LEAF):
                name = "%s_L%d" % (mid, leaf)
                albums.append({"name": name, "parent": mid, "source": "{scratch}/src/%s/%s/%s" % (top, mid, name)})
    return {"phones": [{"id": PHONE, "name": "Bench phone", "lastSeen": 1700000000, "albums": albums}]}


# Resolves after the layout is forced and two animation frames have passed.
SETTLE = """
  const settle = () => new Promise((r) => { void document.body.offsetHeight; requestAnimationFrame(() => requestAnimationFrame(r)); });
"""

REDRAW = SETTLE + """
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  document.getElementById('tree-sort-dir').click();
  const t1 = performance.now();
  void document.body.offsetHeight;
  const t2 = performance.now();
  settle().then(() => {
    const t3 = performance.now();
    done([t3 - t0, document.querySelectorAll('#album-tree .tree-row[data-key]').length, [t1 - t0, t2 - t1, t3 - t2]]);
  });
"""

FLOOR = SETTLE + """
  const [n] = arguments;
  const done = arguments[arguments.length - 1];
  const card = document.getElementById('album-hierarchy-card');
  let box = document.getElementById('bench-floor');
  if (box) box.remove();
  box = document.createElement('div');
  box.id = 'bench-floor';
  box.className = 'album-tree';
  card.append(box);
  const t0 = performance.now();
  const rows = [];
  for (let i = 0; i < n; i++) {
    const row = document.createElement('div');
    row.className = 'tree-row';
    for (const t of ['Album ' + i, '—', '0', '—', '']) {
      const cell = document.createElement('span');
      cell.textContent = t;
      row.append(cell);
    }
    rows.push(row);
  }
  box.replaceChildren(...rows);
  const t1 = performance.now();
  void document.body.offsetHeight;
  const t2 = performance.now();
  settle().then(() => { const t3 = performance.now(); box.remove(); done([t3 - t0, [t1 - t0, t2 - t1, t3 - t2]]); });
"""


def expand_all(p):
    """Clicks every collapsed toggle until none is left (each click redraws the tree)."""
    while True:
        left = p.js("""
          const t = [...document.querySelectorAll('#album-tree .tree-toggle:not(.invisible)')].find(b => b.textContent === '+');
          if (t) t.click();
          return !!t;""")
        if not left:
            return


def measure(program):
    """Runs the page part on a program whose library is laid out: (rows, ready s, redraws, floors)."""
    program.start()
    try:
        program.driver.set_script_timeout(120)
        start = time.monotonic()
        program.wait_ready(600)
        ready = time.monotonic() - start
        program.js("localStorage.removeItem('tolvo_memories_tree_sort_mode_v1'); localStorage.removeItem('tolvo_memories_tree_sort_dir_v1')")
        program.click('.tab[data-tab="memories"]')
        program.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 300)
        expand_all(program)
        rows = program.js("return document.querySelectorAll('#album-tree .tree-row[data-key]').length")
        if rows != TOP * (1 + MID * (1 + LEAF)):
            raise RuntimeError("the expanded tree shows %d rows" % rows)
        redraws, floors, redraw_phases, floor_phases = [], [], [], []
        for _ in range(RUNS):
            ms, shown, phases = program.driver.execute_async_script(REDRAW)
            if shown != rows:
                raise RuntimeError("a redraw showed %d rows" % shown)
            redraws.append(ms)
            redraw_phases.append(phases)
            ms, phases = program.driver.execute_async_script(FLOOR, rows)
            floors.append(ms)
            floor_phases.append(phases)
        return rows, ready, redraws, floors, redraw_phases, floor_phases
    finally:
        program.quit()


def phases(runs):
    return " / ".join("%.1f" % statistics.median(r[i] for r in runs) for i in range(3))


def main():
    if len(sys.argv) > 1:
        harness.PROGRAM = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        harness.MAKE_LIBRARY = os.path.abspath(sys.argv[2])
    program = harness.Program()
    try:
        description = library()
        for a in description["phones"][0]["albums"]:
            os.makedirs(a["source"].replace("{scratch}", program.scratch), exist_ok=True)
        start = time.monotonic()
        program.make_library(description)
        laid_out = time.monotonic() - start
        rows, ready, redraws, floors, redraw_phases, floor_phases = measure(program)
    finally:
        shutil.rmtree(program.scratch, ignore_errors=True)
    redraw, floor = statistics.median(redraws), statistics.median(floors)
    print("albums:           %d in three levels (library laid out in %.1f s, page ready in %.1f s)" % (rows, laid_out, ready))
    print("tree redraw:      %.1f ms (median of %d; runs %s)" % (redraw, RUNS, ", ".join("%.0f" % v for v in redraws)))
    print("plain-row floor:  %.1f ms (median of %d; runs %s)" % (floor, RUNS, ", ".join("%.0f" % v for v in floors)))
    print("ratio:            %.2f (goal <= 2.0)" % (redraw / floor))
    print("phases (medians): script until the click returns / forced layout / style, paint and two frames")
    print("  tree redraw:    %s ms" % phases(redraw_phases))
    print("  plain rows:     %s ms" % phases(floor_phases))


if __name__ == "__main__":
    main()
