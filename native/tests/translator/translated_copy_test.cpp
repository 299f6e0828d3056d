/*
 * Tests write_translated_document, which copies an Office package entry by entry, sends the text
 * of suitable runs to a TranslationProvider and writes the archive through a temporary file beside
 * the output. It also tests the output-naming helpers. FakeProvider records every text it is asked
 * for and can answer through a callback, so tests can check calls, their order, and a failure at a
 * chosen point. Packages are built in code with the test_support helpers, read back through
 * ZipReader, and their translatable parts are checked for well-formedness with Expat. Sections
 * cover naming, run rewriting, the per-document translation map and counts, copying of entries,
 * the temporary file and replacement of the output, and the packages that are refused.
 */
#include "translator/translated_copy.h"

#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "office/content_blocks.h"
#include "office/inspection.h"
#include "office/main_part.h"
#include "office/package.h"
#include "test_support/test_support.h"
#include "translator/mock_provider.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Records every text it is asked for; answers T(text) unless told otherwise.
class FakeProvider final : public TranslationProvider {
 public:
  // When set, it decides every answer, failures included. When empty, the answer is "T(" + text +
  // ")", which tests look for in the copy.
  std::function<Result<std::string>(const std::string&)> answer;
  // Every requested text in call order, recorded before the answer is worked out, so a call that
  // fails is listed too.
  std::vector<std::string> calls;

  std::string name() const override { return "fake"; }
  Result<std::string> translate(const std::string& text, const TranslationRequest&) override {
    calls.push_back(text);
    if (answer) return answer(text);
    return "T(" + text + ")";
  }
};

// A Word paragraph with one run; xml:space="preserve" makes leading and trailing blanks in the run
// meaningful.
std::string paragraph(const std::string& inner) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + inner + "</w:t></w:r></w:p>";
}

// A PowerPoint shape with one paragraph holding one run.
std::string shape(const std::string& inner) {
  return "<p:sp><p:txBody><a:p><a:r><a:t>" + inner + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

struct Entry {
  ZipEntryInfo info;
  std::string content;
};

// Reads the whole archive from memory. Failures are reported as non-fatal test failures and the
// entries read so far are returned, or none when the archive cannot be opened, so the caller
// carries on with a shorter list. Directory entries keep empty content.
std::vector<Entry> read_entries(const std::string& path) {
  auto reader = ZipReader::open_bytes(test::read_file(path));
  EXPECT_TRUE(reader) << reader.error();
  std::vector<Entry> entries;
  if (!reader) return entries;
  for (uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto info = reader->entry(i);
    EXPECT_TRUE(info) << info.error();
    if (!info) break;
    Entry entry{*info, {}};
    if (!info->is_directory) {
      auto content = reader->read(i);
      EXPECT_TRUE(content) << content.error();
      if (content) entry.content = *content;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Content of the first entry with that name; records a failure and returns "" when there is none.
std::string part_of(const std::string& path, const std::string& name) {
  for (const Entry& entry : read_entries(path)) {
    if (entry.info.name == name) return entry.content;
  }
  ADD_FAILURE() << name << " is missing from " << path;
  return {};
}

// Expat is the well-formedness oracle; it reads UTF-8 and, after a byte-order mark, UTF-16.
std::string xml_error(const std::string& bytes) {
  // A null encoding lets Expat take the encoding from the byte-order mark or the XML declaration.
  XML_Parser parser = XML_ParserCreate(nullptr);
  // The whole part is parsed as one final buffer, so a truncated document is reported as an error.
  const bool ok =
      XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  // "" means well-formed. Callers compare against "" so a mismatch prints Expat's message.
  std::string message = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return message;
}

// Only parts the writer would translate are parsed, since media and other entries need not be XML.
void expect_translatable_parts_well_formed(const std::string& path, DocumentKind kind) {
  for (const Entry& entry : read_entries(path)) {
    if (!entry.info.is_directory &&
        is_translatable_part(TranslatableParts{kind}, entry.info.name)) {
      EXPECT_EQ(xml_error(entry.content), "") << entry.info.name << " of " << path;
    }
  }
}

// Sorted names of the entries directly inside the folder. The error_code overload turns a missing
// folder into an empty list rather than an exception, which tests use to show that nothing was
// created.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only the target language is set; FakeProvider ignores the request.
TranslationRequest french() {
  TranslationRequest request;
  request.target_language = "French";
  return request;
}

// ---------------------------------------------------------------------------------------------
// Output naming

struct NamingCase {
  const char* name;
  std::string document;
  std::string language;
  std::string expected;
};

class OutputNaming : public testing::TestWithParam<NamingCase> {};

TEST_P(OutputNaming, BuildsLanguageFolderAndFileName) {
  EXPECT_EQ(output_path("/Out", GetParam().document, GetParam().language), GetParam().expected);
}

// Cases show output_path as root/<folder>/<stem> - <language><extension>. The stem is everything
// before the last dot, and the extension keeps its case. A name without an extension, or whose
// only dot leads, gets .pptx. An empty or non-UTF-8 stem becomes Document. The language is passed
// through the same replacement in both the folder and the file name.
INSTANTIATE_TEST_SUITE_P(
    Writer, OutputNaming,
    testing::Values(
        NamingCase{"Plain", "/Docs/Deck.pptx", "French", "/Out/French/Deck - French.pptx"},
        NamingCase{"ExtensionKeepsCase", "/Docs/Deck.PPTX", "German",
                   "/Out/German/Deck - German.PPTX"},
        NamingCase{"OnlyLastDotSplits", "/Docs/Q3.report.docx", "French",
                   "/Out/French/Q3.report - French.docx"},
        NamingCase{"SlashInLanguage", "/Docs/Deck.pptx", "Portuguese/Brazil",
                   "/Out/Portuguese-Brazil/Deck - Portuguese-Brazil.pptx"},
        NamingCase{"TwoDots", "/Docs/Deck.pptx", "..", "/Out/--/Deck - --.pptx"},
        NamingCase{"OneDot", "/Docs/Deck.pptx", ".", "/Out/-/Deck - -.pptx"},
        NamingCase{"ParenthesesAndBlanksKept", "/Docs/Deck.pptx", "Chinese (Simplified)",
                   "/Out/Chinese (Simplified)/Deck - Chinese (Simplified).pptx"},
        NamingCase{"NoExtensionGivesPptx", "/Docs/README", "French",
                   "/Out/French/README - French.pptx"},
        NamingCase{"LeadingDotIsAllStem", "/Docs/.docx", "French",
                   "/Out/French/.docx - French.pptx"},
        NamingCase{"NoFileNameGivesDocument", "", "French", "/Out/French/Document - French.pptx"},
        NamingCase{"InvalidUtf8StemGivesDocument", "/Docs/\xFF\xFE.docx", "French",
                   "/Out/French/Document - French.docx"}),
    [](const testing::TestParamInfo<NamingCase>& param) { return std::string(param.param.name); });

// Each of the nine characters between the letters is replaced by '-'. The OneDot and TwoDots cases
// are the only dot names rewritten.
TEST(Writer, LanguageFolderNameReplacesOnlyUnsafeCharacters) {
  EXPECT_EQ(language_folder_name("a\"b*c/d:e<f>g?h\\i|j"), "a-b-c-d-e-f-g-h-i-j");
  // Three dots, or dots with other text, name an ordinary folder.
  EXPECT_EQ(language_folder_name("..."), "...");
  EXPECT_EQ(language_folder_name("..x"), "..x");
  EXPECT_EQ(language_folder_name("Fran\xC3\xA7"
                                 "ais (Canada)"),
            "Fran\xC3\xA7"
            "ais (Canada)");
}

// ---------------------------------------------------------------------------------------------
// Rewriting runs

struct RunCase {
  const char* name;
  std::string inner;     // the run's inner XML in the source
  std::string sent;      // what the provider is asked for; empty: no call
  std::string expected;  // the run's inner XML in the copy
};

class RunRewriting : public testing::TestWithParam<RunCase> {};

// The source run sits in word/document.xml. The whole part is compared, so any change outside the
// run fails the test.
TEST_P(RunRewriting, TranslatesCoresWithLetters) {
  const RunCase& c = GetParam();
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("out/in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph(c.inner))));
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(part_of(output, "word/document.xml"), test::docx_body(paragraph(c.expected)));
  // An empty sent field means no provider call and zero translated runs.
  if (c.sent.empty()) {
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_EQ(counts->translated_runs, 0u);
  } else {
    EXPECT_EQ(provider.calls, std::vector<std::string>{c.sent});
    EXPECT_EQ(counts->translated_runs, 1u);
  }
  expect_translatable_parts_well_formed(output, DocumentKind::Word);
}

// In these cases a run's core is its text without the surrounding blanks. It is sent only when it
// has more than one character and at least one letter, so digits, punctuation, blanks and a lone
// letter are copied as they stand. The blanks around a sent core are put back around its
// translation.
INSTANTIATE_TEST_SUITE_P(
    Writer, RunRewriting,
    testing::Values(
        RunCase{"BlanksKeptAroundTranslation", "  Hello world ", "Hello world",
                "  T(Hello world) "},
        RunCase{"OneLetter", "A", "", "A"}, RunCase{"Digits", "42", "", "42"},
        RunCase{"NumberAndPercent", "3.5 %", "", "3.5 %"},
        RunCase{"EnDashAlone", "\xE2\x80\x93", "", "\xE2\x80\x93"},
        RunCase{"OneAccentedLetter", " \xC3\xA9 ", "", " \xC3\xA9 "},
        RunCase{"BlanksOnly", "   ", "", "   "}, RunCase{"LetterAndDigit", "Q3", "Q3", "T(Q3)"},
        RunCase{"TwoLetters", "OK", "OK", "T(OK)"},
        RunCase{"Ideographs", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC",
                "T(\xE6\x97\xA5\xE6\x9C\xAC)"},
        // References are decoded before the provider sees the text, and encoded again after.
        RunCase{"AmpersandSentDecoded", "Q&amp;A", "Q&A", "T(Q&amp;A)"},
        RunCase{"UntranslatedReferenceWrittenAsCharacter", "&#65;", "", "A"},
        RunCase{"RawQuoteComesBackAsEntity", "'", "", "&apos;"}),
    [](const testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST(Writer, ControlCharactersInAnAnswerStillGiveWellFormedXml) {
  test::TempDir dir;
  const std::string source = dir.file("in.pptx");
  const std::string output = dir.file("in - French.pptx");
  test::make_package(source, test::minimal_pptx({test::slide_body(shape("Hello"))}));
  FakeProvider provider;
  // One fixed answer for every run, so the slide's only run receives it.
  provider.answer = [](const std::string&) -> Result<std::string> {
    return std::string("Bon\x01jour\x0B<&>\xEF\xBF\xBE");
  };
  ASSERT_TRUE(write_translated_document(source, output, french(), provider));
  const std::string slide = part_of(output, "ppt/slides/slide1.xml");
  EXPECT_EQ(xml_error(slide), "");
  // The expected text shows the writer's handling: characters XML does not allow are dropped, and
  // '<', '&' and '>' are escaped.
  EXPECT_NE(slide.find("<a:t>Bonjour&lt;&amp;&gt;</a:t>"), std::string::npos) << slide;
}

// The body is made to declare UTF-16 and is then encoded with a byte-order mark. The writer has to
// detect the encoding, send the decoded text and encode the translated part back in the same byte
// order.
TEST(Writer, Utf16PartIsWrittenBackInUtf16) {
  const auto utf16_body = [](const std::string& inner) {
    std::string body = test::docx_body(paragraph(inner));
    body.replace(body.find("UTF-8"), 5, "UTF-16");
    return body;
  };
  const struct {
    std::string name;
    PartEncoding encoding;
    std::string mark;
  } cases[] = {
      {"little endian", PartEncoding::Utf16Le, "\xFF\xFE"},
      {"big endian", PartEncoding::Utf16Be, "\xFE\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = dir.file("in.docx");
    const std::string output = dir.file("in - French.docx");
    const std::string utf16 = encode_part_text(utf16_body("Hello"), c.encoding);
    // Guards the fixture: without its mark, the part would not exercise encoding detection.
    ASSERT_EQ(utf16.substr(0, 2), c.mark);
    test::make_package(source, test::minimal_docx(utf16));
    FakeProvider provider;
    ASSERT_TRUE(write_translated_document(source, output, french(), provider));
    EXPECT_EQ(provider.calls, std::vector<std::string>{"Hello"});
    const std::string written = part_of(output, "word/document.xml");
    // Byte-exact comparison: the mark, byte order and declaration must all come back as they were.
    EXPECT_EQ(written, encode_part_text(utf16_body("T(Hello)"), c.encoding));
    EXPECT_EQ(xml_error(written), "");
  }
}

// ---------------------------------------------------------------------------------------------
// The translation map and the counts

TEST(Writer, OneProviderCallPerDistinctCoreInArchiveOrder) {
  test::TempDir dir;
  const std::string source = dir.file("deck.pptx");
  const std::string output = dir.file("deck - French.pptx");
  // Slide 1 holds Beta and then 40 shapes alternating 'Alpha' and ' Alpha  '. Slide 2 holds Gamma
  // and Beta again. Both spellings of Alpha share one core, so only three distinct cores reach the
  // provider.
  std::string first_slide = shape("Beta");
  for (int i = 0; i < 40; ++i) first_slide += shape(i % 2 == 0 ? "Alpha" : " Alpha  ");
  test::make_package(source,
                     test::minimal_pptx({test::slide_body(first_slide),
                                         test::slide_body(shape("Gamma") + shape("Beta"))}));
  FakeProvider provider;
  provider.answer = [](const std::string& text) -> Result<std::string> {
    return "\xC3\xA9" + text;  // one character longer
  };
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"Beta", "Alpha", "Gamma"}));
  // Map hits count like calls: 43 runs of four or five letters.
  EXPECT_EQ(counts->translated_runs, 43u);
  // Characters count cores only: Beta 4, forty Alphas of 5, Gamma 5 and the second Beta 4, giving
  // 213.
  EXPECT_EQ(counts->source_characters, 4u + 40u * 5u + 5u + 4u);
  // Each answer is one character longer than its core, so the total grows by one per run: 213 + 43
  // = 256.
  EXPECT_EQ(counts->translated_characters, counts->source_characters + 43u);
  const std::string slide = part_of(output, "ppt/slides/slide1.xml");
  // The padded run keeps its own blanks around the translated core, even though its translation
  // came from the map.
  EXPECT_NE(slide.find("<a:t> \xC3\xA9"
                       "Alpha  </a:t>"),
            std::string::npos);
  expect_translatable_parts_well_formed(output, DocumentKind::PowerPoint);
}

// The same provider object serves both calls. Hello being asked for twice shows the map is not
// carried from one document to the next.
TEST(Writer, EachDocumentStartsWithAnEmptyMap) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  FakeProvider provider;
  ASSERT_TRUE(write_translated_document(source, dir.file("a.docx"), french(), provider));
  ASSERT_TRUE(write_translated_document(source, dir.file("b.docx"), french(), provider));
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"Hello", "Hello"}));
}

// ---------------------------------------------------------------------------------------------
// Entries, options and the copy of untranslated content

// Sets every entry's modification time in an existing package.
void set_all_mtimes(const std::string& path, time_t when) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(i), when, 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

std::vector<time_t> all_mtimes(const std::string& path) {
  std::vector<time_t> times;
  int error = 0;
  // Opened read-only and released with zip_discard, so reading the times never rewrites the
  // archive.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return times;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    times.push_back(st.mtime);
  }
  zip_discard(archive);
  return times;
}

// The extra entries mix store, deflate and bzip2 methods, modes present and absent, a directory
// whose name ends in a backslash, and binary content. The copy must keep each entry's name, kind,
// method, permission bits and bytes, but stamp every entry with the time of writing.
TEST(Writer, CopiesEveryEntryWithItsMethodAndModeAndTheTimeOfWriting) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  auto entries = test::minimal_docx(test::docx_body(paragraph("42")));
  entries.push_back({"word/media/", "", 8, 040755});
  // Some Windows tools end a directory's name with a backslash; the copy keeps that name.
  entries.push_back({"word\\legacy\\", "", 0, 040700});
  entries.push_back(
      {"word/media/image1.png", std::string("\x89PNG\r\n\x1A\n\0\0", 10), 0, 0100600});
  entries.push_back(
      {"word/styles.xml", "<w:styles><w:t>Not translated</w:t></w:styles>", 12, 0100444});
  entries.push_back({"word/header1.xml", "<w:hdr><w:t>12</w:t></w:hdr>", 0, std::nullopt});
  test::make_package(source, entries);
  // Old source times mean the later time check cannot pass by copying the source's times.
  set_all_mtimes(source, 400000000);  // 1982

  FakeProvider provider;
  // before and after bracket the call; each written time must fall between them, with two seconds
  // of slack on either side.
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_TRUE(counts) << counts.error();
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  // Nothing to translate: no call and zero counts, yet a complete copy.
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_EQ(counts->translated_runs, 0u);
  EXPECT_EQ(counts->source_characters, 0u);
  EXPECT_EQ(counts->translated_characters, 0u);
  const auto original = read_entries(source);
  const auto copy = read_entries(output);
  // ASSERT so that indexing both lists below stays in range.
  ASSERT_EQ(copy.size(), original.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    SCOPED_TRACE(original[i].info.name);
    EXPECT_EQ(copy[i].info.name, original[i].info.name);
    EXPECT_EQ(copy[i].info.is_directory, original[i].info.is_directory);
    EXPECT_EQ(copy[i].info.method, original[i].info.method);
    ASSERT_EQ(copy[i].info.unix_mode.has_value(), original[i].info.unix_mode.has_value());
    if (copy[i].info.unix_mode) {
      // Only the permission bits are compared.
      EXPECT_EQ(*copy[i].info.unix_mode & 0777, *original[i].info.unix_mode & 0777);
    }
    EXPECT_EQ(copy[i].content, original[i].content);
  }
  // ZIP times have a resolution of two seconds.
  for (const time_t when : all_mtimes(output)) {
    EXPECT_GE(when, before - 2);
    EXPECT_LE(when, after + 2);
  }
}

// ---------------------------------------------------------------------------------------------
// The temporary file and the output's place

TEST(Writer, TemporaryFileBesideTheOutputWhileWriting) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("French/in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  FakeProvider provider;
  std::vector<std::string> seen;
  // The callback runs while the archive is being written, so listing the folder there shows what
  // exists mid-write.
  provider.answer = [&](const std::string& text) -> Result<std::string> {
    seen = folder_listing(dir.path() / "French");
    return text + "!";
  };
  ASSERT_TRUE(write_translated_document(source, output, french(), provider));
  // The archive goes straight into the temporary file: no scratch file of another name beside
  // it, which a killed run would leave behind.
  EXPECT_EQ(seen, std::vector<std::string>{"in - French.docx.tmp"});
  // After success the temporary name is gone, renamed onto the output.
  EXPECT_EQ(folder_listing(dir.path() / "French"), std::vector<std::string>{"in - French.docx"});
}

// A link planted at the temporary path is replaced, never followed: the file it points to
// stays as it was whether the copy succeeds or fails.
TEST(Writer, LinkAtTheTemporaryPathIsNotFollowed) {
  // Each pass uses a fresh folder: once with a provider that succeeds, once with one that fails on
  // its first call.
  for (const bool provider_fails : {false, true}) {
    SCOPED_TRACE(provider_fails ? "failure" : "success");
    test::TempDir dir;
    const std::string source = dir.file("in.docx");
    const std::string output = dir.file("out/in - French.docx");
    const std::string victim = dir.file("victim.txt");
    test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
    test::write_file(victim, "precious");
    fs::create_directory(dir.path() / "out");
    // The link sits at the exact temporary name the writer uses, output + ".tmp", and points
    // outside out/.
    fs::create_symlink(victim, output + ".tmp");
    FakeProvider provider;
    if (provider_fails) {
      provider.answer = [](const std::string&) -> Result<std::string> { return fail("down"); };
    }
    const auto counts = write_translated_document(source, output, french(), provider);
    EXPECT_EQ(counts.has_value(), !provider_fails);
    EXPECT_EQ(test::read_file(victim), "precious");
    // symlink_status looks at the path itself, so the check holds whether a file or nothing at all
    // remains there.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(output + ".tmp")), false);
    EXPECT_EQ(
        folder_listing(dir.path() / "out"),
        provider_fails ? std::vector<std::string>{} : std::vector<std::string>{"in - French.docx"});
  }
}

// Any name the file system takes works, up to the one whose temporary name ({name}.tmp) is
// the longest it takes; beyond that the temporary file cannot be created.
TEST(Writer, LongestOutputNames) {
  // These lengths assume the 255-byte name limit of common Linux file systems. 251 + 4 bytes of
  // ".tmp" gives 255 and is written; 252 gives 256 and fails.
  struct Case {
    size_t length;  // of the output's file name
    bool written;
  };
  for (const Case c : {Case{245, true}, Case{251, true}, Case{252, false}}) {
    SCOPED_TRACE(c.length);
    test::TempDir dir;
    const std::string source = dir.file("in.docx");
    test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
    // Five bytes of ".docx" plus a stem of 'n's make a name exactly c.length bytes long.
    const std::string name = std::string(c.length - 5, 'n') + ".docx";
    const std::string output = dir.file(name);
    FakeProvider provider;
    const auto counts = write_translated_document(source, output, french(), provider);
    if (c.written) {
      ASSERT_TRUE(counts) << counts.error();
      EXPECT_EQ(part_of(output, "word/document.xml"), test::docx_body(paragraph("T(Hello)")));
      EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"in.docx", name}));
    } else {
      ASSERT_FALSE(counts);
      // The message is the temporary path and the system's reason, and no file is left beside the
      // source.
      EXPECT_EQ(error_of(counts), "Could not create " + output + ".tmp: File name too long");
      EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"in.docx"});
    }
  }
}

// The earlier bytes at the output path are replaced whole. Afterwards the folder holds only the
// source and the new output.
TEST(Writer, ReplacesAnEarlierOutput) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  test::write_file(output, "earlier output");
  FakeProvider provider;
  ASSERT_TRUE(write_translated_document(source, output, french(), provider));
  EXPECT_EQ(part_of(output, "word/document.xml"), test::docx_body(paragraph("T(Hello)")));
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"in - French.docx", "in.docx"}));
}

// A directory at the output path makes the final step fail with the system's reason, and the
// directory and its contents stay.
TEST(Writer, FolderAtTheOutputPathIsNotReplaced) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  fs::create_directory(output);
  test::write_file(output + "/keep.txt", "kept");
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_FALSE(counts);
  EXPECT_EQ(error_of(counts), "Could not replace " + output + ": Is a directory");
  EXPECT_EQ(test::read_file(output + "/keep.txt"), "kept");
  // The finished copy is kept beside it rather than thrown away.
  EXPECT_EQ(xml_error(part_of(output + ".tmp", "word/document.xml")), "");
}

// A path ending in '/' has no file name, so the temporary file takes the default name shown, and
// the final step then meets the directory itself.
TEST(Writer, OutputPathWithoutFileNameUsesTheDefaultTemporaryName) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  fs::create_directory(dir.path() / "French");
  const std::string output = dir.file("French/");
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_FALSE(counts);
  EXPECT_EQ(error_of(counts), "Could not replace " + output + ": Is a directory");
  EXPECT_EQ(folder_listing(dir.path() / "French"),
            std::vector<std::string>{"quillmarch-output.pptx.tmp"});
}

// Marks a file immutable (which even root cannot rename over) and clears the mark on exit.
class ImmutableFile {
 public:
  // m_set records whether this object set the flag, so the destructor clears only a flag it set.
  explicit ImmutableFile(const std::string& path) : m_path(path) { m_set = set_flag(true); }
  ~ImmutableFile() {
    if (m_set) set_flag(false);
  }
  bool active() const { return m_set; }

 private:
  // Reads the inode flags, changes only the immutable bit and writes them back. It returns false
  // when the file cannot be opened or the file system or privileges refuse the change, which lets
  // the test skip.
  bool set_flag(bool on) {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::string m_path;
  bool m_set = false;
};

// With the output immutable, moving the finished copy onto it fails. The earlier output keeps its
// bytes and the finished temporary file stays.
TEST(Writer, FailedRenameLeavesTheEarlierOutputWhole) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  test::write_file(output, "earlier output");
  ImmutableFile guard(output);
  if (!guard.active()) GTEST_SKIP() << "the file system cannot mark " << output << " immutable";
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_FALSE(counts);
  EXPECT_EQ(error_of(counts), "Could not save " + output + ": Operation not permitted");
  EXPECT_EQ(test::read_file(output), "earlier output");
  EXPECT_TRUE(fs::exists(output + ".tmp"));
}

TEST(Writer, ProviderFailureOnTheThirdCoreLeavesNothingBehind) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(
      source,
      test::minimal_docx(test::docx_body(paragraph("One") + paragraph("Two") + paragraph("One") +
                                         paragraph("Three") + paragraph("Four"))));
  test::write_file(output, "earlier output");
  FakeProvider provider;
  // Calls are recorded before this runs, so size 3 means the third call. The second One is a map
  // hit and makes no call, so the third call is Three and Four is never sent.
  provider.answer = [&](const std::string& text) -> Result<std::string> {
    if (provider.calls.size() == 3) return fail("OpenAI request failed: timed out");
    return text;
  };
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_FALSE(counts);
  // The provider's message comes back unchanged, with no path or prefix added.
  EXPECT_EQ(error_of(counts), "OpenAI request failed: timed out");
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(test::read_file(output), "earlier output");
  // The earlier output is untouched and no temporary file remains.
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"in - French.docx", "in.docx"}));
}

// A directory at the temporary path makes creation fail before any provider call, and no output
// appears.
TEST(Writer, TemporaryFileThatCannotBeCreated) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(paragraph("Hello"))));
  fs::create_directory(output + ".tmp");
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_FALSE(counts);
  EXPECT_EQ(error_of(counts), "Could not create " + output + ".tmp: Is a directory");
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_FALSE(fs::exists(output));
}

TEST(Writer, PackageRuleFailuresPassUnchanged) {
  test::TempDir dir;
  FakeProvider provider;
  const std::string text_file = dir.file("notes.txt");
  test::write_file(text_file, "plain");
  // The extension is checked before the file is opened as an archive.
  EXPECT_EQ(error_of(write_translated_document(text_file, dir.file("o/x.txt"), french(), provider)),
            "Unsupported file extension: txt");
  const std::string not_zip = dir.file("plain.docx");
  test::write_file(not_zip, "not a zip archive at all");
  auto counts = write_translated_document(not_zip, dir.file("o/x.docx"), french(), provider);
  ASSERT_FALSE(counts);
  // rfind at 0 is a starts-with check; the rest of the message comes from the zip reader.
  EXPECT_EQ(error_of(counts).rfind(not_zip + " is not a readable Office file: ", 0), 0u)
      << error_of(counts);
  // The o folder is never created, so the missing-folder case of folder_listing gives the empty
  // list.
  EXPECT_EQ(folder_listing(dir.file("o")), std::vector<std::string>{});
}

// An empty file is no archive for any reader, as any other file that is not one.
TEST(Writer, EmptyFileIsNoArchiveForEveryReader) {
  test::TempDir dir;
  // Copying and inspection add the path prefix; fingerprinting returns the reader's message alone.
  for (const std::string bytes : {"", "not a zip archive at all"}) {
    SCOPED_TRACE(bytes);
    const std::string source = dir.file("in.docx");
    test::write_file(source, bytes);
    FakeProvider provider;
    const std::string message = source + " is not a readable Office file: Not a zip archive";
    EXPECT_EQ(error_of(write_translated_document(source, dir.file("out.docx"), french(), provider)),
              message);
    EXPECT_EQ(error_of(inspect_document(source)), message);
    EXPECT_EQ(error_of(fingerprint_document(source)), "Not a zip archive");
  }
}

// Markup that a run's text rules would misread: the run is copied as it stands and never sent
// to the provider, and the part stays well-formed.
TEST(Writer, RunsWithMarkupAreCopiedUnchanged) {
  // The kept paragraphs hold a comment, CDATA and a processing instruction. The first run's
  // attribute hides a '>' inside quotes. Only Hello and World are sent, and the whole part is
  // compared byte for byte.
  const std::string kept =
      "<w:p><w:r><w:t>a<!-- note --> b</w:t></w:r></w:p>"
      "<w:p><w:r><w:t><![CDATA[Q & A <here>]]></w:t></w:r></w:p>"
      "<w:p><w:r><w:t>x<?pi data?>y</w:t></w:r></w:p>";
  const auto body = [&](const std::string& first, const std::string& last) {
    return test::docx_body("<w:p><w:r><w:t xml:space=\"preserve\" w:x=\"a>b\">" + first +
                           "</w:t></w:r></w:p>" + kept + paragraph(last));
  };
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  test::make_package(source, test::minimal_docx(body("Hello", "World")));
  // Shows the fixture itself is well-formed, so any error found afterwards comes from the writer.
  ASSERT_EQ(xml_error(body("Hello", "World")), "");
  FakeProvider provider;
  ASSERT_TRUE(write_translated_document(source, output, french(), provider));
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"Hello", "World"}));
  const std::string written = part_of(output, "word/document.xml");
  EXPECT_EQ(written, body("T(Hello)", "T(World)"));
  EXPECT_EQ(xml_error(written), "");
}

// A package with two entries of one name: the copy could not hold both.
TEST(Writer, TwoEntriesOfOneNameAreRefused) {
  for (const std::string name : {"word/document.xml", "word/media/a.png"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string source = dir.file("twice.docx");
    // The second entry is written under a stand-in of the same length, then renamed in place.
    std::string stand_in = name;
    // One character five from the end, inside the stem for both names, is changed; the length
    // stays the same.
    stand_in[stand_in.size() - 5] = '#';
    std::vector<test::FixtureEntry> entries =
        test::minimal_docx(test::docx_body(paragraph("Hello")));
    // For the main part, the first copy already comes from minimal_docx.
    if (name != "word/document.xml") entries.push_back({name, "first", 0});
    entries.push_back({stand_in, "second", 0});
    test::make_package(source, entries);
    std::string bytes = test::read_file(source);
    // Each occurrence, in the local header and in the central directory, gets the real name. The
    // equal length keeps every offset valid, so the archive reads as two entries of one name.
    for (size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in)) {
      bytes.replace(at, stand_in.size(), name);
    }
    test::write_file(source, bytes);
    fs::create_directory(dir.path() / "out");
    FakeProvider provider;
    const auto counts =
        write_translated_document(source, dir.file("out/twice.docx"), french(), provider);
    ASSERT_FALSE(counts);
    EXPECT_EQ(error_of(counts),
              source + " is not a readable Office file: part " + name + " appears twice");
    // The refusal comes before any run is sent and before any file is written in out/.
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_EQ(folder_listing(dir.path() / "out"), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------------------------
// Packages that Office refuses

struct RefusalCase {
  const char* name;
  std::string file_name;
  std::vector<test::FixtureEntry> entries;
  std::string message;  // after "{path} "
  // Texts translated before the refusal: a DOCTYPE is found when the writer reaches its part.
  std::vector<std::string> calls = {};
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, RefusedWithoutOutput) {
  const RefusalCase& c = GetParam();
  test::TempDir dir;
  const std::string source = dir.file(c.file_name);
  test::make_package(source, c.entries);
  // The out folder exists beforehand, so an empty listing shows that neither the output nor a
  // temporary file was left.
  fs::create_directory(dir.path() / "out");
  FakeProvider provider;
  auto counts =
      write_translated_document(source, dir.file("out/" + c.file_name), french(), provider);
  ASSERT_FALSE(counts);
  EXPECT_EQ(error_of(counts), source + " " + c.message);
  EXPECT_EQ(provider.calls, c.calls);
  EXPECT_EQ(folder_listing(dir.path() / "out"), std::vector<std::string>{});
}

// Returns a copy with one more entry; taking the list by value leaves shared fixture vectors
// unchanged.
std::vector<test::FixtureEntry> with(std::vector<test::FixtureEntry> entries,
                                     const test::FixtureEntry& extra) {
  entries.push_back(extra);
  return entries;
}

const std::string k_hello_docx = test::docx_body(paragraph("Hello"));
// The Word body without its XML declaration, after a prolog that declares a DOCTYPE.
std::string docx_with_doctype() {
  const std::string body = test::docx_body(paragraph("&e;"));
  return "<?xml version=\"1.0\"?>\n<!-- generated -->\n<!DOCTYPE r [<!ENTITY e SYSTEM "
         "\"http://example.invalid/\">]>\n" +
         body.substr(body.find('\n') + 1);
}

// PartInsidePartIgnoringAsciiCase shows that the nesting check folds ASCII case and names each
// part as the package spells it. DoctypeInLaterSlide shows that slide 1 was already sent before
// slide 2's DOCTYPE stopped the copy.
INSTANTIATE_TEST_SUITE_P(
    Writer, Refusals,
    testing::Values(
        RefusalCase{"WordWithoutDocumentPart",
                    "theme.docx",
                    {{"[Content_Types].xml", "<Types/>"}, {"theme/theme/theme1.xml", "<a:theme/>"}},
                    "is not a Word document: it has no word/document.xml"},
        // The kind follows the extension: slides in a .docx are not a Word document.
        RefusalCase{"SlidesNamedDocx", "slides.docx",
                    test::minimal_pptx({test::slide_body(shape("Hello"))}),
                    "is not a Word document: it has no word/document.xml"},
        RefusalCase{"PresentationWithoutPresentationPart",
                    "deck.pptx",
                    {{"[Content_Types].xml", "<Types/>"},
                     {"ppt/slides/slide1.xml", test::slide_body(shape("Hello"))}},
                    "is not a PowerPoint presentation: it has no ppt/presentation.xml"},
        RefusalCase{
            "PartInsidePart", "derived.docx",
            with(test::minimal_docx(k_hello_docx), {"word/document.xml/image1.gif", "GIF89a"}),
            "is not a readable Office file: part word/document.xml/image1.gif lies inside "
            "part word/document.xml"},
        RefusalCase{"PartInsidePartIgnoringAsciiCase", "derived.docx",
                    with(test::minimal_docx(k_hello_docx), {"Word/Document.XML/a.bin", "x"}),
                    "is not a readable Office file: part Word/Document.XML/a.bin lies inside "
                    "part word/document.xml"},
        RefusalCase{"DoctypeInDocument", "xxe.docx", test::minimal_docx(docx_with_doctype()),
                    "is not a readable Office file: part word/document.xml has a DOCTYPE "
                    "declaration"},
        RefusalCase{"DoctypeInLaterSlide",
                    "xxe.pptx",
                    test::minimal_pptx({test::slide_body(shape("Hello")),
                                        "\xEF\xBB\xBF<!DOCTYPE p:sld>" + test::slide_body("")}),
                    "is not a readable Office file: part ppt/slides/slide2.xml has a DOCTYPE "
                    "declaration",
                    {"Hello"}}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

struct BodyCase {
  const char* name;
  std::string rels;                         // of the package: "_rels/.rels"
  bool with_usual_body = true;              // a word/document.xml beside word/document2.xml
  std::string body = "word/document2.xml";  // where the relationship points, named in `rels`
  // The part translated as the body, or the writer's refusal.
  std::string translated = "word/document2.xml";
  // When non-empty, the message expected after the source path; the case then expects no output.
  std::string refusal;
};

using test::office_document_relationship;
using test::package_relationships;

// gtest parameter names accept only letters, digits and underscores, so every other character of
// the descriptive case name becomes '_'.
std::string print_body_case(const testing::TestParamInfo<BodyCase>& param) {
  std::string name = param.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

// The Word body is the part that the package relationship names, as an XML reader reads it,
// wherever it lies; word/document.xml is the body only when the relationship names no main
// part. Inspection, the blocks and the writer agree on it, and the other part is left as it is.
class WordBody : public testing::TestWithParam<BodyCase> {};

TEST_P(WordBody, IsWhereTheRelationshipPutsIt) {
  const BodyCase& c = GetParam();
  test::TempDir dir;
  std::vector<test::FixtureEntry> entries = {
      {"[Content_Types].xml",
       test::content_types("<Default Extension=\"rels\" ContentType=\"application/"
                           "vnd.openxmlformats-package.relationships+xml\"/>" +
                           test::word_body_override("/" + c.body))},
      {"_rels/.rels", c.rels},
      {c.body, test::docx_body(paragraph("Hello"))},
      {"word/_rels/" + c.body.substr(5) + ".rels",
       package_relationships("<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                             "officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>")},
  };
  // The usual body holds 'Old text', so the recorded call shows which of the two parts was
  // translated.
  if (c.with_usual_body) {
    entries.insert(entries.begin() + 2,
                   {"word/document.xml", test::docx_body(paragraph("Old text"))});
  }
  const std::string source = dir.file("in.docx");
  test::make_package(source, entries);
  const std::string output = dir.file("out/in - French.docx");
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  if (!c.refusal.empty()) {
    EXPECT_EQ(error_of(counts), source + c.refusal);
    EXPECT_FALSE(fs::exists(output));
    return;
  }
  ASSERT_TRUE(counts) << counts.error();
  // The text held by the part the case expects to be translated.
  const std::string text = c.translated == "word/document.xml" ? "Old text" : "Hello";
  EXPECT_EQ(provider.calls, std::vector<std::string>{text});
  const auto original = read_entries(source);
  const auto copy = read_entries(output);
  ASSERT_EQ(copy.size(), original.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(copy[i].info.name, original[i].info.name);
    // Only the chosen part changes. Every other entry, including the body not chosen, is copied
    // byte for byte.
    if (copy[i].info.name == c.translated) {
      EXPECT_NE(copy[i].content.find("T(" + text + ")"), std::string::npos);
    } else {
      EXPECT_EQ(copy[i].content, original[i].content) << original[i].info.name;
    }
  }

  // Inspection and fingerprinting must pick the same body: the estimate equals the text's length,
  // and the only block is the first of that part.
  const auto profile = inspect_document(source);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->estimated_characters, text.size());
  const auto fingerprint = fingerprint_document(source);
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  ASSERT_EQ(fingerprint->blocks.size(), 1u);
  EXPECT_EQ(fingerprint->blocks[0].id, c.translated + "#1");
  EXPECT_EQ(fingerprint->blocks[0].label, "Page/content block 1");
  EXPECT_EQ(fingerprint->blocks[0].text_excerpt, text);
}

const std::string k_to_body = office_document_relationship("word/document2.xml");
const std::string k_no_body = ": it has no word/document.xml";
const std::string k_usual = "word/document.xml";

// A relationship hidden from an XML reader (comment, CDATA, processing instruction), or carried by
// a duplicate Target or a DOCTYPE entity, falls back to word/document.xml, or is refused when
// there is none. UTF-16, single quotes, another attribute order, the strict type, a './' segment,
// a leading '/' and a prefixed element are all still read.
INSTANTIATE_TEST_SUITE_P(
    Writer, WordBody,
    testing::Values(
        BodyCase{"document2 with its own relationships", package_relationships(k_to_body), false},
        BodyCase{"document22",
                 package_relationships(office_document_relationship("/word/document22.xml")), false,
                 "word/document22.xml", "word/document22.xml"},
        BodyCase{"an orphan word/document.xml beside it", package_relationships(k_to_body)},
        BodyCase{"in a comment", package_relationships("<!--" + k_to_body + "-->"), true,
                 "word/document2.xml", k_usual},
        BodyCase{"in a comment, no usual body", package_relationships("<!--" + k_to_body + "-->"),
                 false, "word/document2.xml", "", " is not a Word document" + k_no_body},
        BodyCase{"in CDATA", package_relationships("<![CDATA[" + k_to_body + "]]>"), true,
                 "word/document2.xml", k_usual},
        BodyCase{"in a processing instruction", package_relationships("<?x " + k_to_body + "?>"),
                 true, "word/document2.xml", k_usual},
        BodyCase{"a duplicate Target",
                 package_relationships(k_to_body.substr(0, k_to_body.size() - 2) +
                                       " Target=\"word/document.xml\"/>"),
                 true, "word/document2.xml", k_usual},
        BodyCase{"a DOCTYPE with an entity",
                 "<!DOCTYPE r [<!ENTITY t \"word/document2.xml\">]>" +
                     package_relationships(office_document_relationship("&t;"))
                         .substr(test::k_xml_declaration.size()),
                 true, "word/document2.xml", k_usual},
        BodyCase{"UTF-16 LE with its mark",
                 test::ascii_as_utf16(
                     "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
                         package_relationships(k_to_body).substr(test::k_xml_declaration.size()),
                     std::endian::little)},
        BodyCase{"single quotes and attributes in another order",
                 package_relationships("<Relationship Target='word/document2.xml' "
                                       "Type='http://schemas.openxmlformats.org/officeDocument/"
                                       "2006/relationships/officeDocument' Id='rId1'/>")},
        BodyCase{"the strict relationship type",
                 package_relationships("<Relationship Id=\"rId1\" Type=\"http://purl.oclc.org/"
                                       "ooxml/officeDocument/relationships/officeDocument\" "
                                       "Target=\"word/document2.xml\"/>")},
        BodyCase{"a target with a dot segment",
                 package_relationships(office_document_relationship("./word/document2.xml"))},
        BodyCase{"a prefixed Relationship element",
                 "<r:Relationships xmlns:r=\"http://schemas.openxmlformats.org/package/2006/"
                 "relationships\">" +
                     k_to_body.substr(0, 1) + "r:" + k_to_body.substr(1) + "</r:Relationships>"}),
    print_body_case);

// The DOCTYPE inside a comment and the escaped one inside text do not count. The .htm part is not
// translatable, so its DOCTYPE is ignored. The run's decoded text reaches the provider.
TEST(Writer, DoctypeCountsOnlyInThePrologOfTranslatableParts) {
  test::TempDir dir;
  const std::string source = dir.file("in.docx");
  const std::string output = dir.file("in - French.docx");
  auto entries = test::minimal_docx(
      test::docx_body("<!-- <!DOCTYPE x> -->" + paragraph("&lt;!DOCTYPE html&gt; Hello")));
  entries.push_back({"word/afchunk.htm", "<!DOCTYPE html><html></html>"});
  entries.push_back({"word/media/", ""});
  test::make_package(source, entries);
  FakeProvider provider;
  auto counts = write_translated_document(source, output, french(), provider);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(provider.calls, std::vector<std::string>{"<!DOCTYPE html> Hello"});
  expect_translatable_parts_well_formed(output, DocumentKind::Word);
}

// A repeated run is translated once per document; a run above 1 MiB is not kept for its repeats
// (so that a huge run is not held twice more until the end), and each occurrence is sent.
TEST(Writer, OnlyRunsUpToOneMebibyteAreKeptForTheirRepeats) {
  test::TempDir dir;
  // large is one byte above 1 MiB (2^20 | 1 = 1048577 bytes), and limit is exactly 1 MiB. The
  // second Hello and the second limit are map hits, while the second large is sent again.
  const std::string large(size_t{1} << 20 | 1, 'w');
  const std::string limit(size_t{1} << 20, 'v');
  const std::string source = dir.file("in.docx");
  test::make_package(source, test::minimal_docx(test::docx_body(
                                 paragraph("Hello") + paragraph(large) + paragraph(limit) +
                                 paragraph("Hello") + paragraph(large) + paragraph(limit))));
  FakeProvider provider;
  ASSERT_TRUE(write_translated_document(source, dir.file("out.docx"), french(), provider));
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"Hello", large, limit, large}));
  EXPECT_EQ(part_of(dir.file("out.docx"), "word/document.xml"),
            test::docx_body(paragraph("T(Hello)") + paragraph("T(" + large + ")") +
                            paragraph("T(" + limit + ")") + paragraph("T(Hello)") +
                            paragraph("T(" + large + ")") + paragraph("T(" + limit + ")")));
}

// Packages the reader refuses from their layout alone fail the copy with inspection's message,
// and fingerprinting with the reader's; the provider is never called and nothing is written.
TEST(Writer, LayoutFailuresAreThoseOfInspection) {
  // Every part is stored with method 0 and its true CRC and size, so raw_zip can lay the bytes out
  // by hand.
  const std::vector<test::RawEntry> sound = test::stored_entries(test::minimal_docx(k_hello_docx));
  std::vector<test::RawEntry> shared = sound;
  // Adds a record named word/styles.xml that points at the local header of sound[2],
  // word/document.xml per the expected message, so two central records cover one body.
  shared.push_back(sound[2]);
  shared.back().name = "word/styles.xml";
  shared.back().shares_header_of = 2;
  std::string renamed = test::raw_zip(sound);
  // The local header's name no longer matches its central record.
  renamed[renamed.find("[Content_Types].xml")] = '(';  // in the first local header only
  std::vector<test::RawEntry> huge = sound;
  // Four empty stored entries, each claiming 1 GiB uncompressed: 4 x 2^30 bytes is 4 GiB, and the
  // real parts push the total past it.
  for (int i = 0; i < 4; ++i) {
    huge.push_back({"word/media/image" + std::to_string(i) + ".bin", "", 0, 0, 1u << 30});
  }
  struct Case {
    const char* name;
    std::string archive;
    std::string reader_message;  // what fingerprinting says
    std::string message;         // after the path
  };
  const Case cases[] = {
      {"two records on one body", test::raw_zip(shared),
       "entries word/document.xml and word/styles.xml overlap",
       " is not a readable Office file: entries word/document.xml and word/styles.xml overlap"},
      {"local header with another name", renamed, "Zip archive inconsistent",
       " is not a readable Office file: Zip archive inconsistent"},
      {"more than 4 GiB in all", test::raw_zip(huge), "", " would unpack to more than 4 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = dir.file("in.docx");
    test::write_file(source, c.archive);
    fs::create_directory(dir.path() / "out");
    FakeProvider provider;
    auto counts = write_translated_document(source, dir.file("out/in.docx"), french(), provider);
    ASSERT_FALSE(counts);
    EXPECT_EQ(error_of(counts), source + c.message);
    EXPECT_EQ(error_of(inspect_document(source)), source + c.message);
    // An empty reader_message means fingerprinting gives the same prefixed message as the copy.
    EXPECT_EQ(error_of(fingerprint_document(source)),
              c.reader_message.empty() ? source + c.message : c.reader_message);
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_EQ(folder_listing(dir.path() / "out"), std::vector<std::string>{});
  }
}

// Every file of the corpus of bad documents is refused and leaves nothing behind.
TEST(Writer, CorpusOfBadDocumentsLeavesNothingBehind) {
  const auto files = test::corpus_files("bad");
  ASSERT_FALSE(files.empty()) << "no corpus at " << test::corpus_dir();
  // Exact messages are checked only for these three files; every other file must simply fail with
  // a non-empty message.
  const std::map<std::string, std::string> known = {
      {"poi__stress025.docx", "is not a Word document: it has no word/document.xml"},
      {"poi__OPCCompliance_DerivedPartNameFAIL.docx",
       "is not a readable Office file: part word/document.xml/image1.gif lies inside part "
       "word/document.xml"},
      {"poi__ExternalEntityInText.docx",
       "is not a readable Office file: part word/document.xml has a DOCTYPE declaration"},
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    test::TempDir dir;
    const std::string name = fs::path(file).filename().string();
    // The real MockProvider: a file that got as far as translation would produce output and fail
    // the listing check.
    MockProvider provider;
    auto counts = write_translated_document(file, dir.file("French/" + name), french(), provider);
    ASSERT_FALSE(counts);
    EXPECT_FALSE(error_of(counts).empty());
    if (const auto expected = known.find(name); expected != known.end()) {
      EXPECT_EQ(error_of(counts), file + " " + expected->second);
    }
    EXPECT_EQ(folder_listing(dir.path() / "French"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qmx
