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
const TARGET_LANGUAGES = [
  "Arabic", "Bulgarian", "Chinese (Simplified)", "Chinese (Traditional)", "Croatian", "Czech", "Danish",
  "Dutch", "Finnish", "French", "German", "Greek", "Hindi", "Italian", "Japanese", "Korean", "Norwegian",
  "Polish", "Portuguese", "Romanian", "Spanish", "Swedish", "Turkish",
];
const DEFAULT_LANGUAGES = ["Spanish", "French"];
const ADAPTIVE_PRESET = "Adaptive Layout Translation";
const DEFAULT_MAX_COST = 25;
const HEALTH_CAPTIONS = ["Overall health", "Formatting", "Overflow", "Consistency", "Protected terms"];
const SCORE_KEYS = [
  "formatting_preservation_score",
  "overflow_risk_score",
  "translation_consistency_score",
  "protected_terms_score",
  "incremental_reuse_score",
  "overall_score",
];
const FINISHED_STATUSES = ["completed", "unchanged", "failed"];
const SAVABLE_STATUSES = ["completed", "unchanged"];

// What the stores hold before anything was saved; used only when the settings could not be loaded.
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
  max_estimated_cost_usd: DEFAULT_MAX_COST,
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
};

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
  return `approval-${value || "draft"}`.replace(/_/g, "-").toLowerCase();
}

function healthClass(label) {
  return `health-${label}`.replace(/ +/g, "-").toLowerCase();
}

function fileName(path) {
  const text = String(path || "");
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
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
}

function renderLanguages() {
  const list = $("languageList");
  list.replaceChildren();
  for (const language of TARGET_LANGUAGES) {
    const label = el("label", "check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = language;
    box.checked = DEFAULT_LANGUAGES.includes(language);
    label.append(box, ` ${language}`);
    list.append(label);
  }
}

function selectedLanguages() {
  return Array.from($("languageList").querySelectorAll("input[type=checkbox]:checked"), (box) => box.value);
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
  $("provider").value = settings.provider || "auto";
  $("sourceLanguage").value = settings.source_language || "Auto detect";
  $("preset").value = settings.default_preset ?? "";
  $("industry").value = settings.default_industry || "General business";
  $("customPrompt").value = settings.custom_prompt || "";
  $("outputRoot").value = settings.output_root || "";
  $("theme").value = settings.theme || "dark";
  $("safeMode").checked = settings.safe_corporate_mode !== false;
  $("adaptiveLayout").checked = settings.adaptive_layout !== false;
  $("maxCost").value = String(Number(settings.max_estimated_cost_usd) || DEFAULT_MAX_COST);
  applyTheme(settings.theme);
}

// The loaded settings object, or the stores' defaults when the load failed.
function currentSettings() {
  if (!state.settings) state.settings = { ...FALLBACK_SETTINGS };
  return state.settings;
}

function saveSettings() {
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
  const maxCost = $("maxCost").value;
  settings.max_estimated_cost_usd = maxCost === "" ? DEFAULT_MAX_COST : Number(maxCost);
  applyTheme(settings.theme);
  return shell.invoke("save_settings", { settings }).catch(ignoreFailure);
}

async function pickOutput() {
  const folder = singlePath(await shell.openFolder().catch(ignoreFailure));
  if (!folder) return;
  currentSettings().output_root = folder;
  $("outputRoot").value = folder;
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
  const zone = $("dropZone");
  zone.replaceChildren(
    el("strong", "", `${state.files.length} files queued`),
    el("span", "", state.files.map(fileName).join(", ")),
  );
  updateMetrics();
}

// ---------------------------------------------------------------------------
// Glossary and memory editors
// ---------------------------------------------------------------------------
async function importTextInto(editorId) {
  try {
    const path = singlePath(await shell.openTextFile());
    if (!path) return;
    editor(editorId).value = await shell.readTextFile(path);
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
  const size = `${options.files.length} documents x ${options.languages.length} languages`;
  setBatchStatus(`Inspecting ${size}.`);
  try {
    const estimate = (await shell.invoke("inspect_batch", { options })) || {};
    state.inspection = estimate;
    state.quality = estimate.quality || [];
    state.warnings = warningsFromQuality(state.quality);
    updateMetrics();
    renderIncrementalSummary(estimate.reusable_blocks, estimate.changed_blocks);
    renderHealthScores(estimate.health_scores || []);
    renderWarnings(state.warnings);
    renderJobs(jobsFromInspection(options, estimate));
    setBatchStatus(`${size} ready.`);
  } catch (error) {
    setBatchStatus(errorMessage(error), "error");
  }
}

function hasBaseline(plan) {
  return Boolean(plan && plan.previous_document_hash);
}

function incrementalStatusForPlan(plan) {
  if (!plan) return "needs_review";
  if (hasBaseline(plan) && count(plan.changed_blocks) === 0) return "unchanged";
  return count(plan.needs_review_blocks) > 0 ? "needs_review" : "modified";
}

function jobsFromInspection(options, estimate) {
  const plans = Array.isArray(estimate.incremental) ? estimate.incremental : [];
  const rows = [];
  for (const file of options.files) {
    const plan = plans.find((candidate) => candidate && candidate.file === file);
    const unchanged = hasBaseline(plan) && count(plan.changed_blocks) === 0;
    for (const language of options.languages) {
      rows.push({
        file,
        language,
        status: unchanged ? "unchanged" : "ready",
        output: "",
        incremental_status: incrementalStatusForPlan(plan),
        changed_blocks: plan ? count(plan.changed_blocks) : 0,
        unchanged_blocks: plan ? count(plan.unchanged_blocks) : 0,
        needs_review_blocks: plan ? count(plan.needs_review_blocks) : 0,
        approval_status: unchanged ? "approved" : "draft",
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

async function runBatch(command, args) {
  setBatchRunning(true);
  try {
    const report = (await shell.invoke(command, args)) || {};
    state.latestReport = report;
    renderReport(report);
    setBatchStatus(`Finished ${count(report.files_generated)} translated files.`);
  } catch (error) {
    setBatchStatus(errorMessage(error), state.cancelRequested ? undefined : "error");
  } finally {
    setBatchRunning(false);
  }
}

function startBatch() {
  if (state.batchRunning) return Promise.resolve();
  const options = batchOptions();
  if (!validate(options)) return Promise.resolve();
  setBatchStatus(`Translating ${options.files.length} documents x ${options.languages.length} languages.`);
  $("progressBar").style.width = "0%";
  return runBatch("start_batch", { options });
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

function renderProgress(jobs) {
  const list = Array.isArray(jobs) ? jobs : [];
  const finished = list.filter((job) => FINISHED_STATUSES.includes(job.status)).length;
  const percent = list.length === 0 ? 0 : roundHalfUp((finished / list.length) * 100);
  $("progressBar").style.width = `${percent}%`;
  if (!state.cancelRequested) {
    const running = list.find((job) => job.status === "running");
    if (running) {
      setBatchStatus(
        `Working on ${fileName(running.file)} for ${running.language}. ${finished} of ${list.length} jobs complete.`,
      );
    } else {
      setBatchStatus(`${finished} of ${list.length} document-language jobs complete.`);
    }
  }
  renderJobs(list);
}

function fallbackIncrementalStatus(status) {
  if (status === "completed") return "regenerated";
  if (status === "unchanged") return "unchanged";
  return "needs_review";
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

function renderJobs(jobs) {
  const table = $("jobTable");
  const rows = jobs.map((job) => {
    const indicator = job.incremental_status || fallbackIncrementalStatus(job.status);
    const output = job.output ? String(job.output) : "";
    const action = el("span", "job-action");
    if (output && SAVABLE_STATUSES.includes(job.status)) {
      const button = el("button", "mini download-output", "Save PPTX");
      button.setAttribute("data-output", encodeURIComponent(output));
      action.append(button);
    }
    const row = el("div", "job-row");
    row.append(
      el("strong", "", fileName(job.file)),
      el("span", "", job.language || ""),
      pill(statusClass(indicator), statusLabel(indicator)),
      el("span", "", statusLabel(job.status)),
      pill(approvalClass(job.approval_status), statusLabel(job.approval_status || "draft")),
      el("span", "", blockSummary(job)),
      el("span", "", output ? fileName(output) : ""),
      action,
    );
    return row;
  });
  table.replaceChildren(...rows);
}

async function downloadOutputFromTable(event) {
  const button = event.target instanceof Element ? event.target.closest(".download-output") : null;
  if (!button || !$("jobTable").contains(button)) return;
  const output = decodeURIComponent(button.getAttribute("data-output") || "");
  const name = fileName(output);
  const extension = name.slice(name.lastIndexOf(".") + 1) || "pptx";
  try {
    const destination = singlePath(
      await shell.saveFile(name, { name: extension.toUpperCase(), extensions: [extension] }),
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

function warningsFromQuality(quality) {
  const warnings = [];
  for (const record of quality || []) {
    warnings.push(...(record.layout_warnings || []), ...(record.terminology_warnings || []));
  }
  return warnings;
}

function renderWarnings(warnings, lead) {
  const list = $("warningList");
  const items = lead ? [lead] : [];
  if (warnings.length === 0) {
    const safe = el("p");
    safe.append(pill("status-safe", "Safe"), " No warnings detected.");
    items.push(safe);
  }
  for (const warning of warnings) {
    const item = el("div", "warning-item");
    const elementType = warning.element_type || "text";
    const risk = warning.risk_score || 0;
    item.append(
      pill(statusClass(warning.severity), statusLabel(warning.severity)),
      el("strong", "", warning.location || "Document"),
      el("span", "warning-detail", `${elementType} / ${warning.language || ""} / risk ${risk}`),
      el("p", "", warning.message === undefined ? "" : warning.message),
    );
    items.push(item);
  }
  list.replaceChildren(...items);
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
    const records = await shell.invoke("approve_latest_batch", { approvedBy });
    const saved = Array.isArray(records) ? records.length : 0;
    $("approvalStatus").textContent = `${saved} approved baseline versions saved.`;
  } catch {
    // not shown
  }
}

async function exportReviewPack() {
  try {
    const path = await shell.invoke("export_review_pack");
    shell.alert(`Review pack ready:\n${path}`);
  } catch {
    // not shown
  }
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
// Start
// ---------------------------------------------------------------------------
// Each step waits for the one before; a failed load leaves its part of the page as it is.
async function boot() {
  wireNavigation();
  wireDragDrop();
  wireButtons();
  renderLanguages();
  state.settings = await shell.invoke("load_settings").catch(() => null);
  if (!state.settings || typeof state.settings !== "object") state.settings = null;
  applySettings();
  const glossary = await shell.invoke("load_glossary").catch(() => null);
  if (typeof glossary === "string") editor("glossary").value = glossary;
  const memory = await shell.invoke("load_memory").catch(() => null);
  if (typeof memory === "string") editor("memory").value = memory;
  await Promise.resolve(shell.listen("batch-progress", renderProgress)).catch(ignoreFailure);
  updateMetrics();
}

boot();
