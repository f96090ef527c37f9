// The Components tab: the bundled components, the search relevance, the AI-search and face
// model cards with their packs, smoke tests and switches, the face diagnostics, the global
// faces rebuild and its settings, and the model pack downloads, on three sub-tabs. The view
// builds its own DOM inside #panel-components and its two switch modals; every read happens on
// entering a sub-tab or after one of its own calls, and the rebuild and download lines follow
// the program's events ("tolvo:event"). Program text reaches the DOM only through textContent
// and attributes.

import { call, binding, openExternal } from "../platform.js";
import { setupModal } from "../modal.js";
import {
  field, ffmpegRow, aiSearchRow, relevanceValue, relevanceText, DEFAULT_RELEVANCE, indexLine,
  packStatusLine, SIGLIP2_NO_FOLDER, BUFFALO_NO_FOLDER, clipCard, mobileFaceNetStatus,
  switchAIText, switchFaceText, switchFailure, errorText, rebuildView, facesValue,
  PAGE_LIMIT_DEFAULT, MIN_COUNT_DEFAULT, SIGLIP2_FILES, BUFFALO_FILES, DOWNLOAD_UNAVAILABLE,
  downloadStartText, downloadProgressText, downloadResult, downloadFailure, configPath,
} from "../lib/components.js";
import { $, el, icon } from "./dom.js";


const mono = (text) => el("code", { class: "mono", text });
const mark = (ok) =>
  ok === null ? el("span", { class: "comp-mark", text: "—" }) : el("span", { class: "comp-mark " + (ok ? "green" : "red"), text: ok ? "✓" : "✗" });

// Awaits a bound call; {ok, value} or {ok:false, error}; a missing binding gives {missing:true}.
async function invoke(name, ...args) {
  const p = call(name, ...args);
  if (!p) return { ok: false, missing: true, error: name + " is not available" };
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, error: e };
  }
}

const SUBTABS = [["ai", "AI Search"], ["faces", "Face recognition"], ["downloads", "Downloads"]];

// frame: {state (with .selected), showToast(text), sources ({siglip2, buffalo}: {file name:
// public share address}; an empty address shows no link)}.
export function installComponentsView(frame) {
  const { state, showToast } = frame;
  const sources = frame.sources || {};
  const root = $("panel-components");
  let subtab = "ai";
  let configDir = "";
  const binPaths = [];
  const configPaths = [];
  const binText = () => el("span", {}, (() => {
    const c = mono(configPath(configDir, "bin"));
    binPaths.push(c);
    return c;
  })());
  const configText = (name) => {
    const c = mono(configPath(configDir, name));
    c.dataset.name = name;
    configPaths.push(c);
    return c;
  };

  // ---- sub-tab bar ----
  const bar = el("div", { class: "comp-subtabs", role: "tablist" });
  const pages = {};
  for (const [key, label] of SUBTABS) {
    bar.append(el("button", { class: "comp-subtab", "data-subtab": key, text: label, onclick: () => showSubtab(key) }));
    pages[key] = el("div", { class: "comp-page", id: "comp-page-" + key, hidden: "" });
  }
  root.append(bar, pages.ai, pages.faces, pages.downloads);

  // ---- AI Search: bundled components ----
  const ffCell = el("span", { id: "comp-ffmpeg-mark" });
  const ffText = el("span", { id: "comp-ffmpeg-text", class: "small" });
  const aiCell = el("span", { id: "comp-ai-mark" });
  const aiState = el("span", { id: "comp-ai-state" });
  const aiReason = el("div", { id: "comp-ai-reason", class: "small" });
  const aiModel = el("div", { id: "comp-ai-model", class: "small" });
  const binLine = el("p", { class: "small" }, "Native binaries extracted on first run to ");
  binLine.append(binText(), ".");
  pages.ai.append(el("div", { class: "comp-card", id: "comp-bundled" },
    el("h3", { text: "Bundled components" }), binLine,
    el("div", { class: "comp-row" }, ffCell, el("b", { text: "FFmpeg" }), ffText,
      el("button", { class: "icon-btn", id: "comp-ffmpeg-open", title: "Open file location", onclick: () => invoke("RevealComponent", "ffmpeg") }, icon("folder-open"))),
    el("div", { class: "comp-row" }, aiCell, el("b", { text: "AI Search" }), el("div", {}, aiState, aiReason, aiModel),
      el("button", { class: "icon-btn", id: "comp-ai-open", title: "Open model file location", onclick: () => invoke("RevealComponent", "clip") }, icon("folder-open")))));

  function showComponents(status) {
    const ff = ffmpegRow(status);
    ffCell.replaceChildren(mark(ff.ok));
    ffText.textContent = ff.text;
    const ai = aiSearchRow(status);
    aiCell.replaceChildren(mark(ai.ok));
    aiState.textContent = ai.state;
    aiState.className = ai.amber ? "amber" : "";
    aiReason.textContent = ai.reason;
    aiReason.title = ai.reason;
    aiModel.textContent = ai.model;
    aiModel.title = ai.modelTitle;
  }
  async function readComponents() {
    const r = await invoke("GetComponentStatus");
    showComponents(r.ok ? r.value || {} : null);
  }

  // ---- AI Search: relevance ----
  const slider = el("input", { type: "range", id: "comp-relevance", min: "0.10", max: "0.40", step: "0.01" });
  const sliderValue = el("span", { id: "comp-relevance-value", text: "—" });
  slider.addEventListener("input", () => (sliderValue.textContent = relevanceText(slider.value)));
  slider.addEventListener("change", () => {
    sliderValue.textContent = relevanceText(slider.value);
    invoke("SetSearchMinScore", Number(slider.value));
  });
  const resetBtn = el("button", {
    class: "small-btn", id: "comp-relevance-reset", text: "Reset",
    onclick: () => {
      slider.value = String(DEFAULT_RELEVANCE);
      sliderValue.textContent = relevanceText(DEFAULT_RELEVANCE);
      invoke("SetSearchMinScore", DEFAULT_RELEVANCE);
    },
  });
  pages.ai.append(el("div", { class: "comp-card", id: "comp-relevance-card" },
    el("h3", { text: "AI search relevance" }),
    el("div", { class: "comp-row" }, slider, sliderValue, resetBtn),
    el("p", { class: "small", text: "How strict text search is. Higher = fewer but more relevant results; lower = more results but more loosely related. Default 0.23." })));
  async function readRelevance() {
    const r = await invoke("GetSearchMinScore");
    if (!r.ok) {
      sliderValue.textContent = "—";
      return;
    }
    const v = relevanceValue(r.value);
    slider.value = String(v);
    sliderValue.textContent = relevanceText(v);
  }

  // ---- pack cards (SigLIP2 and Buffalo_L) ----
  function packCard(prefix, opts) {
    const refs = {};
    refs.badge = el("span", { class: "comp-badge", text: "Active", hidden: "" });
    refs.index = el("div", { class: "small", id: prefix + "-index" });
    refs.pick = el("button", { class: "small-btn", id: prefix + "-pick", title: "Choose model pack folder", text: "Choose folder" });
    refs.open = el("button", { class: "icon-btn", id: prefix + "-open", title: "Open folder", text: "↗", hidden: "" });
    refs.clear = el("button", { class: "icon-btn", id: prefix + "-clear", title: "Forget folder", "aria-label": "Forget folder", hidden: "" }, icon("trash-2"));
    refs.path = el("div", { class: "small mono", id: prefix + "-path", hidden: "" });
    refs.files = el("ul", { class: "comp-files", id: prefix + "-files" });
    refs.manifest = el("pre", { class: "comp-manifest", id: prefix + "-manifest" });
    refs.copy = el("button", { class: "small-btn", id: prefix + "-copy", text: "Copy to clipboard" });
    refs.status = el("div", { class: "comp-status", id: prefix + "-status" });
    refs.test = el("button", { class: "small-btn", id: prefix + "-test", text: "Test model (ONNX smoke test)", hidden: "" });
    refs.use = el("button", { class: "small-btn", id: prefix + "-use", text: "Use this model", hidden: "" });
    refs.card = el("div", { class: "comp-model", id: prefix + "-card" },
      el("div", { class: "comp-row" }, el("b", { text: opts.title }), el("span", { class: "small mono", text: opts.id }), refs.badge),
      el("div", { class: "small", text: opts.subtitle }),
      opts.index ? refs.index : null,
      el("div", { class: "comp-row" }, refs.pick, refs.open, refs.clear),
      refs.path, refs.files,
      el("details", { id: prefix + "-details" }, el("summary", { text: "Required manifest.json" }), refs.copy, refs.manifest),
      refs.status,
      el("div", { class: "comp-row" }, refs.test, refs.use));
    refs.copy.addEventListener("click", () => copyManifest(refs.manifest.textContent));
    return refs;
  }

  function showPack(refs, option, noFolder, hint) {
    const o = option || {};
    const pack = o.pack || {};
    refs.badge.hidden = !o.active;
    refs.index.textContent = indexLine(o.index);
    refs.open.hidden = !pack.dirSet;
    refs.clear.hidden = !pack.dirSet;
    refs.path.hidden = !pack.dirSet;
    refs.path.textContent = pack.dirSet && typeof pack.dir === "string" ? pack.dir : "";
    refs.files.replaceChildren();
    for (const f of Array.isArray(pack.files) ? pack.files : []) {
      refs.files.append(el("li", { "data-file": String(f.name || "") },
        el("span", { class: "comp-mark " + (f.present ? "green" : "grey"), text: f.present ? "✓" : "✗" }), " ",
        mono(String(f.name || "")), " — " + String(f.purpose || "")));
    }
    refs.manifest.textContent = typeof hint === "string" ? hint : "";
    const line = packStatusLine(o, noFolder);
    setStatus(refs.status, line.text, line.tone);
    refs.test.hidden = !pack.ready;
    refs.use.hidden = !(o.canUse && !o.active);
  }
  const setStatus = (node, text, tone) => {
    node.textContent = text;
    node.className = "comp-status " + tone;
  };

  async function copyManifest(text) {
    if (!text) {
      showToast("Manifest not loaded yet");
      return;
    }
    try {
      if (window.runtime && typeof window.runtime.ClipboardSetText === "function") await window.runtime.ClipboardSetText(text);
      else if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") await navigator.clipboard.writeText(text);
      else {
        showToast("Clipboard unavailable");
        return;
      }
      showToast("manifest.json copied to clipboard");
    } catch {
      showToast("Copy failed");
    }
  }

  // A smoke-test button: disabled and "Testing…" while the test runs, then the card is read
  // again so that its status line shows the outcome.
  function wireSmoke(button, name, reread) {
    button.addEventListener("click", async () => {
      button.disabled = true;
      button.textContent = "Testing…";
      await invoke(name);
      button.disabled = false;
      button.textContent = "Test model (ONNX smoke test)";
      await reread();
    });
  }
  // The folder buttons; a failure of any of them lands in the card's status line, in red,
  // after the card is read again.
  function wireFolder(refs, names, reread) {
    const showFailure = (r) => {
      if (!r.ok) setStatus(refs.status, errorText(r.error), "red");
    };
    refs.pick.addEventListener("click", async () => {
      const r = await invoke(names.pick);
      await reread();
      showFailure(r);
    });
    refs.open.addEventListener("click", async () => showFailure(await invoke(names.open)));
    refs.clear.addEventListener("click", async () => {
      const r = await invoke(names.clear);
      await reread();
      showFailure(r);
    });
  }

  // ---- switch modals: the AI one closes only by its buttons, the face one also on its
  // backdrop and on Escape like the page's other modals ----
  function switchModal(id, title, onSwitch, ordinary) {
    const text = el("p", { id: id + "-text" });
    let pending = null;
    const cancel = el("button", { "data-cancel": "", text: "Cancel" });
    const ok = el("button", { "data-confirm": "", class: "primary", text: "Switch" });
    const node = el("div", { id, class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
      el("div", { class: "modal-backdrop" }),
      el("div", { class: "modal-box" }, el("h3", { text: title }), text, el("div", { class: "modal-buttons" }, cancel, ok)));
    document.body.append(node);
    if (ordinary) {
      const modal = setupModal(id, (family) => family && onSwitch(family));
      return {
        open(family, message) {
          text.textContent = message;
          modal.open(family);
        },
      };
    }
    cancel.addEventListener("click", () => (node.hidden = true));
    ok.addEventListener("click", () => {
      node.hidden = true;
      const family = pending;
      pending = null;
      if (family) onSwitch(family);
    });
    return {
      open(family, message) {
        pending = family;
        text.textContent = message;
        node.hidden = false;
        cancel.focus();
      },
    };
  }

  // ---- AI Search model card ----
  const clipTitle = el("b", { id: "clip-title", text: "CLIP —" });
  const clipBadge = el("span", { class: "comp-badge", text: "Active", hidden: "" });
  const clipDesc = el("div", { class: "small", id: "clip-desc" });
  const clipStatus = el("div", { class: "comp-status grey", id: "clip-status" });
  const clipUse = el("button", { class: "small-btn", id: "clip-use", text: "Use default", hidden: "" });
  const sig = packCard("siglip2", {
    title: "SigLIP2", id: "siglip2-large-patch16-256", index: true,
    subtitle: "External model pack · download files to a folder on your PC",
  });
  const aiIntro = el("p", { class: "small" }, "Choose which embedding model powers text search. Each model keeps its own vector index beside ",
    mono("tolvo.db"), " — switching back to CLIP is instant if that index already exists.");
  pages.ai.append(el("div", { class: "comp-card", id: "comp-ai-model-card" }, el("h3", { text: "AI Search model" }), aiIntro,
    el("div", { class: "comp-model", id: "clip-card" }, el("div", { class: "comp-row" }, clipTitle, clipBadge), clipDesc, clipStatus, clipUse),
    sig.card));

  function showAIModels(s) {
    const clip = clipCard(s.clip);
    clipTitle.textContent = clip.title;
    clipBadge.hidden = !clip.active;
    clipDesc.replaceChildren();
    clipDesc.className = "small";
    if (clip.embedded) clipDesc.append("Built-in default - extracted to ", binText());
    else {
      clipDesc.className = "small amber";
      clipDesc.textContent = "Default CLIP model is not embedded in this build. Use SigLIP2 after downloading the model pack.";
    }
    clipStatus.textContent = clip.status;
    clipUse.hidden = !clip.canSwitch;
    showPack(sig, s.siglip2, SIGLIP2_NO_FOLDER, s.manifestHint);
  }
  async function readAIModels() {
    const r = await invoke("GetAISearchModelStatus");
    if (r.ok && r.value && typeof r.value === "object") showAIModels(r.value);
    else if (!r.ok && clipStatus.textContent === "") {
      clipStatus.textContent = "—";
      sig.status.textContent = "—";
    }
  }
  const aiSwitch = switchModal("modal-switch-ai", "Switch AI search model?", async (family) => {
    const r = await invoke("SwitchAISearchModel", family);
    await readAIModels();
    await readComponents();
    if (!r.ok) setStatus(sig.status, switchFailure(r.error), "red");
  });
  clipUse.addEventListener("click", () => aiSwitch.open("clip", switchAIText("clip")));
  sig.use.addEventListener("click", () => aiSwitch.open("siglip2", switchAIText("siglip2")));
  wireSmoke(sig.test, "RunSigLIP2SmokeTest", readAIModels);
  wireFolder(sig, { pick: "PickSigLIP2PackDir", open: "OpenSigLIP2PackDir", clear: "ClearSigLIP2PackDir" }, readAIModels);

  // ---- Face recognition: model card ----
  const mfnTitle = el("b", { id: "mfn-title", text: "MobileFaceNet —" });
  const mfnBadge = el("span", { class: "comp-badge", text: "Active", hidden: "" });
  const mfnStatus = el("div", { class: "comp-status grey", id: "mfn-status" });
  const mfnUse = el("button", { class: "small-btn", id: "mfn-use", text: "Use default", hidden: "" });
  const mfnSub = el("div", { class: "small" }, "Local default · built-in cascade face detector · model file in ", binText());
  const buf = packCard("buffalo", {
    title: "Buffalo_L", id: "insightface-buffalo-l-v1", index: false,
    subtitle: "External pack · SCRFD detect + ArcFace R50 · download from InsightFace releases",
  });
  const faceFile = mono("faces-" + "mobilefacenet" + ".db");
  pages.faces.append(el("div", { class: "comp-card", id: "comp-face-model-card" }, el("h3", { text: "Face recognition" }),
    el("p", { class: "small" }, "Choose which model powers Unique faces on memory albums. Each model keeps its own ", faceFile,
      " beside the album — re-run Face index after switching."),
    el("div", { class: "comp-model", id: "mfn-card" }, el("div", { class: "comp-row" }, mfnTitle, mfnBadge), mfnSub, mfnStatus, mfnUse),
    buf.card));

  function showFaceModels(s) {
    const m = s.mobileFaceNet || {};
    const id = typeof m.modelId === "string" && m.modelId ? m.modelId : "—";
    mfnTitle.textContent = "MobileFaceNet " + id;
    mfnBadge.hidden = !m.active;
    mfnStatus.textContent = mobileFaceNetStatus(s);
    mfnUse.hidden = !(!m.active && m.canUse);
    const activeId = s.buffaloL && s.buffaloL.active ? "insightface-buffalo-l-v1" : m.modelId || "mobilefacenet";
    faceFile.textContent = "faces-" + activeId + ".db";
    showPack(buf, s.buffaloL, BUFFALO_NO_FOLDER, s.manifestHint);
  }
  async function readFaceModels() {
    const r = await invoke("GetFaceModelStatus");
    if (r.ok && r.value && typeof r.value === "object") showFaceModels(r.value);
    else if (!r.ok && mfnStatus.textContent === "") {
      mfnStatus.textContent = "—";
      buf.status.textContent = "—";
    }
  }
  const faceSwitch = switchModal("modal-switch-face", "Switch face model?", async (family) => {
    const r = await invoke("SwitchFaceFamily", family);
    await readFaceModels();
    if (!r.ok) setStatus(family === "buffalo_l" ? buf.status : mfnStatus, switchFailure(r.error), "red");
  }, true);
  mfnUse.addEventListener("click", () => faceSwitch.open("mobilefacenet", switchFaceText("mobilefacenet")));
  buf.use.addEventListener("click", () => faceSwitch.open("buffalo_l", switchFaceText("buffalo_l")));
  wireSmoke(buf.test, "RunBuffaloLSmokeTest", readFaceModels);
  wireFolder(buf, { pick: "PickFacePackDir", open: "OpenFacePackDir", clear: "ClearFacePackDir" }, readFaceModels);

  // ---- Face recognition: diagnostics ----
  const input = (id, placeholder) => el("input", { type: "text", id, placeholder });
  const dbgFolder = input("dbg-folder", "Trip 2024");
  const dbgA = input("dbg-a", "IMG_0460.JPG_face_0.jpg");
  const dbgB = input("dbg-b", "IMG_0461.JPG_face_0.jpg");
  const output = el("pre", { class: "comp-output", id: "dbg-output", hidden: "" });
  const mergeBtn = el("button", { class: "small-btn", id: "dbg-merge", text: "Run merge debug" });
  const nearBtn = el("button", { class: "small-btn", id: "dbg-nearest", text: "Nearest 20 (face A)" });
  const openMerge = el("button", { class: "small-btn", id: "dbg-open-merge", text: "Open merge HTML" });
  const openNear = el("button", { class: "small-btn", id: "dbg-open-nearest", text: "Open nearest HTML" });
  const labelled = (text, control) => el("label", { class: "comp-field" }, el("span", { text }), control);
  pages.faces.append(el("details", { class: "comp-card", id: "comp-merge-debug" }, el("summary", { text: "Face merge debug" }),
    el("p", { class: "small" }, "Compare two face crops from a memory album index. Writes ", configText("face_merge_debug.html"),
      " and logs details to ", mono("tolvo.log"), "."),
    el("p", { class: "small" }, "Filename format: ", mono("all/IMG_0460.JPG_face_0.jpg"), " — you can paste ", mono("IMG_0460.JPG_face_0"),
      " (all/ prefix optional)."),
    labelled("Memory folder name", dbgFolder), labelled("Face crop A", dbgA), labelled("Face crop B", dbgB),
    el("div", { class: "comp-row" }, mergeBtn, nearBtn, openMerge, openNear)));

  const clusterFolder = input("cluster-folder", "Trip 2024");
  const clusterBtn = el("button", { class: "small-btn", id: "cluster-run", text: "Generate cluster report" });
  const clusterOpen = el("button", { class: "small-btn", id: "cluster-open", text: "Open cluster report HTML" });
  pages.faces.append(el("details", { class: "comp-card", id: "comp-cluster" }, el("summary", { text: "Unique persons cluster report" }),
    el("p", { class: "small" }, "Enter a memory album name to generate an HTML report: one row per unique person, representative crop on the left, all matching face crops on the right sorted by similarity score (highest first). Writes ",
      configText("face_cluster_report.html"), "."),
    labelled("Memory folder name", clusterFolder), el("div", { class: "comp-row" }, clusterBtn, clusterOpen)));
  pages.faces.append(output);

  // Runs a report: the button shows its busy label, the output the report's log (else the
  // report as JSON), and the report's page is opened when it names one.
  async function runReport(button, busy, idle, name, args, openName, failure) {
    button.disabled = true;
    button.textContent = busy;
    const r = await invoke(name, ...args);
    if (r.ok) {
      const report = r.value || {};
      const log = field(report, "logText");
      output.textContent = typeof log === "string" && log ? log : JSON.stringify(report, null, 2);
      output.hidden = false;
      if (field(report, "htmlPath")) await invoke(openName);
    } else {
      alert(failure + errorText(r.error));
    }
    button.disabled = false;
    button.textContent = idle;
  }
  mergeBtn.addEventListener("click", () => {
    const [f, a, b] = [dbgFolder.value.trim(), dbgA.value.trim(), dbgB.value.trim()];
    if (!state.selected || !f || !a || !b) {
      alert("Select a device on the main tab, then enter memory folder + both face crop filenames.");
      return;
    }
    runReport(mergeBtn, "Running…", "Run merge debug", "DebugFaceMerge", [state.selected, f, a, b], "OpenFaceMergeDebugHTML", "Face merge debug failed: ");
  });
  nearBtn.addEventListener("click", () => {
    const [f, a] = [dbgFolder.value.trim(), dbgA.value.trim()];
    if (!state.selected || !f || !a) {
      alert("Select a device, enter memory folder, and face crop A.");
      return;
    }
    runReport(nearBtn, "Running…", "Nearest 20 (face A)", "DebugFaceNearest", [state.selected, f, a], "OpenFaceNearestDebugHTML", "Face nearest debug failed: ");
  });
  const openReport = async (name) => {
    const r = await invoke(name);
    if (!r.ok) alert(errorText(r.error));
  };
  openMerge.addEventListener("click", () => openReport("OpenFaceMergeDebugHTML"));
  openNear.addEventListener("click", () => openReport("OpenFaceNearestDebugHTML"));
  clusterOpen.addEventListener("click", () => openReport("OpenFaceClusterReportHTML"));
  clusterBtn.addEventListener("click", () => {
    const f = clusterFolder.value.trim() || dbgFolder.value.trim();
    if (!state.selected || !f) {
      alert("Select a device on the main tab, then enter the memory album folder name.");
      return;
    }
    runReport(clusterBtn, "Generating…", "Generate cluster report", "DebugFaceClusterReport", [state.selected, f], "OpenFaceClusterReportHTML", "Cluster report failed: ");
  });

  // ---- Face recognition: global faces rebuild ----
  const rebuildBtn = el("button", { class: "small-btn", id: "rebuild-start", text: "Rebuild global faces" });
  const rebuildCancel = el("button", { class: "small-btn", id: "rebuild-cancel", text: "Cancel", hidden: "" });
  const gauge = el("span", { class: "comp-gauge", id: "rebuild-gauge", title: "Global faces rebuild" });
  const rebuildText = el("span", { id: "rebuild-line-text" });
  const rebuildLine = el("div", { class: "comp-row", id: "rebuild-line", hidden: "" }, gauge, rebuildText);
  const rebuildStatus = el("div", { class: "small", id: "rebuild-status" });
  pages.faces.append(el("details", { class: "comp-card", id: "comp-rebuild" }, el("summary", { text: "Global faces rebuild" }),
    el("p", { class: "small", text: "Clear only the global face layer and rebuild it from existing Camera Roll and memory album face indexes. Local face crops, local face DBs, vectors, photos, and videos are not changed." }),
    el("div", { class: "comp-row" }, rebuildBtn, rebuildCancel), rebuildLine, rebuildStatus));

  function showRebuild(progress) {
    const v = rebuildView(progress);
    rebuildLine.hidden = v.hidden;
    rebuildCancel.hidden = v.cancelHidden;
    rebuildBtn.disabled = v.startDisabled;
    if (v.hidden) return;
    gauge.style.setProperty("--pct", v.percent);
    rebuildText.textContent = v.line;
    rebuildStatus.textContent = v.status;
    rebuildCancel.disabled = v.cancelDisabled;
    rebuildCancel.textContent = v.cancelLabel;
  }
  async function readRebuild(override) {
    const r = await invoke("GetGlobalFacesRebuildProgress");
    if (r.ok && r.value && typeof r.value === "object") showRebuild(Object.assign({}, r.value, override || {}));
  }
  rebuildBtn.addEventListener("click", async () => {
    if (!state.selected) {
      alert("Select a device on the main tab first.");
      return;
    }
    if (!confirm("Rebuild global faces from existing album face indexes? Local face indexes and media will not be changed.")) return;
    rebuildBtn.disabled = true;
    rebuildStatus.textContent = "Starting global faces rebuild...";
    const name = binding("StartGlobalFacesRebuild") ? "StartGlobalFacesRebuild" : "RebuildGlobalFaces";
    const r = await invoke(name, state.selected);
    if (!r.ok) {
      rebuildBtn.disabled = false;
      rebuildStatus.textContent = "Rebuild failed to start.";
      alert("Global faces rebuild failed: " + errorText(r.error));
      return;
    }
    if (r.value && typeof r.value === "object") showRebuild(r.value);
  });
  rebuildCancel.addEventListener("click", async () => {
    const r = await invoke("StopGlobalFacesRebuild");
    if (!r.ok) {
      alert("Cancel failed: " + errorText(r.error));
      return;
    }
    await readRebuild({ stopRequested: true, StopRequested: true });
  });

  // ---- Face recognition: global faces settings ----
  const limitField = el("input", { type: "number", id: "faces-limit", min: "1", max: "1000" });
  const minField = el("input", { type: "number", id: "faces-min", min: "1", max: "100000" });
  const facesStatus = el("div", { class: "small", id: "faces-status" });
  pages.faces.append(el("details", { class: "comp-card", id: "comp-faces-settings" }, el("summary", { text: "Faces" }),
    el("p", { class: "small", text: "Global faces only. These settings control how the mobile Global Faces page loads people before you tap a face." }),
    labelled("Page scroll limit", limitField), labelled("Minimum face count", minField), facesStatus));
  async function readFacesSettings() {
    const [l, m] = await Promise.all([invoke("GetGlobalFacesPageLimit"), invoke("GetGlobalFacesMinCount")]);
    if (l.ok) limitField.value = String(l.value);
    if (m.ok) minField.value = String(m.value);
  }
  // A change saves the field's value and then shows the value the store kept (it limits both).
  function wireFacesField(node, fallback, setter, getter) {
    node.addEventListener("change", async () => {
      const v = facesValue(node.value, fallback);
      node.value = String(v);
      const r = await invoke(setter, v);
      if (!r.ok) {
        facesStatus.textContent = "Save failed.";
        alert(errorText(r.error));
        return;
      }
      facesStatus.textContent = "Saved.";
      const back = await invoke(getter);
      if (back.ok && back.value !== null && back.value !== undefined) node.value = String(back.value);
    });
  }
  wireFacesField(limitField, PAGE_LIMIT_DEFAULT, "SetGlobalFacesPageLimit", "GetGlobalFacesPageLimit");
  wireFacesField(minField, MIN_COUNT_DEFAULT, "SetGlobalFacesMinCount", "GetGlobalFacesMinCount");

  // ---- Downloads ----
  function downloadCard(prefix, label, files, text, method, event) {
    const links = sources[prefix] && typeof sources[prefix] === "object" ? sources[prefix] : {};
    const status = el("div", { class: "small", id: prefix + "-dl-status" });
    const buttons = [];
    const all = el("button", { class: "small-btn", id: prefix + "-dl-all", title: "Choose folder and download all " + label + " files", text: "Download all" });
    buttons.push(all);
    const list = el("ul", { class: "comp-files" });
    for (const f of files) {
      const btn = el("button", { class: "icon-btn", "data-file": f, title: "Choose folder and download " + f, "aria-label": "Download " + f }, icon("download"));
      buttons.push(btn);
      const href = typeof links[f] === "string" ? links[f] : "";
      const link = href
        ? el("a", { href, target: "_blank", rel: "noopener", text: "Google Drive source", onclick: (ev) => { ev.preventDefault(); openExternal(href); } })
        : null;
      list.append(el("li", { "data-file": f }, mono(f), " ", link, " ", btn));
      btn.addEventListener("click", () => start(f));
    }
    all.addEventListener("click", () => start(""));
    let running = false;
    async function start(file) {
      if (!binding(method)) {
        status.textContent = DOWNLOAD_UNAVAILABLE;
        alert(DOWNLOAD_UNAVAILABLE);
        return;
      }
      for (const b of buttons) b.disabled = true;
      running = true;
      status.textContent = downloadStartText(file, label);
      const r = await invoke(method, file);
      running = false;
      if (r.ok) {
        const out = downloadResult(r.value, label);
        status.textContent = out.status;
        if (out.toast) showToast(out.toast);
      } else {
        status.textContent = downloadFailure(r.error);
        alert(downloadFailure(r.error));
      }
      for (const b of buttons) b.disabled = false;
    }
    document.addEventListener("tolvo:event", (ev) => {
      if (ev.detail && ev.detail.name === event && running) status.textContent = downloadProgressText(ev.detail.payload || {});
    });
    return el("div", { class: "comp-card", id: prefix + "-dl-card" }, el("h3", { text: label }), el("p", { class: "small", text }),
      all, list, status);
  }
  pages.downloads.append(
    downloadCard("siglip2", "SigLip2", SIGLIP2_FILES,
      "Download-only model pack files. This does not connect or activate the model; choose the downloaded folder later from AI Search.",
      "DownloadSigLIP2ModelFiles", "siglip2DownloadProgress"),
    downloadCard("buffalo", "Buffalo_L", BUFFALO_FILES,
      "Download-only face model pack files. This does not connect or activate the model; choose the downloaded folder later from Face recognition.",
      "DownloadBuffaloModelFiles", "buffaloDownloadProgress"));

  // ---- entering ----
  async function readConfigDir() {
    const r = await invoke("GetConfigFileInfo");
    configDir = r.ok && r.value && typeof r.value.dir === "string" ? r.value.dir : "";
    for (const c of binPaths) c.textContent = configPath(configDir, "bin");
    for (const c of configPaths) c.textContent = configPath(configDir, c.dataset.name);
  }
  function refreshSubtab() {
    if (subtab === "ai") {
      readComponents();
      readRelevance();
      invoke("GetWarmModelsOnStartup");
      readAIModels();
    } else if (subtab === "faces") {
      readFaceModels();
    }
  }
  function showSubtab(key) {
    subtab = key;
    for (const b of bar.children) b.classList.toggle("active", b.dataset.subtab === key);
    for (const [k, page] of Object.entries(pages)) page.hidden = k !== key;
    refreshSubtab();
  }
  document.addEventListener("tolvo:tabclick", (ev) => {
    if (ev.detail === "components") showSubtab(subtab);
    if (ev.detail === "settings") readFacesSettings();
  });
  document.addEventListener("tolvo:event", (ev) => {
    const d = ev.detail || {};
    if (d.name === "globalFacesRebuildProgress" || d.name === "globalFacesRebuildComplete") showRebuild(d.payload || {});
  });

  for (const b of bar.children) b.classList.toggle("active", b.dataset.subtab === subtab);
  pages[subtab].hidden = false;
  showComponents(null);
  readConfigDir();
  readRebuild();
  readFacesSettings();
  return { showSubtab, get subtab() { return subtab; } };
}
