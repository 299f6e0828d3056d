/*
 * Tests the approval store: its pretty and compact JSON forms, the reader's error messages,
 * loading and saving in the data folder, and finding the approved record for a source and
 * language. It also tests the durability of saves, for this store and for the incremental cache. A
 * writer killed at arbitrary points, or a file system that runs out of space, must both leave
 * whole, loadable files. Those two tests fork a child through start_child, which reports any
 * problem as text over a pipe that finish_child drains before reaping the child.
 */
#include "approvals/approval_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "incremental/cache.h"
#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Fixes every field except id, source file, language and status, so records built here differ only
// where lookups look. The quotes in approved_by exercise string escaping.
ApprovalRecord record(std::string id, std::string file, std::string language, std::string status) {
  ApprovalRecord r;
  r.id = std::move(id);
  r.language = std::move(language);
  r.file_name = "deck.pptx";
  r.source_file = std::move(file);
  r.output_file = "/out/German/deck - German.pptx";
  r.snapshot_path = "/data/approved-snapshots/approval-1-ab/deck - German.pptx";
  // Milliseconds since the epoch, matching the instant k_one_record_store writes with a
  // three-digit fraction.
  r.approved_date = UtcTime{std::chrono::milliseconds{1'767'323'045'120}};
  r.approved_by = "Ann \"QA\" Lee";
  r.source_fingerprint = "00000000000000aa";
  r.translation_fingerprint = "00000000000000bb";
  r.status = std::move(status);
  return r;
}

// Pretty form of one record, used both as expected save output and as the base text for the error
// cases; it has 17 lines.
constexpr std::string_view k_one_record_store = R"({
  "approvals": [
    {
      "id": "approval-1-ab",
      "language": "German",
      "file_name": "deck.pptx",
      "source_file": "/docs/deck.pptx",
      "output_file": "/out/German/deck - German.pptx",
      "snapshot_path": "/data/approved-snapshots/approval-1-ab/deck - German.pptx",
      "approved_date": "2026-01-02T03:04:05.120Z",
      "approved_by": "Ann \"QA\" Lee",
      "source_fingerprint": "00000000000000aa",
      "translation_fingerprint": "00000000000000bb",
      "status": "approved"
    }
  ]
})";

TEST(ApprovalStore, FileForms) {
  // The empty store still writes its "approvals" key, with an empty array.
  EXPECT_EQ(serialize_approval_store({}), "{\n  \"approvals\": []\n}");
  const ApprovalStore store{{record("approval-1-ab", "/docs/deck.pptx", "German", "approved")}};
  EXPECT_EQ(serialize_approval_store(store), k_one_record_store);
  EXPECT_EQ(parse_approval_store(k_one_record_store).value(), store);
  EXPECT_EQ(to_compact_json(approval_records_to_json({})), "[]");

  // Another zone reads back as UTC.
  std::string shifted(k_one_record_store);
  // 05:04:05.12 at +02:00 is 03:04:05.120 UTC: the offset is folded in and the two-digit fraction
  // means 120 ms.
  shifted.replace(shifted.find("2026-01-02T03:04:05.120Z"), 24, "2026-01-02T05:04:05.12+02:00");
  EXPECT_EQ(parse_approval_store(shifted)->approvals[0].approved_date,
            store.approvals[0].approved_date);
}

// One store error case: `from` is replaced once by `to` in the one-record store, and the parse
// must fail with `error`.
struct StoreErrorCase {
  std::string name;
  std::string from;  // replaced in the one-record store
  std::string to;
  std::string error;
};

void PrintTo(const StoreErrorCase& c, std::ostream* os) { *os << c.name; }

class StoreErrors : public ::testing::TestWithParam<StoreErrorCase> {};

// Each case's `from` must occur in the store text, or replace throws.
TEST_P(StoreErrors, GiveTheReaderMessage) {
  std::string text(k_one_record_store);
  text.replace(text.find(GetParam().from), GetParam().from.size(), GetParam().to);
  const auto store = parse_approval_store(text);
  ASSERT_FALSE(store);
  EXPECT_EQ(error_of(store), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    ApprovalStore, StoreErrors,
    ::testing::Values(
        StoreErrorCase{"WithoutStatus", ",\n      \"status\": \"approved\"", "",
                       "missing field `status` at line 16 column 1"},
        StoreErrorCase{"WithoutFileName", "\"file_name\": \"deck.pptx\",", "",
                       "missing field `file_name` at line 17 column 1"},
        StoreErrorCase{"WithoutApprovals", "\"approvals\"", "\"records\"",
                       "missing field `approvals` at line 17 column 1"},
        StoreErrorCase{"RepeatedKey", "\"language\": \"German\",",
                       "\"language\": \"German\", \"language\": \"French\",",
                       "duplicate field `language` at line 17 column 1"},
        StoreErrorCase{"DateNotRfc3339", "2026-01-02T03:04:05.120Z", "yesterday",
                       "input contains invalid characters at line 17 column 1"},
        StoreErrorCase{"IdAsNumber", "\"approval-1-ab\"", "7",
                       "invalid type: integer `7`, expected a string at line 17 column 1"},
        StoreErrorCase{
            "RecordAsList", "{\n      \"id\"", "[], {\n      \"id\"",
            "invalid type: sequence, expected struct ApprovalRecord at line 17 column 1"}),
    [](const ::testing::TestParamInfo<StoreErrorCase>& param) { return param.param.name; });

TEST(ApprovalStore, LoadAndSaveInTheDataFolder) {
  const test::TempDataFolder data;
  // The store lives in approval-baselines.json directly inside the data folder.
  EXPECT_EQ(approval_store_path(data.context).value(), data.folder() / "approval-baselines.json");
  // No file reads as an empty store, and the load does not create the folder.
  EXPECT_EQ(load_approval_store(data.context).value(), ApprovalStore{});
  EXPECT_FALSE(fs::exists(data.folder()));

  const ApprovalStore store{{record("approval-1-ab", "/docs/deck.pptx", "German", "approved")}};
  ASSERT_TRUE(save_approval_store(data.context, store));
  EXPECT_EQ(test::read_file(data.file("approval-baselines.json")), k_one_record_store);
  EXPECT_EQ(load_approval_store(data.context).value(), store);
}

TEST(ApprovalStore, FindAndLookUpTheApprovedRecord) {
  const test::TempDataFolder data;
  const std::vector<ApprovalRecord> records = {
      record("a", "/docs/deck.pptx", "German", "superseded"),
      record("b", "/docs/deck.pptx", "German", "Approved"),
      record("c", "/docs/deck.pptx", "French", "approved"),
      record("d", "/docs/deck.pptx", "German", "approved"),
      record("e", "/docs/deck.pptx", "German", "approved"),
  };
  // "d" is the first exact match: a is superseded, b's "Approved" differs in case, and c is
  // French. e also matches, but the earlier record wins.
  EXPECT_EQ(find_approved_record(records, "/docs/deck.pptx", "German")->id, "d");
  EXPECT_EQ(find_approved_record(records, "/docs/deck.pptx", "Dutch"), std::nullopt);
  // Paths are compared as text, so a "./" segment does not match the stored path.
  EXPECT_EQ(find_approved_record(records, "/docs/./deck.pptx", "German"), std::nullopt);

  // One kept reading throughout: every change of the file is seen.
  KeptApprovalStore kept;
  // No store file yet, so the job is a draft.
  EXPECT_EQ(lookup_approval_status("/docs/deck.pptx", "German", data.context, kept), "draft");
  ASSERT_TRUE(save_approval_store(data.context, {records}));
  EXPECT_EQ(lookup_approval_status("/docs/deck.pptx", "German", data.context, kept), "approved");
  EXPECT_EQ(lookup_approval_status("/docs/deck.pptx", "Greek", data.context, kept), "draft");
  EXPECT_EQ(lookup_approval_status("/docs//deck.pptx", "German", data.context, kept), "draft");

  // A store that cannot be read makes every job a draft, and so does an unresolvable folder.
  test::write_file(data.file("approval-baselines.json"), "{\"approvals\": [");
  EXPECT_EQ(lookup_approval_status("/docs/deck.pptx", "German", data.context, kept), "draft");
  // A context whose data folder cannot be resolved, used with its own fresh kept store.
  const AppContext no_folder{.local_data_folder = [] { return Result<fs::path>(fail("none")); }};
  KeptApprovalStore none;
  EXPECT_EQ(lookup_approval_status("/docs/deck.pptx", "German", no_folder, none), "draft");
}

// The crash and full-disk tests below run the writer in a child process and hear back what went
// wrong there, if anything, through a pipe.

struct Child {
  pid_t pid = -1;
  // Read end of the pipe the child writes its problem text to.
  int report = -1;  // read end
};

// In the child, the read end is closed and the body's problem, if any, is written. _exit then ends
// the child without running atexit handlers or flushing the parent's inherited stdio buffers. The
// parent closes its copy of the write end so its reads see end-of-file once the child is gone.
Child start_child(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string problem = body();
    if (!problem.empty()) (void)!::write(fds[1], problem.data(), problem.size());
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Waits for the child's end and answers what it reported, or its exit status.
std::string finish_child(const Child& child) {
  std::string out;
  char buffer[512];
  // Reads until end-of-file, which comes only when the child's write end closes at its exit.
  for (ssize_t got; (got = ::read(child.report, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(child.report);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A silent child that did not exit with 0 is described by its raw waitpid status. A kill by
  // SIGKILL leaves 9 there, as the durability test expects.
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out = "child ended with status " + std::to_string(status);
  }
  return out;
}

// A store of `n` records, each large enough that one save takes many write calls.
ApprovalStore store_of(size_t n) {
  // Record i gets id "approval-i" and a 2000-character approved_by. A store of any size is
  // therefore fully determined by its count, which lets a loaded store be checked against
  // store_of(count).
  ApprovalStore store;
  for (size_t i = 0; i < n; ++i) {
    ApprovalRecord r =
        record("approval-" + std::to_string(i), "/docs/deck.pptx", "German", "superseded");
    r.approved_by = std::string(2000, 'r');
    store.approvals.push_back(std::move(r));
  }
  return store;
}

IncrementalCache cache_of(size_t n) {
  // Same idea for the cache: document i has path "/docs/i.pptx" and one block holding 2000
  // characters, so a loaded cache equals cache_of(its size).
  IncrementalCache cache;
  for (size_t i = 0; i < n; ++i) {
    DocumentFingerprint fingerprint;
    fingerprint.path = "/docs/" + std::to_string(i) + ".pptx";
    fingerprint.document_hash = std::string(16, 'a');
    fingerprint.blocks.push_back(
        {"ppt/slides/slide1.xml", std::string(2000, 'l'), "slide", std::string(16, 'b'), 1, ""});
    cache.documents[fingerprint.path] = fingerprint;
  }
  return cache;
}

TEST(ApprovalDurability, AWriterKilledMidWayLeavesWholeFiles) {
  const test::TempDataFolder data;
  // Both files exist before the first kill, so a kill during the very first save still leaves
  // something to load.
  ASSERT_TRUE(save_approval_store(data.context, store_of(1)));
  ASSERT_TRUE(save_incremental_cache(data.context, cache_of(1)));
  // Sizes cycle through 1 to 40 records, so consecutive saves differ in length and a torn file
  // would be caught.
  constexpr size_t k_versions = 40;

  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const Child child = start_child([&]() -> std::string {
      ::close(ready[0]);
      // The loop never ends on its own; only the parent's SIGKILL stops the child.
      for (size_t i = 0;; ++i) {
        // For i = 0 the store has 1 record, for i = 39 it has 40, and for i = 40 it goes back to
        // 1.
        const size_t n = i % k_versions + 1;
        if (!save_approval_store(data.context, store_of(n))) return "store save failed";
        if (!save_incremental_cache(data.context, cache_of(n))) return "cache save failed";
        // The parent is told only after the first pair of saves, so every kill lands while saving
        // is already under way.
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
    });
    ::close(ready[1]);
    char signal_byte = 0;
    // Blocks until that byte arrives, so the sleep below is measured from a running writer.
    ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
    ::close(ready[0]);
    // Kill at a different point of the loop each round.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 1700));
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(finish_child(child), "child ended with status 9");

    // Whichever version survived must load whole: a partly written file would fail to parse or
    // would not equal store_of of its own count.
    const auto store = load_approval_store(data.context);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error();
    ASSERT_GE(store->approvals.size(), 1u);
    EXPECT_EQ(*store, store_of(store->approvals.size())) << "round " << round;
    const auto cache = load_incremental_cache(data.context);
    ASSERT_TRUE(cache) << "round " << round << ": " << cache.error();
    EXPECT_EQ(*cache, cache_of(cache->documents.size())) << "round " << round;
  }
}

TEST(ApprovalDurability, AFullFileSystemLeavesThePreviousFiles) {
  const test::TempDataFolder data;
  const Child child = start_child([&]() -> std::string {
    // A small tmpfs over the data folder's home in a mount namespace of this child alone; where
    // that is not allowed, a file-size limit makes the writes fail the same way.
    std::string expected = "No space left on device";
    // The new mount namespace, with propagation made private, keeps the 64 KiB tmpfs on the data
    // folder's home visible to this child only.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", data.home().c_str(), "tmpfs", 0, "size=64k") == 0;
    // Fallback: with SIGXFSZ ignored, writes past the limit fail with EFBIG ("File too large")
    // instead of killing the process.
    if (!mounted) {
      expected = "File too large";
      std::signal(SIGXFSZ, SIG_IGN);
      constexpr rlim_t k_limit = 65'536;
      const rlimit limit{k_limit, k_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no way to limit the file size";
    }
    // Two-record saves fit under the 64 KiB limit and set the contents the failed saves must
    // preserve.
    if (!save_approval_store(data.context, store_of(2))) return "small store not saved";
    if (!save_incremental_cache(data.context, cache_of(2))) return "small cache not saved";
    const std::string store_bytes = test::read_file(data.file("approval-baselines.json"));

    // 100 records of about 2000 bytes each exceed the limit, so this save must fail with the
    // expected system message.
    const Status store = save_approval_store(data.context, store_of(100));
    if (store || store.error() != expected) return "store: " + (store ? "saved" : store.error());
    const Status cache = save_incremental_cache(data.context, cache_of(100));
    if (cache || cache.error() != expected) return "cache: " + (cache ? "saved" : cache.error());

    if (load_approval_store(data.context).value_or(ApprovalStore{}) != store_of(2)) {
      return "store changed";
    }
    // Compared byte for byte as well, not only after parsing, so even a rewrite with equal content
    // would be caught.
    if (test::read_file(data.file("approval-baselines.json")) != store_bytes)
      return "bytes changed";
    if (load_incremental_cache(data.context).value_or(IncrementalCache{}) != cache_of(2)) {
      return "cache changed";
    }
    // Only the store and the cache may remain; any temporary file left by a failed save adds to
    // the count.
    const auto left =
        std::distance(fs::directory_iterator(data.folder()), fs::directory_iterator());
    if (left != 2) return "temporary files left: " + std::to_string(left - 2);
    return "";
  });
  // An empty report means the child passed every check and exited with 0.
  EXPECT_EQ(finish_child(child), "");
}

}  // namespace
}  // namespace qmx
