/*
 * Tests incremental planning, which fingerprints a document and compares each content block with
 * the baseline saved by the last approval, giving every block a status, a reason and per-plan
 * counts. The Plans fixture rebuilds one deck at a fixed path in a temporary folder. It plans that
 * deck against a temporary data folder and records approvals there, so a test can approve, edit
 * the deck and plan again. describe and row turn decisions into strings, so a whole plan is
 * checked in one expectation. Other tests cover batches that keep one cache reading, path
 * resolution, repeated block ids, failure order and what recording writes.
 */
#include "incremental/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "incremental/cache.h"
#include "office/content_blocks.h"
#include "support/fnv.h"
#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Reason texts from the planner; the tests expect them word for word.
constexpr std::string_view k_unchanged = "Source block matches the last approved fingerprint.";
constexpr std::string_view k_modified = "Source block changed since the last approved run.";
constexpr std::string_view k_added = "New source block was added and needs review.";
constexpr std::string_view k_no_baseline = "No approved baseline exists yet.";
constexpr std::string_view k_missing =
    "A previously approved block is missing from the source document.";

// Wraps the text in a single paragraph, so each slide gives one block whose fingerprint follows
// the text.
std::string slide(const std::string& text) {
  return test::slide_body("<p:sp><p:txBody><a:p><a:r><a:t>" + text +
                          "</a:t></a:r></a:p></p:txBody></p:sp>");
}

// "block_id|status|reason|previous?|current?" of every decision, in order.
std::vector<std::string> describe(const IncrementalPlan& plan) {
  std::vector<std::string> out;
  for (const BlockDecision& d : plan.decisions) {
    // Label and kind sit between id and status. The two optional fingerprints show only as present
    // (prev, cur) or absent (-), so rows compare without knowing hash values.
    out.push_back(d.block_id + "|" + d.label + "|" + d.kind + "|" + d.status + "|" + d.reason +
                  "|" + (d.previous_fingerprint ? "prev" : "-") + "|" +
                  (d.current_fingerprint ? "cur" : "-"));
  }
  return out;
}

std::string row(int slide_number, std::string_view status, std::string_view reason,
                std::string_view fingerprints) {
  // Expected row for slide N, laid out as describe writes it; fingerprints is prev|cur, -|cur or
  // prev|-.
  return "ppt/slides/slide" + std::to_string(slide_number) + ".xml|Slide " +
         std::to_string(slide_number) + "|slide|" + std::string(status) + "|" +
         std::string(reason) + "|" + std::string(fingerprints);
}

class Plans : public ::testing::Test {
 protected:
  std::string deck(const std::vector<std::string>& slide_texts) {
    std::vector<std::string> slides;
    slides.reserve(slide_texts.size());
    for (const auto& text : slide_texts) slides.push_back(slide(text));
    std::string path = m_docs.file("deck.pptx");
    // The old package is removed and the new one written at the same path, so every version shares
    // one document key and later plans meet earlier approvals.
    fs::remove(path);
    test::make_package(path, test::minimal_pptx(slides));
    return path;
  }
  IncrementalPlan plan(const std::string& path) {
    auto result = plan_document(m_data.context, path);
    // EXPECT rather than ASSERT lets the helper return a value. A failed plan is reported and
    // becomes an empty plan.
    EXPECT_TRUE(result) << result.error();
    return result.value_or(IncrementalPlan{});
  }
  void approve(const std::string& path, const std::string& language = "German") {
    // Records the deck as it stands as the baseline, with its blocks approved for the given
    // language.
    ASSERT_TRUE(record_approved_translations(m_data.context, path, language));
  }

  test::TempDataFolder m_data;
  test::TempDir m_docs;
};

TEST_F(Plans, WithoutABaselineEveryBlockNeedsReview) {
  const std::string path = deck({"One", "Two"});
  const IncrementalPlan p = plan(path);
  EXPECT_EQ(p.file, path);
  EXPECT_EQ(p.document_hash, fingerprint_document(path)->document_hash);
  EXPECT_EQ(p.previous_document_hash, std::nullopt);
  EXPECT_EQ(describe(p),
            (std::vector<std::string>{row(1, "needs_review", k_no_baseline, "-|cur"),
                                      row(2, "needs_review", k_no_baseline, "-|cur")}));
  EXPECT_EQ(p.changed_blocks, 2u);
  EXPECT_EQ(p.needs_review_blocks, 2u);
  EXPECT_EQ(p.unchanged_blocks, 0u);
  EXPECT_FALSE(fs::exists(m_data.folder())) << "planning writes nothing";
}

TEST_F(Plans, EditAddAndRemoveABlock) {
  const std::string path = deck({"One", "Two"});
  approve(path);
  const IncrementalPlan same = plan(path);
  // Planning right after approval makes the baseline equal the present document.
  EXPECT_EQ(same.previous_document_hash, same.document_hash);
  EXPECT_EQ(describe(same),
            (std::vector<std::string>{row(1, "unchanged", k_unchanged, "prev|cur"),
                                      row(2, "unchanged", k_unchanged, "prev|cur")}));
  EXPECT_EQ(same.unchanged_blocks, 2u);
  EXPECT_EQ(same.changed_blocks, 0u);

  // Same path as before, so the returned path is not needed.
  deck({"One", "Two edited"});
  const IncrementalPlan edited = plan(path);
  EXPECT_EQ(describe(edited),
            (std::vector<std::string>{row(1, "unchanged", k_unchanged, "prev|cur"),
                                      row(2, "modified", k_modified, "prev|cur")}));
  EXPECT_EQ(edited.changed_blocks, 1u);
  EXPECT_EQ(edited.needs_review_blocks, 0u);
  EXPECT_NE(edited.previous_document_hash, edited.document_hash);

  deck({"One", "Two", "Three"});
  const IncrementalPlan added = plan(path);
  // An added block is needs_review, so it counts both as changed and as needing review.
  EXPECT_EQ(describe(added).back(), row(3, "needs_review", k_added, "-|cur"));
  EXPECT_EQ(added.changed_blocks, 1u);
  EXPECT_EQ(added.needs_review_blocks, 1u);

  // The lost block comes last and carries what the baseline knew of it.
  deck({"Two"});
  const IncrementalPlan removed = plan(path);
  // Slide 1 now holds Two, which differs from the approved One, and the old slide 2 is gone. That
  // gives 2 changed blocks, of which only the missing one needs review.
  EXPECT_EQ(describe(removed),
            (std::vector<std::string>{row(1, "modified", k_modified, "prev|cur"),
                                      row(2, "needs_review", k_missing, "prev|-")}));
  EXPECT_EQ(removed.changed_blocks, 2u);
  EXPECT_EQ(removed.needs_review_blocks, 1u);
  EXPECT_EQ(removed.unchanged_blocks, 0u);
}

// A batch keeps one reading of the cache for all its jobs; an approval made meanwhile is seen.
TEST_F(Plans, AKeptReadingSeesTheCacheChange) {
  const std::string path = deck({"Hello", "World"});
  // The same KeptCache is passed to every batch call below.
  KeptCache kept;
  const auto first = plan_documents(m_data.context, {path}, kept);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->front().previous_document_hash, std::nullopt);
  approve(path);
  const auto second = plan_documents(m_data.context, {path}, kept);
  ASSERT_TRUE(second) << second.error();
  // The approval made after the first call is visible, so the kept reading is not a frozen copy.
  EXPECT_EQ(second->front().previous_document_hash, second->front().document_hash);
  EXPECT_EQ(second->front().unchanged_blocks, 2u);
  // A cache that can no longer be read fails the plan, as a fresh reading does.
  test::write_file(m_data.file("incremental-cache.json"), "{");
  const auto third = plan_documents(m_data.context, {path}, kept);
  ASSERT_FALSE(third);
  EXPECT_EQ(error_of(third), error_of(plan_document(m_data.context, path)));
}

TEST_F(Plans, RelativeAndAbsolutePathsShareOneBaseline) {
  const std::string absolute = test::corpus_dir() + "/pptx/pypptx__minimal.pptx";
  const std::string relative = fs::relative(absolute).string();
  ASSERT_NE(relative, absolute);
  // Approval goes through the relative path and planning through both paths, which resolve to one
  // document key.
  approve(relative, "French");
  // Approving one language is the baseline of every language.
  auto plans = plan_documents(m_data.context, {absolute, relative});
  ASSERT_TRUE(plans) << plans.error();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].file, absolute);
  EXPECT_EQ((*plans)[1].file, relative);
  for (const IncrementalPlan& p : *plans) {
    EXPECT_EQ(p.changed_blocks, 0u) << p.file;
    EXPECT_EQ(p.previous_document_hash, p.document_hash) << p.file;
    EXPECT_GT(p.unchanged_blocks, 0u) << p.file;
  }
}

TEST_F(Plans, RepeatedIdsInTheBaseline) {
  const std::string path = deck({"One", "Two"});
  const DocumentFingerprint present = fingerprint_document(path).value();
  // The baseline holds slide 1 twice: first with the present fingerprint, last with another,
  // and slide 2 twice, neither of which the document still has.
  DocumentFingerprint baseline = present;
  baseline.blocks = {present.blocks[0], present.blocks[0], present.blocks[1], present.blocks[1]};
  // Slide 1's second copy gets a different fingerprint. Both copies of slide 2 get an id the
  // document does not have.
  baseline.blocks[1].text_fingerprint = "0000000000000001";
  baseline.blocks[2].id = baseline.blocks[3].id = "ppt/slides/slide7.xml";
  IncrementalCache cache;
  cache.documents[document_key(path)] = baseline;
  ASSERT_TRUE(save_incremental_cache(m_data.context, cache));

  deck({"One"});
  const IncrementalPlan p = plan(path);
  // Slide 1 is modified although its first copy matches, so the last copy of an id decides. The
  // two slide 7 copies give one missing decision, labelled Slide 2 as copied from the original
  // block.
  EXPECT_EQ(describe(p),
            (std::vector<std::string>{row(1, "modified", k_modified, "prev|cur"),
                                      "ppt/slides/slide7.xml|Slide 2|slide|needs_review|" +
                                          std::string(k_missing) + "|prev|-"}));
  EXPECT_EQ(p.decisions[0].previous_fingerprint, "0000000000000001");
}

TEST_F(Plans, RepeatedIdsInThePresentDocument) {
  // Two entries named like slide 1: the second is renamed in the archive's bytes, which the
  // entries' checksums do not cover.
  const std::string path = m_docs.file("twice.pptx");
  test::make_package(path, test::minimal_pptx({slide("One"), slide("Two")}));
  std::string bytes = test::read_file(path);
  for (size_t at = bytes.find("slide2.xml"); at != std::string::npos;
       at = bytes.find("slide2.xml", at)) {
    // Offset 5 of slide2.xml is the digit, so each match becomes slide1.xml. Searching again from
    // the same offset cannot find it twice, because the match there is gone.
    bytes[at + 5] = '1';
  }
  test::write_file(path, bytes);
  const auto present = fingerprint_document(path);
  ASSERT_TRUE(present) << present.error();
  ASSERT_EQ(present->blocks.size(), 2u);
  ASSERT_EQ(present->blocks[0].id, present->blocks[1].id);

  // Each present block is decided against the one baseline block of its id.
  IncrementalCache cache;
  DocumentFingerprint baseline = *present;
  // The baseline keeps only the first of the two same-named blocks.
  baseline.blocks.resize(1);
  cache.documents[document_key(path)] = baseline;
  ASSERT_TRUE(save_incremental_cache(m_data.context, cache));
  const IncrementalPlan p = plan(path);
  ASSERT_EQ(p.decisions.size(), 2u);
  // The first present block matches that baseline block and the second, holding Two, does not.
  // Both are compared with the same previous fingerprint.
  EXPECT_EQ(p.decisions[0].status, "unchanged");
  EXPECT_EQ(p.decisions[1].status, "modified");
  EXPECT_EQ(p.decisions[0].previous_fingerprint, p.decisions[1].previous_fingerprint);
  EXPECT_EQ(p.changed_blocks + p.unchanged_blocks, 2u);
}

TEST_F(Plans, FirstFailureIsTheWholeResult) {
  const std::string good = deck({"One"});
  // The missing file in the middle fails the whole batch, although the entries around it can be
  // planned.
  const auto plans = plan_documents(m_data.context, {good, m_docs.file("gone.pptx"), good});
  ASSERT_FALSE(plans);
  EXPECT_EQ(error_of(plans), "No such file or directory");

  // A damaged cache makes every plan fail, but only after the document has been read.
  fs::create_directories(m_data.folder());
  test::write_file(m_data.file("incremental-cache.json"), R"({"documents": {}})");
  // With a damaged cache, a readable document fails on the cache while a missing one still fails
  // on the file, so the document is read first.
  EXPECT_EQ(error_of(plan_document(m_data.context, good)),
            "missing field `approved_translations` at line 1 column 17");
  EXPECT_EQ(error_of(plan_document(m_data.context, m_docs.file("notes.txt"))),
            "No such file or directory");
}

TEST_F(Plans, RecordingKeepsEveryApprovedBlock) {
  const std::string path = deck({"One", "Two"});
  approve(path, "German");
  // The deck now has one slide, so the French approval covers slide 1 only.
  deck({"One changed"});
  approve(path, "French");
  const IncrementalCache cache = load_incremental_cache(m_data.context).value();
  const std::string key = document_key(path);
  ASSERT_EQ(cache.documents.size(), 1u);
  EXPECT_EQ(cache.documents.at(key).blocks.size(), 1u) << "the baseline is the last approval";
  EXPECT_EQ(cache.documents.at(key).path, path);

  // Entries of the earlier approval stay, slide 2's included.
  ASSERT_EQ(cache.approved_translations.size(), 3u);
  // The three entries are German slides 1 and 2 and French slide 1; this one is French slide 1.
  const ApprovedTranslation& entry =
      cache.approved_translations.at(key + "::French::ppt/slides/slide1.xml");
  EXPECT_EQ(entry.block_id, "ppt/slides/slide1.xml");
  EXPECT_EQ(entry.language, "French");
  EXPECT_EQ(entry.source_fingerprint, cache.documents.at(key).blocks[0].text_fingerprint);
  // The translation fingerprint is fnv1a64_hex of the source fingerprint, the language and the
  // block id, joined as shown.
  EXPECT_EQ(entry.translation_fingerprint,
            fnv1a64_hex(entry.source_fingerprint + ":French:ppt/slides/slide1.xml"));
  EXPECT_TRUE(cache.approved_translations.contains(key + "::German::ppt/slides/slide2.xml"));

  // A document that cannot be read leaves the file as it was.
  const std::string before = test::read_file(m_data.file("incremental-cache.json"));
  // Recording a document that cannot be read fails with the file error, and the cache file stays
  // byte for byte as it was.
  EXPECT_EQ(
      error_of(record_approved_translations(m_data.context, m_docs.file("gone.pptx"), "German")),
      "No such file or directory");
  EXPECT_EQ(test::read_file(m_data.file("incremental-cache.json")), before);
}

}  // namespace
}  // namespace qmx
