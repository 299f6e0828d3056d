/*
 * Tests approving the latest saved batch and rolling an approval back. The fixture saves a batch
 * state whose jobs point at a corpus deck and a translated output file in a temporary folder, then
 * calls approve_latest_batch and reads the store back through load_approvals. The tests check
 * several things: which job statuses yield records, the snapshot copied under
 * approved-snapshots/<id>, the fingerprints written to the record and the incremental cache, older
 * records being marked superseded, what a failing call leaves behind, rollback restoring the
 * output, and the approvals.lock file letting only one approval or rollback run at a time.
 */
#include "approvals/approval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "batch_state/batch_state.h"
#include "incremental/cache.h"
#include "office/content_blocks.h"
#include "support/file.h"
#include "support/fnv.h"
#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Sets only the four fields the approval code reads in these tests; the rest of the BatchJob keeps
// its defaults.
BatchJob job(std::string file, std::string language, std::string status, std::string output) {
  BatchJob j;
  j.file = std::move(file);
  j.language = std::move(language);
  j.status = std::move(status);
  j.output = std::move(output);
  return j;
}

// Lets the clock pass into the next millisecond, so two approvals get different ids.
void next_millisecond() {
  const auto start = std::chrono::floor<std::chrono::milliseconds>(utc_now());
  // Spins without sleeping and returns at the first reading whose millisecond floor differs from
  // the starting one.
  while (std::chrono::floor<std::chrono::milliseconds>(utc_now()) == start) {
  }
}

// Each test gets a fresh data folder and work folder; the output starts as "translated deck v1" so
// snapshot contents can be compared exactly.
class Approvals : public ::testing::Test {
 protected:
  Approvals() {
    // A real pptx is used because approving fingerprints the source document, which must be
    // readable.
    m_deck = test::corpus_dir() + "/pptx/pypptx__minimal.pptx";
    m_output = m_work.file("deck - German.pptx");
    test::write_file(m_output, "translated deck v1");
  }

  // The options name one file and one language, but the jobs list is passed separately, so jobs
  // may name languages the options lack. The ASSERT_TRUE only leaves this helper, not the calling
  // test.
  void save_jobs(std::vector<BatchJob> jobs) {
    BatchState state;
    state.id = "batch-1";
    state.created_at = utc_now();
    state.options.files = {m_deck};
    state.options.languages = {"German"};
    state.options.output_root = m_work.path().string();
    state.jobs = std::move(jobs);
    ASSERT_TRUE(save_batch_state(context(), state));
  }
  // A failed call is recorded by EXPECT_TRUE but still yields an empty list, so the test body goes
  // on to its own checks.
  std::vector<ApprovalRecord> approve(std::string_view reviewer = "Ann") {
    auto made = approve_latest_batch(context(), reviewer);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(std::vector<ApprovalRecord>{});
  }
  std::vector<ApprovalRecord> stored() { return load_approvals(context()).value(); }
  const AppContext& context() { return m_data.context; }

  test::TempDataFolder m_data;
  test::TempDir m_work;
  std::string m_deck;
  std::string m_output;
};

// The error text is the system's message for the missing batch state; the call creates no data
// folder, and a missing store loads as an empty list.
TEST_F(Approvals, WithoutABatchStateNothingIsWritten) {
  EXPECT_EQ(error_of(approve_latest_batch(context(), "Ann")), "No such file or directory");
  EXPECT_FALSE(fs::exists(m_data.folder()));
  EXPECT_EQ(load_approvals(context()).value(), std::vector<ApprovalRecord>{});
}

// None of these statuses yields a record, including "Completed", so the status match is
// case-sensitive. The store is still written with an empty array, and no snapshot folder is made.
TEST_F(Approvals, NoFinishedJobStillWritesTheStore) {
  save_jobs({job(m_deck, "German", "failed", "Boom"), job(m_deck, "French", "queued", m_output),
             job(m_deck, "Dutch", "running", m_output),
             job(m_deck, "Greek", "Completed", m_output)});
  EXPECT_TRUE(approve().empty());
  EXPECT_EQ(test::read_file(m_data.file("approval-baselines.json")), "{\n  \"approvals\": []\n}");
  EXPECT_FALSE(fs::exists(m_data.folder() / "approved-snapshots"));
}

TEST_F(Approvals, ARecordPerFinishedJobWithItsSnapshotAndBaseline) {
  save_jobs({job(m_deck, "German", "completed", m_output), job(m_deck, "French", "unchanged", "")});
  const UtcTime before = utc_now();
  // The reviewer name is trimmed of spaces and tabs, so "  Ann Lee \t" is stored as "Ann Lee".
  const auto made = approve("  Ann Lee \t");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(stored(), made);

  const ApprovalRecord& german = made[0];
  // The id ends with the FNV-1a 64-bit hex of the source path and language joined with no
  // separator.
  const std::string hash = fnv1a64_hex(m_deck + "German");
  EXPECT_TRUE(german.id.starts_with("approval-")) << german.id;
  EXPECT_TRUE(german.id.ends_with("-" + hash)) << german.id;
  EXPECT_EQ(german.language, "German");
  EXPECT_EQ(german.file_name, "pypptx__minimal.pptx");
  EXPECT_EQ(german.source_file, m_deck);
  EXPECT_EQ(german.output_file, m_output);
  // A snapshot is stored at approved-snapshots/<id>/<output file name> inside the data folder.
  const fs::path snapshot =
      m_data.folder() / "approved-snapshots" / german.id / "deck - German.pptx";
  EXPECT_EQ(german.snapshot_path, snapshot.string());
  EXPECT_EQ(test::read_file(snapshot.string()), "translated deck v1");
  EXPECT_GE(german.approved_date, before);
  EXPECT_EQ(german.approved_by, "Ann Lee");
  EXPECT_EQ(german.source_fingerprint, fingerprint_document(m_deck)->document_hash);
  // The translation fingerprint hashes the output's bytes, while the source fingerprint is the
  // document_hash from fingerprint_document.
  EXPECT_EQ(german.translation_fingerprint, fnv1a64_hex("translated deck v1"));
  EXPECT_EQ(german.status, "approved");

  // Without an output the source document itself is the snapshot.
  const ApprovalRecord& french = made[1];
  EXPECT_EQ(french.output_file, m_deck);
  EXPECT_EQ(test::read_file(french.snapshot_path), test::read_file(m_deck));
  EXPECT_EQ(french.translation_fingerprint, fnv1a64_hex(test::read_file(m_deck)));
  EXPECT_TRUE(french.snapshot_path.ends_with("/pypptx__minimal.pptx"));

  // Approving also stores the source fingerprint in the incremental cache under the deck's
  // document_key.
  const IncrementalCache cache = load_incremental_cache(context()).value();
  EXPECT_EQ(cache.documents.at(document_key(m_deck)).document_hash, german.source_fingerprint);
}

TEST_F(Approvals, ApprovingTwiceSupersedesTheFirstRecords) {
  save_jobs({job(m_deck, "German", "completed", m_output)});
  // An empty reviewer and a whitespace-only one (" \n ") both become "Local reviewer".
  const auto first = approve("");
  test::write_file(m_output, "translated deck v2");
  next_millisecond();
  const auto second = approve(" \n ");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].approved_by, "Local reviewer");
  EXPECT_EQ(second[0].approved_by, "Local reviewer");

  const auto records = stored();
  ASSERT_EQ(records.size(), 2u);
  // Records are appended in order; the earlier record for the same file and language turns
  // "superseded".
  EXPECT_EQ(records[0].status, "superseded");
  EXPECT_EQ(records[1].status, "approved");
  EXPECT_EQ(records[1], second[0]);
  // Each record keeps its own snapshot.
  EXPECT_NE(first[0].snapshot_path, second[0].snapshot_path);
  EXPECT_EQ(test::read_file(first[0].snapshot_path), "translated deck v1");
  EXPECT_EQ(test::read_file(second[0].snapshot_path), "translated deck v2");
}

TEST_F(Approvals, OneFileAndLanguageTwiceInABatch) {
  save_jobs(
      {job(m_deck, "German", "completed", m_output), job(m_deck, "German", "completed", m_output)});
  const auto made = approve();
  ASSERT_EQ(made.size(), 2u);
  // The answer holds each record as it was made; the store keeps only the later one approved.
  EXPECT_EQ(made[0].status, "approved");
  EXPECT_EQ(made[1].status, "approved");
  const auto records = stored();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, "superseded");
  EXPECT_EQ(records[1].status, "approved");
  // The output was never rewritten, so the later record's snapshot still holds v1.
  EXPECT_EQ(test::read_file(records[1].snapshot_path), "translated deck v1");
}

TEST_F(Approvals, AMissingOutputEndsTheCallWithoutSavingTheStore) {
  // This document exists, so the second job can fail only on its missing output.
  const std::string other = test::corpus_dir() + "/docx/poi__55733.docx";
  save_jobs({job(m_deck, "German", "completed", m_output),
             job(other, "German", "unchanged", m_work.file("gone.docx"))});
  EXPECT_EQ(error_of(approve_latest_batch(context(), "Ann")), "No such file or directory");
  EXPECT_FALSE(fs::exists(m_data.file("approval-baselines.json")));
  // The first job's snapshot and baseline were made before the failure and stay.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_data.folder() / "approved-snapshots"),
                          fs::directory_iterator()),
            1);
  const IncrementalCache cache = load_incremental_cache(context()).value();
  EXPECT_TRUE(cache.documents.contains(document_key(m_deck)));
  EXPECT_FALSE(cache.documents.contains(document_key(other)));
}

TEST_F(Approvals, ASourceThatCannotBeReadEndsTheCall) {
  // The source path is missing, so fingerprinting fails before any store is written.
  save_jobs({job(m_work.file("gone.pptx"), "German", "completed", m_output)});
  EXPECT_EQ(error_of(approve_latest_batch(context(), "Ann")), "No such file or directory");
  EXPECT_FALSE(fs::exists(m_data.file("approval-baselines.json")));
}

// Rolling back to the superseded first record copies its v1 snapshot over the hand-edited output
// and swaps the two statuses. The incremental cache stays byte-for-byte as it was after the second
// approval.
TEST_F(Approvals, RollbackToASupersededRecord) {
  save_jobs({job(m_deck, "German", "completed", m_output)});
  const auto first = approve();
  test::write_file(m_output, "translated deck v2");
  next_millisecond();
  const auto second = approve();
  const std::string cache_before = test::read_file(m_data.file("incremental-cache.json"));
  test::write_file(m_output, "edited by hand");

  const auto restored = rollback_approval(context(), first[0].id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->status, "approved");
  EXPECT_EQ(restored->id, first[0].id);
  EXPECT_EQ(test::read_file(m_output), "translated deck v1");
  const auto records = stored();
  EXPECT_EQ(records[0].status, "approved");
  EXPECT_EQ(records[1].status, "superseded");
  EXPECT_EQ(test::read_file(m_data.file("incremental-cache.json")), cache_before);
}

TEST_F(Approvals, RollbackFailuresChangeNothing) {
  save_jobs({job(m_deck, "German", "completed", m_output)});
  const auto made = approve();
  const std::string store_before = test::read_file(m_data.file("approval-baselines.json"));

  // Ids are matched exactly and are not trimmed, so the same id with a trailing space is not
  // found.
  EXPECT_EQ(error_of(rollback_approval(context(), "approval-0-0000000000000000")),
            "Approval version was not found.");
  EXPECT_EQ(error_of(rollback_approval(context(), made[0].id + " ")),
            "Approval version was not found.");

  // The output's folder must exist.
  fs::remove_all(m_work.path());
  // With the work folder removed, copying the snapshot back fails with the system's message, and
  // the store is left unchanged.
  EXPECT_EQ(error_of(rollback_approval(context(), made[0].id)), "No such file or directory");
  EXPECT_EQ(test::read_file(m_data.file("approval-baselines.json")), store_before);
}

// An approval or a rollback that finds another at work with the data folder (in another
// window) waits for it, and past its wait changes nothing.
TEST_F(Approvals, OneApprovalOrRollbackAtATime) {
  save_jobs({job(m_deck, "German", "completed", m_output)});
  const auto made = approve();
  ASSERT_EQ(made.size(), 1u);
  const std::string store_before = test::read_file(m_data.file("approval-baselines.json"));
  const std::string cache_before = test::read_file(m_data.file("incremental-cache.json"));
  const std::string lock_path = m_data.file("approvals.lock");
  // A zero wait takes the lock at once. The test checks that the call succeeded and that a lock
  // handle came back; resetting that handle later releases the lock.
  auto held = lock_file_within(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);

  const std::string busy =
      "Another approval or rollback is still saving into this data folder. Try again once it has "
      "finished.";
  // A 50 ms wait runs out while the lock is held, so the call returns the busy message.
  const auto refused = approve_latest_batch(context(), "Ann", std::chrono::milliseconds(50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), busy);
  // The output is edited so that a rollback that did run would visibly overwrite it.
  test::write_file(m_output, "edited since");
  const auto not_rolled = rollback_approval(context(), made[0].id, std::chrono::milliseconds(50));
  ASSERT_FALSE(not_rolled);
  EXPECT_EQ(error_of(not_rolled), busy);
  EXPECT_EQ(test::read_file(m_output), "edited since");
  EXPECT_EQ(test::read_file(m_data.file("approval-baselines.json")), store_before);
  EXPECT_EQ(test::read_file(m_data.file("incremental-cache.json")), cache_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(m_data.folder() / "approved-snapshots"),
                          fs::directory_iterator()),
            1);

  // The holder lets go while the next approval waits: that one then runs, after it.
  std::atomic<bool> let_go{false};
  // let_go is set before the lock is released, so a successful approval that finds it true shows
  // the approval ran after the release.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    let_go = true;
    held->reset();
  });
  next_millisecond();
  // No wait is passed here, so the default wait applies, and this test needs it to outlast the
  // holder's 300 ms.
  const auto waited = approve_latest_batch(context(), "Ann");
  holder.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_TRUE(let_go);
  const auto records = stored();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, "superseded");
  EXPECT_EQ(records[1].status, "approved");
}

}  // namespace
}  // namespace qmx
