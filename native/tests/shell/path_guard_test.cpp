// The program's own commands under the page's path guard, as the shell fits it: each command
// with paths picked, dropped, never picked, swapped for links and climbing with "..".

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include "app/dispatch.h"
#include "batch_state/batch_state.h"
#include "shell/permissions.h"
#include "shell/picked_folders.h"
#include "shell/refusal_texts.h"
#include "shell/run.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::k_read_refused;
using test::k_write_refused;

namespace fs = std::filesystem;

// Pattern for refusing a batch's output root; the {} takes the full path. The cases below show
// that only the exact picked or dropped folder passes: a subfolder of "out", a link leading to
// another folder and a picked file all get this text.
constexpr std::string_view k_folder_refused =
    "Writing into {} is not allowed: it is not a folder picked in a dialog or dropped onto the "
    "window";
// Pattern that save_translated_file uses when the source is not an output of the last batch. The
// check goes by spelling, so "out/French/./a - French.docx" is refused although it names the same
// file as the real output.
constexpr std::string_view k_output_refused =
    "Saving {} is not allowed: it is not the output of a completed or unchanged job of the last "
    "batch";

// A real corpus document, copied into the picked, dropped and unpicked folders, so that a batch
// the guard lets through has something it can actually open and translate.
const std::string k_docx = test::corpus_dir() + "/docx/poi__55733.docx";

// The places of one test: what the user picked or dropped and what they did not, in a folder
// outside the application's own.
class PathGuardTest : public testing::Test {
 protected:
  // Order matters here: guard_page_paths must run before allow_picked, and the files and links
  // must exist before any pick or check looks at them.
  void SetUp() override {
    // root comes from resolve_page_path rather than the raw temporary path, so every path built
    // from it is in the form the guard compares against.
    root = *resolve_page_path(temp.path().string());
    for (const char* folder : {"picked", "dropped", "unpicked", "out", "other-out", "data"}) {
      fs::create_directories(root / folder);
    }
    const std::string document = test::read_file(k_docx);
    for (const char* file : {"picked/a.docx", "dropped/b.docx", "unpicked/c.docx"}) {
      test::write_file((root / file).string(), document);
    }
    // link.docx sits inside the dropped folder but leads to the unpicked file. out-link is a
    // folder link to other-out. Both let the cases show that the link's target decides, not its
    // spelling.
    fs::create_symlink(root / "unpicked" / "c.docx", root / "dropped" / "link.docx");
    fs::create_directory_symlink(root / "other-out", root / "out-link");

    // Points the application's data folder into the test's own folder. batch-state.json and
    // picked-folders.json then appear under data/com.quillmarch.studio, where later checks look
    // for them.
    context.local_data_folder = [data = root / "data"]() -> Result<fs::path> { return data; };
    // As start-up does: the shared batch state and the one asynchronous runtime.
    register_shared_state(*context.state);
    // The id string names the subfolder of the data folder. The fixture's scope receives the picks
    // that follow.
    guard_page_paths(context, scope, "com.quillmarch.studio");
    // One document picked for opening, the "out" folder picked for opening so it can serve as an
    // output folder, and saved.docx picked for saving before it exists.
    ASSERT_TRUE(allow_picked(scope, path("picked/a.docx"), PickKind::open));
    ASSERT_TRUE(allow_picked(scope, path("out"), PickKind::open));
    ASSERT_TRUE(allow_picked(scope, path("saved.docx"), PickKind::save));
    // What a drop onto the window does with its paths.
    ASSERT_TRUE(allow_picked(scope, path("dropped"), PickKind::open));
  }

  // Joins the relative path onto root without normalising it, so "." and ".." reach the guard
  // exactly as written; the climbing cases depend on this.
  std::string path(std::string_view relative) const { return (root / relative).string(); }

  // A mock batch into French, as the page sends its options.
  Json options(const std::vector<std::string>& files, const std::string& output_root) const {
    // Only files, languages and output_root vary between tests. The provider is "mock", and the
    // two ScopedEnv members clear the key and provider-override variables while the fixture
    // exists.
    BatchOptions options;
    options.files = files;
    options.languages = {"French"};
    options.output_root = output_root;
    options.provider = "mock";
    options.model = "gpt-5.4-mini";
    options.preset = "Corporate Professional";
    options.safe_corporate_mode = true;
    return batch_options_to_json(options);
  }

  // Feeds one call and waits for its answer (a batch answers from its task).
  Result<std::string> call(std::string_view name, Json payload) {
    // The answer may come from another thread (a batch answers from its task). The result is
    // therefore stored under the mutex, and the condition variable wakes this thread.
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<std::string>> answer;
    // A false return from dispatch_command is recorded as a test failure. The wait below still
    // bounds how long the test stays here.
    EXPECT_TRUE(dispatch_command(name, std::move(payload), context, [&](Result<std::string> r) {
      std::lock_guard lock(mutex);
      answer = std::move(r);
      answered.notify_all();
    }));
    std::unique_lock lock(mutex);
    // The predicate form of wait_for also covers an answer that arrives before the wait begins.
    // After one minute without an answer the call fails with "no answer" instead of hanging the
    // test.
    if (!answered.wait_for(lock, std::chrono::minutes(1), [&] { return answer.has_value(); })) {
      return fail("no answer");
    }
    return std::move(*answer);
  }

  // These members are declared before temp, scope and context. Members are destroyed in reverse
  // order, so context and scope go before the temporary folder, and the environment is handled
  // last.
  test::ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  test::ScopedEnv no_provider_override{"QMX_TRANSLATION_PROVIDER", std::nullopt};
  test::TempDir temp;
  fs::path root;
  FileScope scope;
  AppContext context;
};

// One document for the parameterised tests and whether the guard must let it through. The name
// also becomes the test's name through the generator lambda below.
struct DocumentCase {
  std::string name;
  std::string document;  // relative to the test's folder, or absolute
  bool allowed;
};
// googletest uses PrintTo when it prints a parameter in a failure message, so failures show the
// case name.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class GuardedDocuments : public PathGuardTest, public testing::WithParamInterface<DocumentCase> {
 protected:
  // Entries starting with '/' such as "/etc/passwd" are used as given; all others are joined onto
  // the test's folder.
  std::string document() const {
    const auto& c = GetParam();
    return c.document.front() == '/' ? c.document : path(c.document);
  }
  // A ".." path is refused before the scope is consulted, with its own text. So
  // "dropped/../unpicked/c.docx" expects that message, while every other refused document expects
  // k_read_refused with its full path.
  std::string refusal() const {
    const std::string d = document();
    if (d.find("..") != std::string::npos) return "The path " + d + " holds a \"..\" component";
    return fmt::format(k_read_refused, d);
  }
};

TEST_P(GuardedDocuments, InspectReadsOnlyDocumentsTheUserChose) {
  // The output root is the picked "out" folder, so only the document check differs between cases.
  auto answer = call("inspect_batch", Json{{"options", options({document()}, path("out"))}});
  if (GetParam().allowed) {
    EXPECT_TRUE(answer) << answer.error();
  } else {
    EXPECT_EQ(error_of(answer), refusal());
  }
}

TEST_P(GuardedDocuments, StartTranslatesOnlyDocumentsTheUserChose) {
  auto answer = call("start_batch", Json{{"options", options({document()}, path("out"))}});
  if (GetParam().allowed) {
    EXPECT_TRUE(answer) << answer.error();
  } else {
    // The refusal comes before the batch task starts: no batch-state.json in the data folder and
    // nothing copied into "out".
    EXPECT_EQ(error_of(answer), refusal());
    // Refused before the task: no state, no copy.
    EXPECT_FALSE(fs::exists(root / "data" / "com.quillmarch.studio" / "batch-state.json"));
    EXPECT_TRUE(fs::is_empty(root / "out"));
  }
}

// link_to_an_unpicked_file shows that the guard resolves links: the entry lies inside the dropped
// folder, yet it is refused because its target was never picked.
INSTANTIATE_TEST_SUITE_P(
    Documents, GuardedDocuments,
    testing::Values(DocumentCase{"picked_in_a_dialog", "picked/a.docx", true},
                    DocumentCase{"in_a_dropped_folder", "dropped/b.docx", true},
                    DocumentCase{"never_picked", "unpicked/c.docx", false},
                    // Inside what was dropped, but leading to a file that was not.
                    DocumentCase{"link_to_an_unpicked_file", "dropped/link.docx", false},
                    DocumentCase{"climbing_out_of_a_dropped_folder", "dropped/../unpicked/c.docx",
                                 false},
                    DocumentCase{"system_file", "/etc/passwd", false}),
    [](const testing::TestParamInfo<DocumentCase>& param) { return param.param.name; });

// Every refused output root is tried with the same picked document. The final start into "out"
// shows that the document itself was acceptable.
TEST_F(PathGuardTest, BatchesWriteOnlyIntoPickedFolders) {
  struct Case {
    std::string output_root;
    std::string error;
  };
  // The ".." check comes first, so this path gets the ".." text although "out" was picked.
  const std::string climbing = path("out/../other-out");
  // Six refused roots. other-out was never picked and out-link resolves to it. The empty string
  // fails as not absolute, which is why that text has two spaces.
  const Case cases[] = {
      {path("other-out"), fmt::format(k_folder_refused, path("other-out"))},
      {path("out-link"), fmt::format(k_folder_refused, path("out-link"))},
      {climbing, "The path " + climbing + " holds a \"..\" component"},
      // A folder inside a picked one is not the folder that was picked.
      {path("out/sub"), fmt::format(k_folder_refused, path("out/sub"))},
      // A picked document is no output folder.
      {path("picked/a.docx"), fmt::format(k_folder_refused, path("picked/a.docx"))},
      {"", "The path  is not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_root);
    EXPECT_EQ(error_of(call("start_batch",
                            Json{{"options", options({path("picked/a.docx")}, c.output_root)}})),
              c.error);
    // Checked after every case, so a write into other-out by any single case, out-link included,
    // is caught.
    EXPECT_TRUE(fs::is_empty(root / "other-out"));
  }
  auto done = call("start_batch", Json{{"options", options({path("picked/a.docx")}, path("out"))}});
  ASSERT_TRUE(done) << done.error();
  // Output layout: a folder per language, then "<stem> - <language>.docx".
  EXPECT_TRUE(fs::exists(root / "out" / "French" / "a - French.docx"));
}

// Picked folders are written to picked-folders.json in the data folder, and a later session reads
// them back as output folders.
TEST_F(PathGuardTest, AFolderPickedInAnEarlierSessionStaysAnOutputFolder) {
  const fs::path kept = root / "data" / "com.quillmarch.studio" / "picked-folders.json";
  ASSERT_TRUE(fs::exists(kept));
  // The list file is readable only by its owner (0600), and its folder is 0700.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::mask, fs::perms(0700));

  // The next session: nothing picked yet, the kept folders read at start.
  FileScope later;
  // next is a copy that receives the second session's guard, installed with later. It is then
  // assigned back, so the fixture's context carries that guard.
  AppContext next = context;
  guard_page_paths(next, later, "com.quillmarch.studio");
  context = next;
  // Only folders are kept, in the order they were picked: out, then dropped. The picked files
  // a.docx and saved.docx are not in the list.
  EXPECT_EQ(later.picked_folders, (std::vector<fs::path>{root / "out", root / "dropped"}));
  // Kept as an output folder only: its files are not readable for that alone.
  EXPECT_EQ(error_of(check_read(later, path("dropped/b.docx"))),
            fmt::format(k_read_refused, path("dropped/b.docx")));
  EXPECT_TRUE(check_output_folder(later, path("out")));
  EXPECT_EQ(error_of(check_output_folder(later, path("other-out"))),
            fmt::format(k_folder_refused, path("other-out")));

  // A damaged list starts the session with none, and the next pick writes it anew.
  test::write_file(kept.string(), "{\"not\": \"a list\"}");
  FileScope damaged;
  guard_page_paths(next, damaged, "com.quillmarch.studio");
  EXPECT_TRUE(damaged.picked_folders.empty());
  ASSERT_TRUE(allow_picked(damaged, path("other-out"), PickKind::open));
  EXPECT_EQ(*load_picked_folders(kept), (std::vector<fs::path>{root / "other-out"}));

  // A link put at the list's name is replaced by the list, never written through.
  const fs::path notes = root / "unpicked" / "notes.txt";
  test::write_file(notes.string(), "the user's notes");
  fs::remove(kept);
  fs::create_symlink(notes, kept);
  ASSERT_TRUE(allow_picked(damaged, path("picked"), PickKind::open));
  EXPECT_EQ(test::read_file(notes.string()), "the user's notes");
  // The damaged session still holds other-out, so the rewritten list has other-out first, then
  // picked.
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(*load_picked_folders(kept),
            (std::vector<fs::path>{root / "other-out", root / "picked"}));
}

// Kept folders are appended after the session's own, and any folder already present is skipped.
// Traced: session [dropped, out] plus kept [/x/a, out, /x/b, /x//a, /x/a]; out is skipped, and
// /x//a compares equal to /x/a element by element. The result is [dropped, out, /x/a, /x/b].
TEST_F(PathGuardTest, KeptFoldersJoinThoseOfTheSessionOnceEach) {
  const fs::path data = root / "data" / "com.quillmarch.studio";
  ASSERT_TRUE(save_picked_folders(data / "picked-folders.json",
                                  {"/x/a", root / "out", "/x/b", "/x//a", "/x/a"}));
  FileScope later;
  later.picked_folders = {root / "dropped", root / "out"};
  keep_picked_folders(later, data);
  EXPECT_EQ(later.picked_folders,
            (std::vector<fs::path>{root / "dropped", root / "out", "/x/a", "/x/b"}));
}

// Needs a finished batch first, so that a real output exists to be saved.
TEST_F(PathGuardTest, OnlyAFinishedOutputIsSavedAndOnlyWhereTheSaveDialogPicked) {
  auto done = call("start_batch", Json{{"options", options({path("picked/a.docx")}, path("out"))}});
  ASSERT_TRUE(done) << done.error();
  const std::string output = path("out/French/a - French.docx");
  const std::string saved = path("saved.docx");

  struct Case {
    std::string name;
    std::string output;
    std::string destination;
    std::string error;
  };
  // The glossary lies inside the application's own data folder, yet it is refused because it is
  // not a batch output. bashrc is an unpicked destination, and picked/a.docx was picked for
  // opening, not saving.
  const std::string glossary = path("data/com.quillmarch.studio/glossary.txt");
  const std::string bashrc = path("unpicked/.bashrc");
  const Case cases[] = {
      {"a data file", glossary, saved, fmt::format(k_output_refused, glossary)},
      {"a system file", "/etc/passwd", saved, fmt::format(k_output_refused, "/etc/passwd")},
      {"another spelling of the output", path("out/French/./a - French.docx"), saved,
       fmt::format(k_output_refused, path("out/French/./a - French.docx"))},
      {"an unpicked destination", output, bashrc, fmt::format(k_write_refused, bashrc)},
      {"a destination picked for opening", output, path("picked/a.docx"),
       fmt::format(k_write_refused, path("picked/a.docx"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("save_translated_file",
                            Json{{"output", c.output}, {"destination", c.destination}})),
              c.error);
  }
  // None of the refused saves created a file at its destination.
  EXPECT_FALSE(fs::exists(bashrc));
  EXPECT_FALSE(fs::exists(saved));

  // A successful save answers with the destination path as a compact JSON string and copies the
  // output byte for byte.
  EXPECT_EQ(*call("save_translated_file", Json{{"output", output}, {"destination", saved}}),
            to_compact_json(Json(saved)));
  EXPECT_EQ(test::read_file(saved), test::read_file(output));

  // A finished output that has gone since: the body's own message.
  fs::remove(output);
  EXPECT_EQ(
      error_of(call("save_translated_file", Json{{"output", output}, {"destination", saved}})),
      "Translated file does not exist yet: " + output);
}

TEST_F(PathGuardTest, ASavePickedPathSwappedForALinkIsReplacedNotFollowed) {
  auto done = call("start_batch", Json{{"options", options({path("picked/a.docx")}, path("out"))}});
  ASSERT_TRUE(done) << done.error();
  const std::string output = path("out/French/a - French.docx");
  const fs::path victim = root / "unpicked" / "victim.txt";
  test::write_file(victim.string(), "keep me");

  // The guard approves the picked path; then, before the copy, the entry becomes a link to a
  // file nobody picked.
  PathGuard approving = context.path_guard;
  // Wraps the real check: it approves first, then turns saved.docx into a link to victim. The
  // change thus falls between the check and the copy.
  context.path_guard.save_destination = [&](std::string_view destination) {
    auto checked = approving.save_destination(destination);
    fs::create_symlink(victim, root / "saved.docx");
    return checked;
  };
  EXPECT_EQ(
      *call("save_translated_file", Json{{"output", output}, {"destination", path("saved.docx")}}),
      to_compact_json(Json(path("saved.docx"))));
  // victim is untouched, and the link has been replaced by a regular file holding the output.
  EXPECT_EQ(test::read_file(victim.string()), "keep me");
  EXPECT_FALSE(fs::is_symlink(root / "saved.docx"));
  EXPECT_EQ(test::read_file(path("saved.docx")), test::read_file(output));

  // The folder of the picked path swapped for a link to another folder: nothing is written.
  ASSERT_TRUE(allow_picked(scope, path("deliver/copy.docx"), PickKind::save));
  context.path_guard.save_destination = [&](std::string_view destination) {
    auto checked = approving.save_destination(destination);
    fs::create_directory_symlink(root / "unpicked", root / "deliver");
    return checked;
  };
  EXPECT_EQ(error_of(call("save_translated_file",
                          Json{{"output", output}, {"destination", path("deliver/copy.docx")}})),
            path("deliver") + " changed after it was checked: it now leads to " + path("unpicked"));
  EXPECT_FALSE(fs::exists(root / "unpicked" / "copy.docx"));
}

// A default PathGuard has no checks installed. inspect_batch and start_batch both fail on the
// first document with "cannot be checked", before any scope decision.
TEST_F(PathGuardTest, AContextWithoutAGuardRefusesEveryPath) {
  context.path_guard = PathGuard{};
  EXPECT_EQ(error_of(call("inspect_batch",
                          Json{{"options", options({path("picked/a.docx")}, path("out"))}})),
            path("picked/a.docx") + " cannot be checked: no path guard is installed");
  EXPECT_EQ(error_of(call("start_batch",
                          Json{{"options", options({path("picked/a.docx")}, path("out"))}})),
            path("picked/a.docx") + " cannot be checked: no path guard is installed");
}

}  // namespace
}  // namespace qmx
