"use strict";

// ---------------------------------------------------------------------------
// Shell adapter: every call of the desktop shell's script interface goes
// through this section, so the rest of the page never touches `qmx` directly.
// ---------------------------------------------------------------------------
const shell = {
  invoke: (name, args) => window.qmx.invoke(name, args || {}),
  listen: (event, handler) => window.qmx.listen(event, handler),
  onDragDrop: (handler) => window.qmx.onDragDrop(handler),
  openDocuments: () =>
    window.qmx.dialog.open({
      multiple: true,
      filters: [{ name: "Office documents", extensions: ["pptx", "docx"] }],
    }),
  openFolder: () => window.qmx.dialog.open({ directory: true, multiple: false }),
  openTextFile: () =>
    window.qmx.dialog.open({ multiple: false, filters: [{ name: "Text", extensions: ["txt", "csv"] }] }),
  saveFile: (defaultPath, filter) => window.qmx.dialog.save({ defaultPath, filters: [filter] }),
  readTextFile: (path) => window.qmx.fs.readTextFile(path),
  dataFolder: () => window.qmx.invoke("path.resolve_directory", { directory: "app_data" }),
  writeTextFile: (path, text) => window.qmx.fs.writeTextFile(path, text),
  // The shell replaces alert with its native message box; the page does not wait for it.
  alert: (text) => window.alert(text),
};

// A dialog answers a list of paths, one path, or nothing when cancelled.
function pathList(answer) {
  if (Array.isArray(answer)) return answer.filter((path) => typeof path === "string" && path !== "");
  return typeof answer === "string" && answer !== "" ? [answer] : [];
}

function singlePath(answer) {
  return pathList(answer)[0] || "";
}

// ---------------------------------------------------------------------------
// Fixed lists and page state
// ---------------------------------------------------------------------------
// The status words of a job as the program stores and sends them, one table per field;
// "ready" is the page's own, for a job inspected but not yet run.
const JOB_STATUS = Object.freeze({
  ready: "ready",
  queued: "queued",
  running: "running",
  completed: "completed",
  failed: "failed",
  unchanged: "unchanged",
});
const INCREMENTAL_STATUS = Object.freeze({
  unchanged: "unchanged",
  modified: "modified",
  needsReview: "needs_review",
  regenerated: "regenerated",
});
const APPROVAL_STATUS = Object.freeze({ draft: "draft", approved: "approved", needsReview: "needs_review" });
const TARGET_LANGUAGES = [
  "Arabic", "Bulgarian", "Chinese (Simplified)", "Chinese (Traditional)", "Croatian", "Czech", "Danish",
  "Dutch", "Finnish", "French", "German", "Greek", "Hindi", "Italian", "Japanese", "Korean", "Norwegian",
  "Polish", "Portuguese", "Romanian", "Spanish", "Swedish", "Turkish",
];
const DEFAULT_LANGUAGES = ["Spanish", "French"];
const ADAPTIVE_PRESET = "Adaptive Layout Translation";
const HEALTH_CAPTIONS = ["Overall health", "Formatting", "Overflow", "Consistency", "Protected terms"];
const SCORE_KEYS = [
  "formatting_preservation_score",
  "overflow_risk_score",
  "translation_consistency_score",
  "protected_terms_score",
  "incremental_reuse_score",
  "overall_score",
];
// A job has finished once the runner has been through it. One planned "unchanged" is translated
// and written again like any other, so until then it is still to do, and the output it names may
// not exist yet.
const FINISHED_STATUSES = [JOB_STATUS.completed, JOB_STATUS.failed];
const SAVABLE_STATUSES = [JOB_STATUS.completed];

// What the stores hold before anything was saved: used when the settings could not be loaded, and
// for a field a loaded file leaves empty. The loaded settings come first wherever there are any.
const FALLBACK_SETTINGS = {
  model: "gpt-5.4-mini",
  provider: "auto",
  source_language: "Auto detect",
  output_root: "",
  theme: "dark",
  default_preset: "Corporate Professional",
  default_industry: "General business",
  custom_prompt: "",
  safe_corporate_mode: true,
  max_estimated_cost_usd: 25,
  adaptive_layout: true,
};

const state = {
  files: [],
  settings: null,
  warnings: [],
  inspection: null,
  quality: [],
  latestReport: null,
  batchRunning: false,
  cancelRequested: false,
  // Failed jobs whose row shows the whole message, by file and language.
  expandedJobs: new Set(),
  // The summary path of the review pack announced last.
  shownReviewPack: "",
};

// Progress events can come far faster than the page paints: the last list waits here and is drawn
// once per animation frame. Anything else that writes the status line or the rows draws the
// waiting list first, so what shows is what drawing every event in order would show.
// `drawn` counts the lists drawn, so a batch call can tell whether any reached the page.
const progress = { waiting: null, frame: 0, drawn: 0 };

const $ = (id) => document.getElementById(id);
// The glossary and memory views share their ids with their text areas, so both are found by tag.
const viewNamed = (name) => document.querySelector(`section.view[id="${CSS.escape(name)}"]`);
const editor = (name) => document.querySelector(`textarea[id="${name}"]`);

// Builds an element whose content is plain text (never parsed as markup).
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
function statusLabel(value) {
  const text = value === undefined || value === null ? "" : String(value);
  return text.replace(/_/g, " ").replace(/(^|\s)(\S)/g, (match, blank, letter) => blank + letter.toUpperCase());
}

function statusClass(value) {
  return `status-${value || "unknown"}`.replace(/_/g, "-").toLowerCase();
}

function approvalClass(value) {
  return `approval-${value || APPROVAL_STATUS.draft}`.replace(/_/g, "-").toLowerCase();
}

function healthClass(label) {
  return `health-${label}`.replace(/ +/g, "-").toLowerCase();
}

function fileName(path) {
  const text = String(path || "");
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

// A failure message that begins with a path names the document by its file name; any other
// message (an address, a provider's text) is shown whole.
function beginsWithPath(text) {
  return /^(\/|\\|[A-Za-z]:[\\/])/.test(text);
}

function failureText(message) {
  const text = String(message || "");
  if (!beginsWithPath(text)) return text;
  const colon = text.indexOf(": ");
  return colon < 0 ? fileName(text) : fileName(text.slice(0, colon)) + text.slice(colon);
}

function errorMessage(error) {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return JSON.stringify(error);
}

// Nearest whole number, halves up.
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

function count(value) {
  return Number(value) || 0;
}

function setBatchStatus(text, tone) {
  flushProgress();
  showBatchStatus(text, tone);
}

function showBatchStatus(text, tone) {
  const status = $("batchStatus");
  status.textContent = text;
  status.className = tone ? `status ${tone}` : "status";
}

// For the failures the page does not show: store saves, approvals, review packs, imports and
// exports of the editors, and the loads at start.
function ignoreFailure() {}

// ---------------------------------------------------------------------------
// Navigation, drag and drop, buttons
// ---------------------------------------------------------------------------
function wireNavigation() {
  const buttons = document.querySelectorAll(".nav");
  for (const button of buttons) {
    button.addEventListener("click", () => {
      for (const node of document.querySelectorAll(".nav, .view")) node.classList.remove("active");
      button.classList.add("active");
      const view = viewNamed(button.dataset.view);
      if (view) view.classList.add("active");
      // A view out of sight is out of reach as well: Tab walks the shown view only.
      for (const node of document.querySelectorAll(".view")) node.inert = !node.classList.contains("active");
      // Each view opens at its top: the main area scrolls for all of them.
      document.querySelector(".main").scrollTo(0, 0);
      markNearRows();
      drawNearWarnings();
    });
  }
}

function wireDragDrop() {
  const zone = $("dropZone");
  Promise.resolve(
    shell.onDragDrop((drag) => {
      if (!drag) return;
      if (drag.type === "over") {
        zone.classList.add("dragging");
      } else if (drag.type === "leave") {
        zone.classList.remove("dragging");
      } else if (drag.type === "drop") {
        zone.classList.remove("dragging");
        addFiles(pathList(drag.paths).filter((path) => /\.(pptx|docx)$/i.test(path)));
      }
    }),
  ).catch(ignoreFailure);
}

function wireButtons() {
  const on = (id, handler) => $(id).addEventListener("click", handler);
  on("pickFiles", pickFiles);
  on("pickOutput", pickOutput);
  on("resumeBatch", resumeBatch);
  on("inspect", inspectBatch);
  on("translate", startBatch);
  on("cancelBatch", cancelBatch);
  on("exportReport", exportReport);
  on("approveBatch", approveLatestBatch);
  on("exportReviewPack", exportReviewPack);
  on("saveGlossary", () => shell.invoke("save_glossary", { text: editor("glossary").value }).catch(ignoreFailure));
  on("saveMemory", () => shell.invoke("save_memory", { text: editor("memory").value }).catch(ignoreFailure));
  on("importGlossary", () => importTextInto("glossary"));
  on("importMemory", () => importTextInto("memory"));
  on("exportGlossary", () => exportTextFrom("glossary", "quillmarch-glossary.txt"));
  on("exportMemory", () => exportTextFrom("memory", "quillmarch-memory.txt"));
  on("testConnection", testConnection);
  on("saveSettings", saveSettings);
  $("jobTable").addEventListener("click", downloadOutputFromTable);
  $("jobTable").addEventListener("focusin", focusRowControl);
  // The wide window scrolls the main area, the narrow one the whole page.
  document.querySelector(".main").addEventListener("scroll", markNearRows, { passive: true });
  window.addEventListener("scroll", markNearRows, { passive: true });
  window.addEventListener("resize", markNearRows);
  $("warningList").addEventListener("scroll", drawNearWarnings, { passive: true });
  window.addEventListener("resize", drawNearWarnings);
  narrowWindow.addEventListener("change", () => drawnRows.forEach(showRow));
  $("jobTable").addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === " ") && toggleFailureMessage(event.target)) event.preventDefault();
  });
}

// The languages ticked at start come first: the list scrolls, and a ticked box out of sight
// looks like no choice at all.
function renderLanguages(checked = DEFAULT_LANGUAGES) {
  const list = $("languageList");
  list.replaceChildren();
  const ticked = TARGET_LANGUAGES.filter((language) => checked.includes(language));
  const others = TARGET_LANGUAGES.filter((language) => !checked.includes(language));
  for (const language of [...ticked, ...others]) {
    const label = el("label", "check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = language;
    box.checked = checked.includes(language);
    label.append(box, ` ${language}`);
    list.append(label);
  }
}

// In the order of the full language list, whatever order the boxes are shown in.
function selectedLanguages() {
  const checked = Array.from($("languageList").querySelectorAll("input[type=checkbox]:checked"), (box) => box.value);
  return TARGET_LANGUAGES.filter((language) => checked.includes(language));
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
function applyTheme(theme) {
  document.body.classList.toggle("light", theme === "light");
}

function applySettings() {
  const settings = state.settings || FALLBACK_SETTINGS;
  $("model").value = settings.model ?? "";
  $("defaultModel").value = settings.model ?? "";
  $("provider").value = settings.provider || FALLBACK_SETTINGS.provider;
  $("sourceLanguage").value = settings.source_language || FALLBACK_SETTINGS.source_language;
  $("preset").value = settings.default_preset ?? "";
  $("industry").value = settings.default_industry || FALLBACK_SETTINGS.default_industry;
  $("customPrompt").value = settings.custom_prompt || "";
  $("outputRoot").value = settings.output_root || "";
  $("theme").value = settings.theme || FALLBACK_SETTINGS.theme;
  $("safeMode").checked = settings.safe_corporate_mode !== false;
  $("adaptiveLayout").checked = settings.adaptive_layout !== false;
  $("maxCost").value = String(Number(settings.max_estimated_cost_usd) || FALLBACK_SETTINGS.max_estimated_cost_usd);
  applyTheme(settings.theme);
  showSafeMode(settings);
}

// The sidebar card states the saved setting, never the opposite of it.
function showSafeMode(settings) {
  $("safeModeState").textContent = settings.safe_corporate_mode === false ? "Disabled" : "Enabled";
}

// The loaded settings object, or the stores' defaults when the load failed.
function currentSettings() {
  if (!state.settings) state.settings = { ...FALLBACK_SETTINGS };
  return state.settings;
}

// The cost limit as typed: empty takes the default, anything else must be a number of 0 or more.
function maxCostValue() {
  const field = $("maxCost");
  if (field.value === "" && !(field.validity && field.validity.badInput)) {
    return FALLBACK_SETTINGS.max_estimated_cost_usd;
  }
  const value = Number(field.value);
  return field.value !== "" && Number.isFinite(value) && value >= 0 ? value : null;
}

function saveSettings() {
  const maxCost = maxCostValue();
  if (maxCost === null) {
    shell.alert("Max estimated cost must be a number of 0 or more.");
    return Promise.resolve();
  }
  const settings = currentSettings();
  settings.model = $("defaultModel").value;
  settings.provider = $("provider").value;
  settings.source_language = $("sourceLanguage").value;
  settings.output_root = $("outputRoot").value;
  settings.theme = $("theme").value;
  settings.default_preset = $("preset").value;
  settings.default_industry = $("industry").value;
  settings.custom_prompt = $("customPrompt").value;
  settings.safe_corporate_mode = $("safeMode").checked;
  settings.adaptive_layout = $("adaptiveLayout").checked;
  settings.max_estimated_cost_usd = maxCost;
  applyTheme(settings.theme);
  return shell
    .invoke("save_settings", { settings })
    .then(() => showSafeMode(settings))
    .catch(ignoreFailure);
}

async function pickOutput() {
  const folder = singlePath(await shell.openFolder().catch(ignoreFailure));
  if (!folder) return;
  currentSettings().output_root = folder;
  $("outputRoot").value = folder;
  keepForm();
  await saveSettings();
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
async function pickFiles() {
  const answer = await shell.openDocuments().catch(ignoreFailure);
  addFiles(pathList(answer));
}

function addFiles(paths) {
  for (const path of paths) {
    if (!state.files.includes(path)) state.files.push(path);
  }
  renderQueue();
}

function removeFile(path) {
  state.files = state.files.filter((queued) => queued !== path);
  renderQueue();
}

// Each queued name carries a small remove button; its mark is drawn by the style sheet, so the
// line's text stays the list of names.
function renderQueue() {
  const names = el("span", "queued-files");
  state.files.forEach((path, index) => {
    if (index > 0) names.append(", ");
    const entry = el("span", "queued-file", fileName(path));
    entry.title = path;
    const remove = el("button", "remove-file");
    remove.type = "button";
    remove.title = `Remove ${fileName(path)}`;
    remove.setAttribute("aria-label", remove.title);
    remove.addEventListener("click", () => removeFile(path));
    entry.append(remove);
    names.append(entry);
  });
  $("dropZone").replaceChildren(el("strong", "", `${state.files.length} files queued`), names);
  updateMetrics();
  keepForm();
}

// ---------------------------------------------------------------------------
// Glossary and memory editors
// ---------------------------------------------------------------------------
async function importTextInto(editorId) {
  try {
    const path = singlePath(await shell.openTextFile());
    if (!path) return;
    editor(editorId).value = await shell.readTextFile(path);
    keepForm();
  } catch {
    // not shown
  }
}

async function exportTextFrom(editorId, suggestedName) {
  try {
    const path = singlePath(await shell.saveFile(suggestedName, { name: "Text", extensions: ["txt"] }));
    if (!path) return;
    await shell.writeTextFile(path, editor(editorId).value);
  } catch {
    // not shown
  }
}

// ---------------------------------------------------------------------------
// Connection test
// ---------------------------------------------------------------------------
async function testConnection() {
  const status = $("connectionStatus");
  try {
    const result = (await shell.invoke("test_openai_connection", { apiKey: $("apiKey").value })) || {};
    status.textContent = result.message === undefined ? "" : String(result.message);
    if (result.ok === true) await shell.invoke("save_secret_marker");
  } catch (error) {
    status.textContent = errorMessage(error);
  }
}

// ---------------------------------------------------------------------------
// Batch options, validation, inspection
// ---------------------------------------------------------------------------
function batchOptions() {
  const settings = state.settings || {};
  const preset = $("preset").value;
  return {
    files: state.files.slice(),
    source_language: $("sourceLanguage").value,
    languages: selectedLanguages(),
    output_root: settings.output_root || $("outputRoot").value,
    provider: $("provider").value,
    api_key: $("apiKey").value,
    model: $("model").value,
    preset,
    industry: $("industry").value,
    custom_prompt: $("customPrompt").value,
    glossary: editor("glossary").value,
    memory: editor("memory").value,
    safe_corporate_mode: $("safeMode").checked,
    adaptive_layout: $("adaptiveLayout").checked || preset === ADAPTIVE_PRESET,
  };
}

function validate(options) {
  let problem = "";
  if (options.files.length === 0) problem = "Add at least one PPTX or DOCX file.";
  else if (options.languages.length === 0) problem = "Choose at least one target language.";
  else if (!options.output_root) problem = "Choose an output folder.";
  if (problem) shell.alert(problem);
  return problem === "";
}

async function inspectBatch() {
  if (state.batchRunning) return;
  const options = batchOptions();
  if (!validate(options)) return;
  setBatchStatus(`Inspecting ${batchSize(options)}.`);
  try {
    showInspection(options, (await shell.invoke("inspect_batch", { options })) || {});
  } catch (error) {
    await showInspectionRefusal(options, errorMessage(error));
  }
}

function batchSize(options) {
  return `${options.files.length} documents x ${options.languages.length} languages`;
}

function showInspection(options, estimate) {
  state.inspection = estimate;
  state.quality = estimate.quality || [];
  state.warnings = warningsFromQuality(state.quality);
  updateMetrics();
  renderIncrementalSummary(estimate.reusable_blocks, estimate.changed_blocks);
  renderHealthScores(estimate.health_scores || []);
  renderWarnings(state.warnings);
  renderJobs(jobsFromInspection(options, estimate));
  setBatchStatus(`${batchSize(options)} ready.`);
}

async function showInspectionRefusal(options, message) {
  setBatchStatus(await refusalNamingDocument(options, message, true), "error");
}

// The native side refuses a whole batch with the first document's failure ("Not a zip
// archive"), which does not say which document it was. Inspecting the queued documents one by
// one finds it; the message then leads with its name so that it can be taken off the queue.
async function refusalNamingDocument(options, message, inspected) {
  if (options.files.some((file) => message.includes(fileName(file)))) return message;
  // A refused start may have other causes (the output folder): only a refusal that the
  // inspection of the whole queue repeats is a document's.
  if (!inspected) {
    try {
      await shell.invoke("inspect_batch", { options, keep_answer: false });
      return message;
    } catch (error) {
      if (errorMessage(error) !== message) return message;
    }
  }
  for (const file of options.files) {
    const single = { ...options, files: [file], languages: options.languages.slice(0, 1) };
    try {
      await shell.invoke("inspect_batch", { options: single, keep_answer: false });
    } catch (error) {
      if (errorMessage(error) === message) return `${fileName(file)}: ${message}`;
    }
  }
  return message;
}

function hasBaseline(plan) {
  return Boolean(plan && plan.previous_document_hash);
}

function incrementalStatusForPlan(plan) {
  if (!plan) return INCREMENTAL_STATUS.needsReview;
  if (hasBaseline(plan) && count(plan.changed_blocks) === 0) return INCREMENTAL_STATUS.unchanged;
  return count(plan.needs_review_blocks) > 0 ? INCREMENTAL_STATUS.needsReview : INCREMENTAL_STATUS.modified;
}

function jobsFromInspection(options, estimate) {
  const plans = new Map();
  for (const candidate of Array.isArray(estimate.incremental) ? estimate.incremental : []) {
    if (candidate && !plans.has(candidate.file)) plans.set(candidate.file, candidate);
  }
  const rows = [];
  for (const file of options.files) {
    const plan = plans.get(file);
    const unchanged = hasBaseline(plan) && count(plan.changed_blocks) === 0;
    for (const language of options.languages) {
      rows.push({
        file,
        language,
        status: unchanged ? JOB_STATUS.unchanged : JOB_STATUS.ready,
        output: "",
        incremental_status: incrementalStatusForPlan(plan),
        changed_blocks: plan ? count(plan.changed_blocks) : 0,
        unchanged_blocks: plan ? count(plan.unchanged_blocks) : 0,
        needs_review_blocks: plan ? count(plan.needs_review_blocks) : 0,
        approval_status: unchanged ? APPROVAL_STATUS.approved : APPROVAL_STATUS.draft,
      });
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Batch runs: start, resume, cancel, progress
// ---------------------------------------------------------------------------
function setBatchRunning(running) {
  state.batchRunning = running;
  state.cancelRequested = false;
  for (const id of ["translate", "resumeBatch", "inspect"]) $(id).disabled = running;
  const cancel = $("cancelBatch");
  cancel.classList.toggle("hidden", !running);
  cancel.disabled = !running;
  document.body.classList.toggle("batch-running", running);
}

// "Finished {} translated files.", followed by the number of failed jobs when there were any; a
// run that wrote nothing because every job failed ends in the error tone.
function finishedText(report) {
  const generated = count(report.files_generated);
  const failed = Array.isArray(report.failed_items) ? report.failed_items.length : 0;
  const text = `Finished ${generated} translated files.`;
  if (failed === 0) return [text, undefined];
  return [`${text} ${failed} ${failed === 1 ? "job" : "jobs"} failed.`, generated === 0 ? "error" : undefined];
}

async function runBatch(command, args, options) {
  setBatchRunning(true);
  const drawn = progress.drawn;
  await followBatch(shell.invoke(command, args), options, command === "resume_batch" ? $("resumeBatch") : $("translate"));
  // A start refused before the batch sent anything leaves the bar as the rows on screen have it.
  if (progress.drawn === drawn) drawProgressBar(drawnRows.map((row) => row.job));
}

// Waits for the call that settles the running batch, shows its end and leaves the running state.
// `starter` is the button that started it, when this page did.
async function followBatch(call, options, starter) {
  let outcome;
  try {
    outcome = { report: (await call) || {} };
  } catch (error) {
    outcome = { error: errorMessage(error) };
  }
  const cancelled = state.cancelRequested;
  try {
    await showBatchEnd(outcome, options, cancelled);
  } finally {
    setBatchRunning(false);
    // After a report the user most likely reviews it; after a cancel, resumes; after a failure,
    // tries again from where the batch was started.
    const reviewNav = document.querySelector('.nav[data-view="review"]');
    focusAfterBatch(outcome.report ? reviewNav : cancelled ? $("resumeBatch") : starter || $("translate"));
  }
}

// The run disables or hides the buttons that start and cancel it, and a focus on one of them
// falls to the page's body, where the keyboard has no place to go on from. The end of the batch
// gives it `next`; a focus the user has put on a control that can still take it stays there.
function focusAfterBatch(next) {
  const current = document.activeElement;
  const usable = (node) =>
    node && node !== document.body && !node.disabled && !node.closest("[inert]") && node.getClientRects().length > 0;
  if (!usable(current)) next.focus();
}

// A batch's end: its report with the finished line, or the message that ended it, in the plain
// tone after a cancel and else in the error tone.
async function showBatchEnd(outcome, options, cancelled) {
  if (outcome.report) {
    state.latestReport = outcome.report;
    renderReport(outcome.report);
    setBatchStatus(...finishedText(outcome.report));
  } else if (cancelled) {
    setBatchStatus(outcome.error);
  } else {
    setBatchStatus(options ? await refusalNamingDocument(options, outcome.error) : outcome.error, "error");
  }
}

function startBatch() {
  if (state.batchRunning) return Promise.resolve();
  const options = batchOptions();
  if (!validate(options)) return Promise.resolve();
  setBatchStatus(`Translating ${options.files.length} documents x ${options.languages.length} languages.`);
  $("progressBar").style.width = "0%";
  // A message opened in the last batch's rows stays closed in the new one's.
  state.expandedJobs.clear();
  return runBatch("start_batch", { options }, options);
}

function resumeBatch() {
  if (state.batchRunning) return Promise.resolve();
  setBatchStatus("Resuming the latest batch.");
  return runBatch("resume_batch", { apiKey: $("apiKey").value });
}

async function cancelBatch() {
  if (!state.batchRunning || state.cancelRequested) return;
  state.cancelRequested = true;
  setBatchStatus("Cancelling after the current document-language job finishes.");
  $("cancelBatch").disabled = true;
  try {
    await shell.invoke("cancel_batch");
  } catch (error) {
    setBatchStatus(errorMessage(error), "error");
  }
}

function queueProgress(jobs) {
  progress.waiting = Array.isArray(jobs) ? jobs : [];
  if (!progress.frame) progress.frame = window.requestAnimationFrame(flushProgress);
}

// Draws the list that waits, if any; the frame's own call and every other writer of the status
// line or the rows come through here.
function flushProgress() {
  if (progress.frame) window.cancelAnimationFrame(progress.frame);
  progress.frame = 0;
  const jobs = progress.waiting;
  progress.waiting = null;
  if (jobs) renderProgress(jobs);
}

function finishedCount(list) {
  return list.filter((job) => job && FINISHED_STATUSES.includes(job.status)).length;
}

function drawProgressBar(list) {
  const percent = list.length === 0 ? 0 : roundHalfUp((finishedCount(list) / list.length) * 100);
  $("progressBar").style.width = `${percent}%`;
}

function renderProgress(jobs) {
  const list = Array.isArray(jobs) ? jobs : [];
  const finished = finishedCount(list);
  const running = list.find((job) => job && job.status === JOB_STATUS.running);
  progress.drawn += 1;
  drawProgressBar(list);
  if (!state.cancelRequested) {
    if (running) {
      showBatchStatus(
        `Working on ${fileName(running.file)} for ${running.language}. ${finished} of ${list.length} jobs complete.`,
      );
    } else {
      showBatchStatus(`${finished} of ${list.length} document-language jobs complete.`);
    }
  }
  drawJobs(list);
}

function fallbackIncrementalStatus(status) {
  if (status === JOB_STATUS.completed) return INCREMENTAL_STATUS.regenerated;
  if (status === JOB_STATUS.unchanged) return INCREMENTAL_STATUS.unchanged;
  return INCREMENTAL_STATUS.needsReview;
}

function blockSummary(job) {
  const unchanged = count(job.unchanged_blocks);
  const changed = count(job.changed_blocks);
  if (unchanged === 0 && changed === 0 && count(job.needs_review_blocks) === 0) return "";
  return `${unchanged} kept / ${changed} changed`;
}

function pill(className, text) {
  return el("span", `status-pill ${className}`, text);
}

// A cell whose text may be cut with an ellipsis: its title holds the whole text.
function cell(tag, className, text, title) {
  const node = el(tag, className, text);
  if (title || text) node.title = title || String(text);
  return node;
}

function jobKey(job) {
  return `${job.file}\n${job.language}`;
}

// What a row shows, as one value per cell: equal values draw an equal row.
function jobCells(job) {
  const indicator = job.incremental_status || fallbackIncrementalStatus(job.status);
  const output = job.output ? String(job.output) : "";
  const failed = job.status === JOB_STATUS.failed;
  return [
    String(job.file || ""),
    job.language || "",
    indicator,
    job.status || "",
    job.approval_status || "",
    blockSummary(job),
    output,
    failed ? "failed" : output && SAVABLE_STATUSES.includes(job.status) ? "save" : "",
    failed && state.expandedJobs.has(jobKey(job)) ? "expanded" : "",
  ];
}

function buildJobRow(job, cells) {
  const [file, language, indicator, status, approval, summary, output, action, expanded] = cells;
  const actionCell = el("span", "job-action");
  if (action === "save") {
    const button = el("button", "mini download-output", "Save PPTX");
    button.setAttribute("data-output", encodeURIComponent(output));
    button.title = `Save ${fileName(output)}`;
    actionCell.append(button);
  }
  let outputCell;
  if (action === "failed" && output) {
    // The message opens in its row: the whole text, wrapped, and the same click closes it.
    const shown = expanded ? output : failureText(output);
    outputCell = cell("span", "job-message", shown, output);
    outputCell.tabIndex = 0;
    outputCell.setAttribute("role", "button");
    outputCell.setAttribute("aria-expanded", expanded ? "true" : "false");
    outputCell.dataset.job = jobKey(job);
  } else {
    outputCell = cell("span", "", output ? fileName(output) : "", output);
  }
  const row = el("div", expanded ? "job-row expanded" : "job-row");
  row.append(
    cell("strong", "", fileName(file), file),
    cell("span", "", language),
    cell("span", `status-pill ${statusClass(indicator)}`, statusLabel(indicator)),
    cell("span", "", statusLabel(status)),
    cell("span", `status-pill ${approvalClass(approval)}`, statusLabel(approval || APPROVAL_STATUS.draft)),
    cell("span", "", summary),
    outputCell,
    actionCell,
  );
  return row;
}

// The rows drawn, by position: the cells each shows, its element, and whether the element holds
// them (`filled`).
const drawnRows = [];

// The rows sit in blocks of this many, in order: a change in one row, or in the panel around the
// table, lays out one block's rows and steps over the other blocks, however long the table.
const ROWS_PER_BLOCK = 50;

// Every row has its element, at one fixed height, but only the rows within this many window
// heights of the shown part hold their cells: thousands of rows then cost what the shown ones
// cost, to lay out, to restyle and to switch views. A scroll fills the rows coming near before
// the frame that shows them, so no row comes into sight blank, and none moves when it fills.
const NEAR_SCREENS = 3;
const nearRows = { first: 0, last: -1 };
const narrowWindow = window.matchMedia("(max-width: 980px)");

// In the narrow window rows are as high as their stacked cells, so every row holds them. A row
// whose message is open is higher than the others and holds its cells too, and so does the row
// that has the focus.
function wantsCells(index, entry) {
  const expanded = entry.cells[entry.cells.length - 1] === "expanded";
  if (narrowWindow.matches || expanded) return true;
  if (index >= nearRows.first && index <= nearRows.last) return true;
  return entry.filled && entry.row.contains(document.activeElement);
}

function fillRow(entry) {
  const built = buildJobRow(entry.job, entry.cells);
  entry.row.className = built.className;
  entry.row.replaceChildren(...built.childNodes);
  entry.row.removeAttribute("tabindex");
  entry.filled = true;
}

// A row without its cells still has its place in the Tab order when it would hold a control (a
// Save PPTX button or a failed job's message): the row itself takes the focus, and passes it on
// to its control once filled.
function holdsControl(cells) {
  const [output, action] = cells.slice(6, 8);
  return action === "save" || (action === "failed" && output !== "");
}

function keepTabStop(entry) {
  if (holdsControl(entry.cells)) entry.row.tabIndex = 0;
  else entry.row.removeAttribute("tabindex");
}

function emptyRow(entry) {
  entry.row.className = "job-row";
  entry.row.replaceChildren();
  entry.filled = false;
  keepTabStop(entry);
}

function focusRowControl(event) {
  const entry = drawnRows.find((drawn) => drawn.row === event.target);
  if (!entry) return;
  fillRow(entry);
  const control = entry.row.querySelector(".download-output, .job-message");
  if (control) control.focus();
}

function showRow(entry, index) {
  if (wantsCells(index, entry)) fillRow(entry);
  else if (entry.filled) emptyRow(entry);
}

// The first row (from `low`) whose bottom lies below `edge`, by bisection over the row positions.
function firstRowBelow(edge, low) {
  let high = drawnRows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (drawnRows[middle].row.getBoundingClientRect().bottom < edge) low = middle + 1;
    else high = middle;
  }
  return low;
}

// Moves the near range to the part of the table now shown, filling the rows that come into it
// and emptying those that leave it.
function markNearRows() {
  const batch = viewNamed("batch");
  if (drawnRows.length === 0 || !batch || !batch.classList.contains("active")) return;
  const margin = NEAR_SCREENS * window.innerHeight;
  const before = { ...nearRows };
  nearRows.first = firstRowBelow(-margin, 0);
  nearRows.last = Math.min(drawnRows.length - 1, firstRowBelow(window.innerHeight + margin, nearRows.first));
  const now = (index) => index >= nearRows.first && index <= nearRows.last;
  // A row that holds its cells holds the current ones: it is emptied or left as it is, since
  // building it again would take the focus from its control.
  for (let index = before.first; index <= Math.min(before.last, drawnRows.length - 1); index += 1) {
    const entry = drawnRows[index];
    if (!now(index) && entry.filled && !wantsCells(index, entry)) emptyRow(entry);
  }
  for (let index = nearRows.first; index <= nearRows.last; index += 1) {
    if (!drawnRows[index].filled) fillRow(drawnRows[index]);
  }
}

function renderJobs(jobs) {
  flushProgress();
  drawJobs(jobs);
}

// Keeps one row element per position: a row's cells are built again only when what it shows
// changed (and only when the row holds them), and rows are added or taken away only when the
// list's length changed. A changed row keeps its element, so the table around it keeps its
// layout.
function drawJobs(jobs) {
  const table = $("jobTable");
  const added = [];
  jobs.forEach((job, index) => {
    const cells = jobCells(job);
    let entry = drawnRows[index];
    if (entry && entry.cells.every((value, at) => value === cells[at])) return;
    if (!entry) {
      entry = { cells, row: el("div", "job-row"), job, filled: false };
      drawnRows[index] = entry;
      added.push(entry.row);
    }
    entry.cells = cells;
    entry.job = job;
    if (entry.filled || wantsCells(index, entry)) showRow(entry, index);
    else keepTabStop(entry);
  });
  const gone = drawnRows.splice(jobs.length);
  for (const { row } of gone) row.remove();
  if (gone.length > 0) {
    for (const block of Array.from(table.children)) if (!block.firstElementChild) block.remove();
  }
  // New rows come at the end: the last block takes them until it is full, then new blocks follow.
  let block = table.lastElementChild;
  const blocks = document.createDocumentFragment();
  for (const row of added) {
    if (!block || block.childElementCount >= ROWS_PER_BLOCK) {
      block = el("div", "job-block");
      blocks.append(block);
    }
    block.append(row);
  }
  table.append(blocks);
  if (added.length > 0 || gone.length > 0) markNearRows();
}

function toggleFailureMessage(target) {
  const message = target instanceof Element ? target.closest(".job-message") : null;
  if (!message || !$("jobTable").contains(message)) return false;
  const key = message.dataset.job;
  if (state.expandedJobs.has(key)) state.expandedJobs.delete(key);
  else state.expandedJobs.add(key);
  const index = drawnRows.findIndex((drawn) => drawn.row.contains(message));
  if (index >= 0) {
    const entry = drawnRows[index];
    entry.cells = jobCells(entry.job);
    fillRow(entry);
    const focus = entry.row.querySelector(".job-message");
    if (focus) focus.focus();
  }
  return true;
}

async function downloadOutputFromTable(event) {
  if (toggleFailureMessage(event.target)) return;
  const button = event.target instanceof Element ? event.target.closest(".download-output") : null;
  if (!button || !$("jobTable").contains(button)) return;
  const output = decodeURIComponent(button.getAttribute("data-output") || "");
  const name = fileName(output);
  const extension = name.slice(name.lastIndexOf(".") + 1) || "pptx";
  try {
    // The whole output path: the dialog opens in the output's folder with its name.
    const destination = singlePath(
      await shell.saveFile(output, { name: extension.toUpperCase(), extensions: [extension] }),
    );
    if (!destination) return;
    const saved = await shell.invoke("save_translated_file", { output, destination });
    setBatchStatus(`Saved translated file to ${saved}.`);
  } catch (error) {
    setBatchStatus(errorMessage(error), "error");
  }
}

// ---------------------------------------------------------------------------
// Results: report, warnings, health, incremental summary, metrics
// ---------------------------------------------------------------------------
function renderReport(report) {
  state.warnings = report.warnings || [];
  state.quality = report.quality || [];
  updateMetrics();
  renderIncrementalSummary(report.incremental_reused_blocks, report.incremental_changed_blocks);
  renderHealthScores(report.health_scores || []);
  const lead = el("p", "report-summary");
  lead.append(
    el("strong", "", count(report.unchanged_items)),
    " unchanged jobs reused. ",
    el("strong", "", count(report.regenerated_items)),
    " jobs regenerated. Use the Save PPTX button beside completed files or collect them from the output folder.",
  );
  renderWarnings(state.warnings, lead);
}

// Each warning names its document and language; a warning that leaves them out takes its
// record's.
function warningsFromQuality(quality) {
  const warnings = [];
  for (const record of quality || []) {
    for (const warning of [...(record.layout_warnings || []), ...(record.terminology_warnings || [])]) {
      warnings.push({ ...warning, file: warning.file || record.file, language: warning.language || record.language });
    }
  }
  return warnings;
}

// Exact repeats (same document, language, place and text) fold into one entry with a count.
function foldWarnings(warnings) {
  const folded = new Map();
  for (const warning of warnings) {
    const key = JSON.stringify([
      warning.file || "", warning.language || "", warning.severity || "", warning.location || "",
      warning.element_type || "", warning.risk_score || 0, warning.message === undefined ? "" : String(warning.message),
    ]);
    const entry = folded.get(key);
    if (entry) entry.times += 1;
    else folded.set(key, { warning, times: 1 });
  }
  return Array.from(folded.values());
}

// The warnings of a large batch come in thousands, and laying them all out made QA Review take a
// second to show. The list holds the warnings from its top down to a few list heights below the
// part in sight; the space of the rest stays below them, sized from the items drawn so far, so the
// scroll bar, End and a drag reach about the right place and the items there are drawn as they
// come near.
const WARNINGS_AT_ONCE = 30;
const WARNING_HEIGHT_GUESS = 84;
const warningDrawing = { entries: [], drawn: 0, rest: null };

function renderWarnings(warnings, lead) {
  const list = $("warningList");
  const items = lead ? [lead] : [];
  if (warnings.length === 0) {
    const safe = el("p");
    safe.append(pill("status-safe", "Safe"), " No warnings detected.");
    items.push(safe);
  }
  warningDrawing.entries = foldWarnings(warnings);
  warningDrawing.drawn = 0;
  warningDrawing.rest = el("div", "warning-rest");
  list.replaceChildren(...items, warningDrawing.rest);
  drawWarnings(WARNINGS_AT_ONCE, WARNING_HEIGHT_GUESS);
  drawNearWarnings();
}

function warningItem({ warning, times }) {
  const item = el("div", "warning-item");
  const elementType = warning.element_type || "text";
  const risk = warning.risk_score || 0;
  const file = warning.file ? String(warning.file) : "";
  item.append(
    pill(statusClass(warning.severity), statusLabel(warning.severity)),
    el("strong", "", warning.location || "Document"),
    cell("span", "warning-file", file ? fileName(file) : "", file),
    el("span", "warning-detail", `${elementType} / ${warning.language || ""} / risk ${risk}`),
    el("p", "", warning.message === undefined ? "" : warning.message),
  );
  if (times > 1) item.append(el("span", "warning-count", `${times} times`));
  return item;
}

// Draws the warnings up to the `count`th and leaves the rest the room of `itemHeight` each.
function drawWarnings(count, itemHeight) {
  const { entries, rest } = warningDrawing;
  const end = Math.min(entries.length, count);
  const items = document.createDocumentFragment();
  for (let index = warningDrawing.drawn; index < end; index += 1) items.append(warningItem(entries[index]));
  rest.before(items);
  warningDrawing.drawn = Math.max(warningDrawing.drawn, end);
  rest.style.height = `${Math.round((entries.length - warningDrawing.drawn) * itemHeight)}px`;
}

// Draws what comes within a few list heights below the part in sight, measuring the items drawn
// for the room of the rest; only while QA Review shows, since a hidden list cannot be measured. A
// list scrolled to its end (End, or a drag to the bottom) stays at its end as the last items take
// the room of the rest.
function drawNearWarnings() {
  const list = $("warningList");
  const { entries, rest } = warningDrawing;
  if (!rest || warningDrawing.drawn >= entries.length || !viewNamed("review").classList.contains("active")) return;
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  const place = (node) => node.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  const wanted = list.scrollTop + (1 + NEAR_SCREENS) * list.clientHeight;
  const first = list.querySelector(".warning-item");
  const start = first ? place(first) : place(rest);
  let reach = place(rest);
  do {
    const drawn = warningDrawing.drawn;
    const mean = drawn > 0 ? Math.max(1, (reach - start) / drawn) : WARNING_HEIGHT_GUESS;
    const more = reach < wanted ? Math.max(WARNINGS_AT_ONCE, Math.ceil((wanted - reach) / mean)) : 0;
    drawWarnings(drawn + more, mean);
    reach = place(rest);
  } while (reach < wanted && warningDrawing.drawn < entries.length);
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function averageScore(scores, key) {
  if (scores.length === 0) return 0;
  const total = scores.reduce((sum, score) => sum + count(score && score[key]), 0);
  return roundHalfUp(total / scores.length);
}

function averageHealth(scores) {
  return averageScore(scores || [], "overall_score");
}

function healthLabel(score) {
  if (score >= 90) return "Excellent";
  if (score >= 75) return "Good";
  if (score >= 55) return "Needs Review";
  return "High Risk";
}

function healthCard(value, caption, valueClass) {
  const card = el("div", "health-card");
  card.append(el("strong", valueClass || "", value), el("span", "", caption));
  return card;
}

function renderHealthScores(scores) {
  const grid = $("healthGrid");
  if (scores.length === 0) {
    grid.replaceChildren(...HEALTH_CAPTIONS.map((caption) => healthCard("--", caption)));
    return;
  }
  const mean = {};
  for (const key of SCORE_KEYS) mean[key] = averageScore(scores, key);
  const label = healthLabel(mean.overall_score);
  grid.replaceChildren(
    healthCard(label, `${mean.overall_score}/100 overall`, healthClass(label)),
    healthCard(mean.formatting_preservation_score, "Formatting"),
    healthCard(mean.overflow_risk_score, "Overflow"),
    healthCard(mean.translation_consistency_score, "Consistency"),
    healthCard(mean.protected_terms_score, "Protected terms"),
  );
}

function renderIncrementalSummary(reusable, changed) {
  const reuse = el("span", "chip");
  reuse.append(el("strong", "", count(reusable)), " unchanged blocks ready to reuse");
  const regenerate = el("span", "chip");
  regenerate.append(el("strong", "", count(changed)), " changed blocks to regenerate");
  $("incrementalSummary").replaceChildren(reuse, regenerate);
}

function updateMetrics() {
  $("filesMetric").textContent = String(state.files.length);
  $("languagesMetric").textContent = String(selectedLanguages().length);
  $("qaMetric").textContent = String(state.warnings.length);
  let scores = [];
  if (state.latestReport) scores = state.latestReport.health_scores || [];
  else if (state.inspection) scores = state.inspection.health_scores || [];
  const health = averageHealth(scores);
  $("healthMetric").textContent = health === 0 ? "--" : String(health);
  const cost = state.inspection ? Number(state.inspection.estimated_cost_usd) || 0 : 0;
  $("costMetric").textContent = `$${cost.toFixed(4)}`;
}

// ---------------------------------------------------------------------------
// Approval, review pack, report export
// ---------------------------------------------------------------------------
async function approveLatestBatch() {
  try {
    const approvedBy = $("approvalBy").value || "Local reviewer";
    // The name goes with the form at once: a page loaded again shows who approved.
    keepFormNow();
    showApproval(await shell.invoke("approve_latest_batch", { approvedBy }));
  } catch {
    // not shown
  }
}

async function exportReviewPack() {
  try {
    showReviewPack(await shell.invoke("export_review_pack"));
  } catch {
    // not shown
  }
}

function showApproval(records) {
  const saved = Array.isArray(records) ? records.length : 0;
  $("approvalStatus").textContent = `${saved} approved baseline versions saved.`;
}

// The pack shown last goes with the form at once, so that a page loaded again does not tell of
// it a second time.
function showReviewPack(path) {
  state.shownReviewPack = String(path);
  keepFormNow();
  shell.alert(`Review pack ready:\n${path}`);
}

async function exportReport() {
  try {
    const path = await shell.invoke("export_report");
    shell.alert(`Report ready:\n${path}`);
  } catch (error) {
    setBatchStatus(errorMessage(error), "error");
  }
}

// ---------------------------------------------------------------------------
// The form kept for a page loaded again
// ---------------------------------------------------------------------------
// The page's process can end while the window stays (the shell then loads the page again). The
// form as the user left it, typed text not saved yet included, the view shown and where it was
// scrolled to are kept by the native side, in its memory only since the form holds the API key,
// and filled in again at start; a new start of the program begins with an empty form.
const FORM_FIELDS = [
  "sourceLanguage", "outputRoot", "model", "provider", "preset", "industry", "customPrompt", "apiKey",
  "defaultModel", "theme", "maxCost", "approvalBy",
];
const FORM_FLAGS = ["safeMode", "adaptiveLayout", "layoutCheck", "overflowCheck"];
const FORM_EDITORS = ["glossary", "memory"];
// Nothing is kept until the page has been filled in again, so that the empty form of a page that
// is still starting never replaces the kept one; `kept` is the form's text as kept last.
const formKeeping = { ready: false, timer: 0, kept: "null" };

function formState() {
  const form = { files: state.files.slice(), languages: selectedLanguages() };
  for (const id of FORM_FIELDS) form[id] = $(id).value;
  for (const id of FORM_FLAGS) form[id] = $(id).checked;
  for (const id of FORM_EDITORS) form[id] = editor(id).value;
  const shown = document.querySelector(".nav.active");
  form.view = shown ? shown.dataset.view : "";
  form.scroll = { main: document.querySelector(".main").scrollTop, page: window.scrollY };
  form.shownReviewPack = state.shownReviewPack;
  return form;
}

// Typing and scrolling send the form once they pause.
function keepForm() {
  if (!formKeeping.ready) return;
  window.clearTimeout(formKeeping.timer);
  formKeeping.timer = window.setTimeout(keepFormNow, 150);
}

function keepFormNow() {
  window.clearTimeout(formKeeping.timer);
  formKeeping.timer = 0;
  if (!formKeeping.ready) return;
  const text = JSON.stringify(formState());
  if (text === formKeeping.kept) return;
  formKeeping.kept = text;
  shell.invoke("keep_form", { form: JSON.parse(text) }).catch(ignoreFailure);
}

function wireFormKeeping() {
  const fields = [...FORM_FIELDS, ...FORM_FLAGS, "languageList"].map($);
  for (const node of [...fields, ...FORM_EDITORS.map(editor)]) {
    node.addEventListener("input", keepForm);
    node.addEventListener("change", keepForm);
  }
  for (const button of document.querySelectorAll(".nav")) button.addEventListener("click", keepForm);
  document.querySelector(".main").addEventListener("scroll", keepForm, { passive: true });
  window.addEventListener("scroll", keepForm, { passive: true });
}

// Fills the form in as it was kept; answers the kept form, or null.
async function restoreForm() {
  const form = await shell.invoke("load_form").catch(() => null);
  // A page that finds none kept is as a page loaded again without one would be.
  if (!form || typeof form !== "object") {
    formKeeping.kept = JSON.stringify(formState());
    return null;
  }
  formKeeping.kept = JSON.stringify(form);
  const texts = (list) => (Array.isArray(list) ? list.filter((item) => typeof item === "string") : null);
  const languages = texts(form.languages);
  if (languages) renderLanguages(languages);
  for (const id of FORM_FIELDS) if (typeof form[id] === "string") $(id).value = form[id];
  for (const id of FORM_FLAGS) if (typeof form[id] === "boolean") $(id).checked = form[id];
  for (const id of FORM_EDITORS) if (typeof form[id] === "string") editor(id).value = form[id];
  if (typeof form.shownReviewPack === "string") state.shownReviewPack = form.shownReviewPack;
  const files = texts(form.files);
  if (files && files.length > 0) addFiles(files);
  return form;
}

// The view and the scroll place come back last, over the rows drawn meanwhile.
function restoreView(form) {
  if (!form) return;
  const nav = Array.from(document.querySelectorAll(".nav")).find((button) => button.dataset.view === form.view);
  if (nav && !nav.classList.contains("active")) nav.click();
  const scroll = form.scroll && typeof form.scroll === "object" ? form.scroll : {};
  if (Number(scroll.main) > 0) document.querySelector(".main").scrollTop = Number(scroll.main);
  if (Number(scroll.page) > 0) window.scrollTo(0, Number(scroll.page));
}

// The answers that the window kept of the calls whose outcome the page shows, those from before
// the window's batch began or those from after it: each is shown as the page that made the call
// would have shown it. Nothing is done again, except the inspections of single documents that
// name the one an inspection refused.
function showKeptAnswers(session, beforeBatch) {
  const answers = session && Array.isArray(session.answers) ? session.answers : [];
  for (const kept of answers) {
    if (!kept || typeof kept !== "object" || Boolean(kept.before_batch) !== beforeBatch) continue;
    const refused = "error" in kept;
    const args = kept.args && typeof kept.args === "object" ? kept.args : {};
    if (kept.command === "inspect_batch") {
      const options = args.options;
      if (!options || !Array.isArray(options.files) || !Array.isArray(options.languages)) continue;
      if (refused) showInspectionRefusal(options, errorMessage(kept.error)).catch(ignoreFailure);
      else showInspection(options, kept.value || {});
    } else if (kept.command === "approve_latest_batch" && !refused) {
      showApproval(kept.value);
    } else if (kept.command === "export_review_pack" && !refused && String(kept.value) !== state.shownReviewPack) {
      showReviewPack(kept.value);
    }
  }
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
// Each step waits for the one before; a failed load leaves its part of the page as it is.
async function boot() {
  wireNavigation();
  wireDragDrop();
  wireButtons();
  wireFormKeeping();
  renderLanguages();
  state.settings = await shell.invoke("load_settings").catch(() => null);
  if (!state.settings || typeof state.settings !== "object") state.settings = null;
  applySettings();
  const glossary = await shell.invoke("load_glossary").catch(() => null);
  if (typeof glossary === "string") editor("glossary").value = glossary;
  const memory = await shell.invoke("load_memory").catch(() => null);
  if (typeof memory === "string") editor("memory").value = memory;
  await Promise.resolve(shell.listen("batch-progress", queueProgress)).catch(ignoreFailure);
  const form = await restoreForm();
  updateMetrics();
  const session = await shell.invoke("batch_session").catch(() => null);
  showKeptAnswers(session, true);
  if (!showSessionBatch(session)) await showSavedBatch(session).catch(ignoreFailure);
  showKeptAnswers(session, false);
  restoreView(form);
  formKeeping.ready = true;
  // What changed while the page started (a review pack told of) is kept as well.
  keepFormNow();
}

// The batch of this window, when the page was loaded again while it ran or after it ended: a
// running one is shown running, with its newest job list and its Cancel, and its end is shown
// when it comes; an ended one shows its end. Answers whether there was such a batch.
function showSessionBatch(session) {
  if (!session || typeof session !== "object" || state.batchRunning) return false;
  const jobs = Array.isArray(session.jobs) ? session.jobs : null;
  if (session.running) {
    setBatchRunning(true);
    if (session.cancel_requested) {
      state.cancelRequested = true;
      $("cancelBatch").disabled = true;
    }
    // Lists that came before the answer are older than its own.
    progress.waiting = null;
    if (jobs) renderProgress(jobs);
    if (state.cancelRequested) setBatchStatus("Cancelling after the current document-language job finishes.");
    else if (!jobs) setBatchStatus("The batch is starting.");
    followBatch(shell.invoke("await_batch"));
    return true;
  }
  const outcome = session.outcome;
  if (!outcome || typeof outcome !== "object") return false;
  if (jobs) renderProgress(jobs);
  showBatchEnd(
    outcome.report && typeof outcome.report === "object" ? { report: outcome.report } : { error: String(outcome.error) },
    null,
    session.cancel_requested === true,
  );
  return true;
}

// The batch of the state file, when this window has none of its own: one that another window is
// running, or one left with jobs to do by an earlier run of the program, which Resume continues.
// Its rows are drawn as the file has them. A missing or unreadable file shows nothing, unless
// another window runs a batch.
async function showSavedBatch(session) {
  const elsewhere = Boolean(session && session.other_window);
  let jobs = [];
  try {
    const folder = await shell.dataFolder();
    if (typeof folder === "string" && folder !== "") {
      const saved = JSON.parse(await shell.readTextFile(`${folder.replace(/[\\/]+$/, "")}/batch-state.json`));
      if (saved && Array.isArray(saved.jobs)) jobs = saved.jobs.filter((job) => job && typeof job === "object");
    }
  } catch (error) {
    if (!elsewhere) throw error;
  }
  if (state.batchRunning || drawnRows.length > 0) return;
  if (elsewhere) {
    if (jobs.length > 0) renderProgress(jobs);
    const done = jobs.length > 0 ? ` (${finishedCount(jobs)} of ${jobs.length} jobs complete when this window opened)` : "";
    setBatchStatus(
      `Another window is running a batch with this data folder${done}. Its progress shows in that window, where it can be cancelled.`,
    );
    return;
  }
  const waiting = [JOB_STATUS.queued, JOB_STATUS.running, JOB_STATUS.unchanged];
  const left = jobs.filter((job) => waiting.includes(job.status)).length;
  if (left === 0) return;
  renderProgress(jobs.map((job) => (job.status === JOB_STATUS.running ? { ...job, status: JOB_STATUS.queued } : job)));
  setBatchStatus(`The last batch has ${left} of ${jobs.length} jobs left. Resume continues them.`);
}

boot();
