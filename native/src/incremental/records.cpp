/*
 * Writes the incremental plan records as JSON objects, keys in field order, with a plan's
 * decisions as an array in plan order.
 */
#include "incremental/records.h"

namespace qmx {

namespace {

// An unset text becomes null rather than an absent key, so every object always carries all its
// keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json block_decision_to_json(const BlockDecision& decision) {
  Json json = Json::object();
  json["block_id"] = decision.block_id;
  json["label"] = decision.label;
  json["kind"] = decision.kind;
  json["status"] = decision.status;
  json["reason"] = decision.reason;
  json["previous_fingerprint"] = optional_text(decision.previous_fingerprint);
  json["current_fingerprint"] = optional_text(decision.current_fingerprint);
  return json;
}

Json incremental_plan_to_json(const IncrementalPlan& plan) {
  Json decisions = Json::array();
  for (const BlockDecision& decision : plan.decisions) {
    decisions.push_back(block_decision_to_json(decision));
  }
  Json json = Json::object();
  json["file"] = plan.file;
  json["document_hash"] = plan.document_hash;
  json["previous_document_hash"] = optional_text(plan.previous_document_hash);
  // The counts are written as unsigned integers, exactly as the plan holds them.
  json["changed_blocks"] = plan.changed_blocks;
  json["unchanged_blocks"] = plan.unchanged_blocks;
  json["needs_review_blocks"] = plan.needs_review_blocks;
  json["decisions"] = std::move(decisions);
  return json;
}

}  // namespace qmx
