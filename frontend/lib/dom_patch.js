// Redraws that touch the DOM only where something changed. The devices table and the receive
// monitor are rebuilt from scratch on every status application and every received file;
// while phones upload that is several times a second, and each replaced row makes the engine
// lay out, restyle, decode its images and paint again. A freshly built row that would show
// exactly what the row on screen shows keeps the row on screen instead.
//
// Nodes need only `outerHTML`; a parent needs `children`, `insertBefore` and `removeChild`.

// The row on screen when it matches the fresh one (same markup and, when given, the same
// `extra`, a text of what the row's handlers read but its markup does not show), else the
// fresh row. Each row on screen is kept at most once.
export function keepUnchanged(onScreen, fresh, extraKey = "tolvoExtra") {
  const free = [...onScreen];
  return fresh.map((node) => {
    const at = free.findIndex((old) => old && old[extraKey] === node[extraKey] && old.outerHTML === node.outerHTML);
    if (at < 0) return node;
    const old = free[at];
    free[at] = null;
    return old;
  });
}

// Makes parent's children exactly nodes, in order: removes the children that are not among
// them, then moves or inserts only the nodes that are not already in their place.
export function patchChildren(parent, nodes) {
  const keep = new Set(nodes);
  for (const child of [...parent.children]) if (!keep.has(child)) parent.removeChild(child);
  for (let i = 0; i < nodes.length; i++) {
    const here = parent.children[i] || null;
    if (here !== nodes[i]) parent.insertBefore(nodes[i], here);
  }
}

// Sets an element's text only when it differs.
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}
