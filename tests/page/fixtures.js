"use strict";
// Small answers of the native side, in the shapes the commands and events send.

function warning(overrides = {}) {
  return {
    file: "/docs/deck.pptx",
    language: "German",
    location: "Slide 2 title",
    severity: "critical",
    message: "Text may overflow its box.",
    element_type: "title",
    risk_score: 91,
    source_characters: 40,
    estimated_translated_characters: 52,
    health_area: "formatting",
    ...overrides,
  };
}

function health(file, language, overall, overrides = {}) {
  return {
    file,
    language,
    formatting_preservation_score: 80,
    overflow_risk_score: 70,
    translation_consistency_score: 95,
    protected_terms_score: 100,
    incremental_reuse_score: 0,
    overall_score: overall,
    label: "Good",
    ...overrides,
  };
}

function quality(file, language, layout, terminology, score) {
  return { file, language, layout_warnings: layout, terminology_warnings: terminology, page_scores: [], health: score };
}

function plan(file, overrides = {}) {
  return {
    file,
    previous_document_hash: null,
    changed_blocks: 4,
    unchanged_blocks: 0,
    needs_review_blocks: 0,
    decisions: [],
    ...overrides,
  };
}

// An estimate of two documents in two languages; the memo has an approved baseline and no change.
function estimate() {
  const deck = "/docs/deck.pptx";
  const memo = "/docs/memo.docx";
  const scores = [
    health(deck, "Spanish", 88),
    health(deck, "French", 91),
    health(memo, "Spanish", 96),
    health(memo, "French", 95),
  ];
  return {
    files: [],
    estimated_tokens: 1200,
    estimated_cost_usd: 0.0063,
    incremental: [plan(deck), plan(memo, { previous_document_hash: "abc", changed_blocks: 0, unchanged_blocks: 6 })],
    reusable_blocks: 6,
    changed_blocks: 4,
    quality: [
      quality(deck, "Spanish", [warning({ language: "Spanish" })], [], scores[0]),
      quality(deck, "French", [], [warning({ language: "French", severity: "warning", location: "" })], scores[1]),
      quality(memo, "Spanish", [], [], scores[2]),
      quality(memo, "French", [], [], scores[3]),
    ],
    health_scores: scores,
  };
}

function job(file, language, status, overrides = {}) {
  return {
    file,
    language,
    status,
    output: "",
    warnings: [],
    incremental_status: "needs_review",
    changed_blocks: 0,
    unchanged_blocks: 0,
    needs_review_blocks: 0,
    approval_status: "draft",
    health_label: "",
    risk_score: 0,
    ...overrides,
  };
}

function outputOf(file, language) {
  const name = file.split("/").pop();
  const dot = name.lastIndexOf(".");
  return `/out/${language}/${name.slice(0, dot)} - ${language}${name.slice(dot)}`;
}

function completedJob(file, language, overrides = {}) {
  return job(file, language, "completed", {
    output: outputOf(file, language),
    incremental_status: "regenerated",
    approval_status: "needs_review",
    changed_blocks: 4,
    ...overrides,
  });
}

function report(overrides = {}) {
  const scores = [health("/docs/deck.pptx", "Spanish", 72), health("/docs/deck.pptx", "French", 60)];
  return {
    id: "batch-1",
    completed_at: "2026-12-16T12:00:00Z",
    files_generated: 2,
    languages_completed: ["Spanish", "French"],
    estimated_tokens: 800,
    estimated_cost_usd: 0.0042,
    warnings: [warning({ language: "Spanish" })],
    failed_items: [],
    unchanged_items: 0,
    regenerated_items: 2,
    incremental_reused_blocks: 3,
    incremental_changed_blocks: 8,
    quality: [],
    health_scores: scores,
    ...overrides,
  };
}

module.exports = { warning, health, estimate, job, completedJob, outputOf, report, plan };
