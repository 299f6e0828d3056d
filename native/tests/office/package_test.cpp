/*
 * Checks the package layer piece by piece: how a path's extension sets the document kind and base
 * name, how the size limit is read from two environment variables, and which archives open_package
 * refuses. It also covers which part names count as translatable, finding one part name nested
 * under another, scanning text runs, decoding and escaping XML references, and converting a part's
 * encoding both ways. Several tests use inputs of millions of bytes, so a scan slower than linear
 * would run past the test timeout.
 */
#include "office/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::ScopedEnv;
using test::TempDir;

struct KindCase {
  const char* name;
  std::string path;
  std::string extension;
  DocumentKind kind;
  std::string base_name;
};

class DocumentKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(DocumentKindTest, GivesKindExtensionAndBaseName) {
  const KindCase& c = GetParam();
  // The path is returned unchanged, the extension is lower-cased, and only the last extension is
  // removed to form the base name.
  auto info = document_kind(c.path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, c.path);
  EXPECT_EQ(info->extension, c.extension);
  EXPECT_EQ(info->kind, c.kind);
  EXPECT_EQ(info->base_name, c.base_name);
}

// "..docx" keeps "." as its stem. A stem that is not valid UTF-8 is replaced by "Document" instead
// of being refused.
INSTANTIATE_TEST_SUITE_P(
    Package, DocumentKindTest,
    testing::Values(
        KindCase{"upper_case_extension", "/decks/Deck.PPTX", "pptx", DocumentKind::PowerPoint,
                 "Deck"},
        KindCase{"dots_in_stem", "Q3.report.docx", "docx", DocumentKind::Word, "Q3.report"},
        KindCase{"unicode_stem", "out/Bericht Ü.docx", "docx", DocumentKind::Word, "Bericht Ü"},
        KindCase{"dot_dot_stem", "..docx", "docx", DocumentKind::Word, "."},
        KindCase{"slides_named_docx", "slides.docx", "docx", DocumentKind::Word, "slides"},
        KindCase{"invalid_utf8_stem", "ab\xff.docx", "docx", DocumentKind::Word, "Document"}),
    [](const testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

TEST(Package, DocumentKindRefusesOtherExtensions) {
  struct Case {
    const char* path;
    const char* message;
  };
  // A name that is only a dot and an extension, like ".docx", has an empty extension, the same for
  // "dir/.." and "name.". An extension that is not valid UTF-8 shows as empty in the message. The
  // last case shows that lower-casing goes beyond ASCII, and the extra letter keeps it from
  // matching docx.
  const Case cases[] = {
      {"notes.txt", "Unsupported file extension: txt"},
      {"README", "Unsupported file extension: "},
      {".docx", "Unsupported file extension: "},
      {"dir/..", "Unsupported file extension: "},
      {"Deck.PPTM", "Unsupported file extension: pptm"},
      {"name.", "Unsupported file extension: "},
      {"x.\xff", "Unsupported file extension: "},
      {"ДОК.DOCX\xce\xa3", "Unsupported file extension: docxς"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = document_kind(c.path);
    ASSERT_FALSE(info);
    EXPECT_EQ(error_of(info), c.message);
  }
}

// A sparse file of the given size (no blocks written).
std::string sized_file(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.file(name);
  test::write_file(path, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST(Package, SizeLimitComesFromTheEnvironment) {
  TempDir dir;
  const off_t mb = 1048576;
  struct Case {
    const char* name;
    std::optional<std::string> qmx;
    std::optional<std::string> pptx;
    off_t size;
    std::string message;  // empty: passes
  };
  std::string big = "{} is 50.0 MB. The configured maximum is 50 MB.";
  // Cases are read in order. QMX_MAX_FILE_SIZE_MB is used first, and if it is not a number the
  // default of 50 applies, not MAX_PPTX_MB. A single leading '+' is accepted, but a blank, '-' or
  // "++" is not. Only a size above the limit fails, and the message rounds to one decimal: 1.75 MB
  // shows as "1.8". From 2^44 MB upward there is no limit, since 2^44 times 1048576 is 2^64, which
  // does not fit in 64 bits.
  const Case cases[] = {
      {"default at the limit", {}, {}, 50 * mb, ""},
      {"default one byte over", {}, {}, 50 * mb + 1, "50.0 MB. The configured maximum is 50 MB."},
      {"first variable not a number wins", "abc", "10", 50 * mb, ""},
      {"first variable not a number gives 50", "abc", "10", 50 * mb + 1,
       "50.0 MB. The configured maximum is 50 MB."},
      {"second variable with plus",
       {},
       "+10",
       10 * mb + 1,
       "10.0 MB. The configured maximum is 10 MB."},
      {"leading blank gives 50", " 10", {}, 20 * mb, ""},
      {"minus sign gives 50", "-1", {}, 20 * mb, ""},
      {"two plus signs give 50", "++1", {}, 20 * mb, ""},
      {"zero refuses a byte", "0", {}, 1, "0.0 MB. The configured maximum is 0 MB."},
      {"zero passes empty", "0", {}, 0, ""},
      {"one decimal rounded", "1", {}, mb + mb / 4 * 3, "1.8 MB. The configured maximum is 1 MB."},
      {"overflow gives 50",
       "18446744073709551616",
       {},
       50 * mb + 1,
       "50.0 MB. The configured maximum is 50 MB."},
      {"just below no limit", "17592186044415", {}, 60 * mb, ""},
      {"2^44 removes the limit", "17592186044416", {}, 60 * mb, ""},
      {"max u64 removes the limit", "18446744073709551615", {}, 60 * mb, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv qmx("QMX_MAX_FILE_SIZE_MB", c.qmx);
    ScopedEnv pptx("MAX_PPTX_MB", c.pptx);
    std::string path = sized_file(dir, "in.docx", c.size);
    auto status = check_file_size(path);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(error_of(status), path + " is " + c.message);
    }
  }
  // The case's holders ended with each pass of the loop; clearing the variable again keeps the
  // missing-file check on the default limit.
  ScopedEnv qmx("QMX_MAX_FILE_SIZE_MB", std::nullopt);
  EXPECT_EQ(error_of(check_file_size(dir.file("missing.docx"))),
            "Could not read " + dir.file("missing.docx") + ": No such file or directory");
}

TEST(Package, OpenPackageMessages) {
  TempDir dir;
  std::string missing = dir.file("missing.docx");
  EXPECT_EQ(error_of(open_package(missing)),
            "Could not open " + missing + ": No such file or directory");
  std::string text = dir.file("text.docx");
  test::write_file(text, "plain text, not an archive");
  EXPECT_EQ(error_of(open_package(text)),
            text + " is not a readable Office file: Not a zip archive");
  std::string good = dir.file("good.docx");
  test::make_package(good, test::minimal_docx(test::docx_body("<w:p/>")));
  auto reader = open_package(good);
  ASSERT_TRUE(reader) << reader.error();
  // minimal_docx gives three entries: content types, package relationships and the body.
  EXPECT_EQ(reader->entry_count(), 3u);

  // Two records on one body of data; and five entries that each stay under the 1 GiB cap but
  // together declare 5 GiB (their data is a few bytes).
  std::vector<test::RawEntry> shared = test::stored_entries(test::minimal_docx("<w:document/>"));
  // The copied record points at entry 2's local header, so two names share one body of data, and
  // the message names both.
  shared.push_back(shared[2]);
  shared.back().name = "word/copy.xml";
  shared.back().shares_header_of = 2;
  const std::string overlap = dir.file("overlap.docx");
  test::write_file(overlap, test::raw_zip(shared));
  EXPECT_EQ(error_of(open_package(overlap)),
            overlap +
                " is not a readable Office file: entries word/document.xml and "
                "word/copy.xml overlap");
  std::vector<test::RawEntry> huge = test::stored_entries(test::minimal_docx("<w:document/>"));
  for (int i = 0; i < 5; ++i) {
    huge.push_back({"word/media/image" + std::to_string(i) + ".bin", "", 0, 0, 1u << 30});
  }
  const std::string bomb = dir.file("bomb.docx");
  test::write_file(bomb, test::raw_zip(huge));
  // Five declared GiB are refused. Four GiB plus the package's own few bytes are still refused, so
  // the total must be at most 4 GiB. With three it opens.
  EXPECT_EQ(error_of(open_package(bomb)), bomb + " would unpack to more than 4 GiB");
  huge.pop_back();  // 4 GiB and a few bytes of the package's own parts
  test::write_file(bomb, test::raw_zip(huge));
  EXPECT_EQ(error_of(open_package(bomb)), bomb + " would unpack to more than 4 GiB");
  huge.pop_back();
  test::write_file(bomb, test::raw_zip(huge));
  EXPECT_TRUE(open_package(bomb));
}

TEST(Package, TranslatablePartsFollowTheDocumentKind) {
  struct Case {
    DocumentKind kind;
    const char* name;
    bool translatable;
  };
  const Case cases[] = {
      {DocumentKind::Word, "word/document.xml", true},
      {DocumentKind::Word, "word/header1.xml", true},
      {DocumentKind::Word, "word/footer.xml", true},
      {DocumentKind::Word, "word/comments.xml", true},
      {DocumentKind::Word, "word/endnotes.xml", true},
      {DocumentKind::Word, "word/footnotes.xml", true},
      {DocumentKind::Word, "word/document.xml.rels", false},
      {DocumentKind::Word, "Word/document.xml", false},
      {DocumentKind::Word, "word/styles.xml", false},
      {DocumentKind::Word, "word/_rels/header1.xml.rels", false},
      {DocumentKind::Word, "word/header.xml", true},
      {DocumentKind::Word, "word/headerxml", false},
      {DocumentKind::Word, "ppt/slides/slide1.xml", false},
      {DocumentKind::PowerPoint, "ppt/slides/slide1.xml", true},
      {DocumentKind::PowerPoint, "ppt/notesSlides/notesSlide2.xml", true},
      {DocumentKind::PowerPoint, "ppt/charts/chart3.xml", true},
      {DocumentKind::PowerPoint, "ppt/diagrams/data1.xml", true},
      {DocumentKind::PowerPoint, "ppt/slideLayouts/slideLayout1.xml", false},
      {DocumentKind::PowerPoint, "ppt/slides/_rels/slide1.xml.rels", false},
      {DocumentKind::PowerPoint, "ppt/slideMasters/slideMaster1.xml", false},
      {DocumentKind::PowerPoint, "word/document.xml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matching is case-sensitive: "Word/" is not read, and neither are .rels files, styles,
    // layouts or masters. Each kind reads only its own folder. A bare header.xml counts, but
    // "headerxml" does not.
    EXPECT_EQ(is_translatable_part(TranslatableParts{c.kind}, c.name), c.translatable);
  }
  // A body elsewhere takes the usual name's place; the other parts stay as they are.
  const TranslatableParts elsewhere{DocumentKind::Word, "word/document2.xml"};
  // The second field names the body; header and footer names are matched as before.
  EXPECT_TRUE(is_translatable_part(elsewhere, "word/document2.xml"));
  EXPECT_FALSE(is_translatable_part(elsewhere, "word/document.xml"));
  EXPECT_TRUE(is_translatable_part(elsewhere, "word/header1.xml"));
}

TEST(Package, NameInsideAnotherIgnoresAsciiCase) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<std::pair<size_t, size_t>> found;  // inner, outer
  };
  // Inner is the name that lies under another followed by '/'. Comparison folds only ASCII
  // letters. When several pairs exist, as with "A/B" and "a/b", the earlier name in the list is
  // reported as outer. "ab.c/d" shares its start with "ab" but is not under it. An empty name
  // contains "/x".
  const Case cases[] = {
      {"none", {"word/document.xml", "word/media/a.png", "word.xml"}, std::nullopt},
      {"file inside a file", {"a/b.xml", "a/b.xml/c", "x"}, std::pair<size_t, size_t>{1, 0}},
      {"case ignored, first of the list wins",
       {"A/B", "x", "a/B/c", "a/b"},
       std::pair<size_t, size_t>{2, 0}},
      {"a shared beginning without '/' is not inside", {"ab", "abc/d", "ab.c/d"}, std::nullopt},
      {"deep", {"a/b/c/d/e", "A/B/C"}, std::pair<size_t, size_t>{0, 1}},
      {"empty name", {"", "/x"}, std::pair<size_t, size_t>{1, 0}},
      {"only bytes of A to Z fold", {"\xC3\x89/x", "\xC3\xA9"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are indexes into the vector passed in.
    const std::optional<NestedName> found = find_name_inside_another(c.names);
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->inner, c.found->first);
      EXPECT_EQ(found->outer, c.found->second);
    }
  }
}

// Two names of 8 MB, each half slashes: comparing every prefix anew would take hours.
TEST(Package, NameInsideAnotherIsLinear) {
  // Each name alternates its letter with '/', 8,000,000 bytes long, so they share no prefix and
  // nothing nests.
  std::vector<std::string> names;
  for (const char c : {'a', 'b'}) {
    std::string name(8'000'000, '/');
    for (size_t i = 0; i < name.size(); i += 2) name[i] = c;
    names.push_back(std::move(name));
  }
  EXPECT_FALSE(find_name_inside_another(names));
  // The added name is names[1] cut to 6,000,001 bytes, ending on 'b' at even index 6,000,000.
  // names[1] has '/' at index 6,000,001, so names[1] (inner 1) lies under the new name (outer 2).
  names.push_back(names[1].substr(0, 6'000'001));
  const std::optional<NestedName> found = find_name_inside_another(names);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inner, 1u);
  EXPECT_EQ(found->outer, 2u);
}

struct ScannedRun {
  std::string preceding;
  std::string element;
  std::string inner;
  bool operator==(const ScannedRun&) const = default;
};

struct Scan {
  std::vector<ScannedRun> runs;
  std::string rest;
};

// Each run's preceding span runs from the end of the previous run's inner text, through its
// closing tag, up to and including the opener. The rest begins at the last run's closing tag.
// Joining them rebuilds the text, which is checked for every case.
Scan scan(std::string_view text) {
  Scan out;
  std::string_view rest = scan_text_runs(text, [&](const TextRun& run) {
    out.runs.push_back(
        {std::string(run.preceding), std::string(run.element), std::string(run.inner)});
  });
  out.rest = std::string(rest);
  // Preceding spans and the rest put back together are the whole text.
  std::string joined;
  for (const ScannedRun& r : out.runs) joined += r.preceding + r.inner;
  EXPECT_EQ(joined + out.rest, text);
  return out;
}

TEST(Package, ScanFindsRunsAndTheirInnerText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ScannedRun> runs;
    std::string rest;
  };
  // A self-closing element is not a run, and '>' or "/>" inside a quoted value does not end a tag.
  // A run whose content holds any markup is skipped whole: a wrong closing tag, a comment, CDATA,
  // a processing instruction or a nested element. An opener without a '>' or a closing tag is left
  // in the rest.
  const Case cases[] = {
      {"slide run",
       "<a:r><a:t>Hello</a:t></a:r>",
       {{"<a:r><a:t>", "a:t", "Hello"}},
       "</a:t></a:r>"},
      {"preserved blanks",
       "<w:r><w:t xml:space=\"preserve\"> Hi </w:t></w:r>",
       {{"<w:r><w:t xml:space=\"preserve\">", "w:t", " Hi "}},
       "</w:t></w:r>"},
      {"empty inner", "<a:t></a:t>", {{"<a:t>", "a:t", ""}}, "</a:t>"},
      {"bare empty element", "<a:t/><a:t>x</a:t>", {{"<a:t/><a:t>", "a:t", "x"}}, "</a:t>"},
      {"empty element with attributes",
       "<w:t xml:space=\"preserve\"/><w:t>A</w:t><w:t xml:space=\"preserve\" />",
       {{"<w:t xml:space=\"preserve\"/><w:t>", "w:t", "A"}},
       "</w:t><w:t xml:space=\"preserve\" />"},
      {"other elements are not runs",
       "<a:tbl><a:tab/><w:tbl><w:tc><w:tab/>\n<w:t\t>T</w:t>",
       {{"<a:tbl><a:tab/><w:tbl><w:tc><w:tab/>\n<w:t\t>", "w:t", "T"}},
       "</w:t>"},
      {"two runs and mixed kinds",
       "<w:t>a</w:t>-<a:t>b</a:t>",
       {{"<w:t>", "w:t", "a"}, {"</w:t>-<a:t>", "a:t", "b"}},
       "</a:t>"},
      // A tag inside a run is markup, not text: the run is passed over.
      {"wrong closing tag", "<w:t>a</a:t></w:t>", {}, "<w:t>a</a:t></w:t>"},
      {"'>' in a quoted attribute value",
       "<w:t a=\"x>y\" b='>'>T</w:t>",
       {{"<w:t a=\"x>y\" b='>'>", "w:t", "T"}},
       "</w:t>"},
      {"'/>' in a quoted attribute value of a run",
       "<a:t a=\"/>\">T</a:t>",
       {{"<a:t a=\"/>\">", "a:t", "T"}},
       "</a:t>"},
      {"empty element with '>' in a value",
       "<w:t a=\">\"/><w:t>B</w:t>",
       {{"<w:t a=\">\"/><w:t>", "w:t", "B"}},
       "</w:t>"},
      {"unterminated attribute value", "<w:t a=\">x</w:t>", {}, "<w:t a=\">x</w:t>"},
      {"markup inside runs is passed over",
       "<w:t>A</w:t><w:t>x<!-- c -->y</w:t><w:t><![CDATA[a & b]]></w:t><w:t><?pi d?></w:t>"
       "<w:t>B</w:t>",
       {{"<w:t>", "w:t", "A"},
        {"</w:t><w:t>x<!-- c -->y</w:t><w:t><![CDATA[a & b]]></w:t><w:t><?pi d?></w:t><w:t>", "w:t",
         "B"}},
       "</w:t>"},
      {"closing tag inside a comment",
       "<a:t><!-- </a:t> --></a:t><a:t>C</a:t>",
       {{"<a:t><!-- </a:t> --></a:t><a:t>", "a:t", "C"}},
       "</a:t>"},
      {"markup in the last run",
       "<w:t>A</w:t><w:t><x/></w:t>",
       {{"<w:t>", "w:t", "A"}},
       "</w:t><w:t><x/></w:t>"},
      {"last opener without closing tag",
       "<a:t>x</a:t><a:t>tail &amp; more",
       {{"<a:t>", "a:t", "x"}},
       "</a:t><a:t>tail &amp; more"},
      {"opener without '>'", "<a:t>x</a:t><a:t", {{"<a:t>", "a:t", "x"}}, "</a:t><a:t"},
      {"opener at end of text", "text<w:t", {}, "text<w:t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = scan(c.text);
    EXPECT_EQ(s.runs, c.runs);
    EXPECT_EQ(s.rest, c.rest);
  }
}

TEST(Package, NextTextRunReportsPositionAndElement) {
  std::string text = "<a:tbl><w:t>x</w:t><a:t/><a:t >y</a:t>";
  // The position is the offset of the opener's '<'. "<a:tbl>" takes 7 bytes, so w:t starts at 7.
  // From 8, the empty element at 19 is skipped and "<a:t >" at 25 is found. From 26 there is none.
  auto first = next_text_run(text, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 7u);
  EXPECT_EQ(first->element, "w:t");
  auto second = next_text_run(text, 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 25u);
  EXPECT_EQ(second->element, "a:t");
  EXPECT_FALSE(next_text_run(text, 26));
}

// Hundreds of runs in a large part: a scan that searched from the start for each run, or
// looked for an absent opener kind again on every call, would take minutes here.
TEST(Package, ScanOfALargePartIsLinear) {
  std::string text;
  // The a:rPr before each text element puts a non-run tag between runs, so the scan must step past
  // it every time.
  for (int i = 0; i < 200000; ++i) text += "<a:r><a:rPr lang=\"en\"/><a:t>word</a:t></a:r>";
  size_t runs = 0;
  scan_text_runs(text, [&](const TextRun& run) {
    ++runs;
    EXPECT_EQ(run.inner, "word");
  });
  EXPECT_EQ(runs, 200000u);
}

// Hostile parts of five million openers each (25 to 55 MB): a scan that searched from every
// opener to the same far '>' or closing tag would examine some 10^14 bytes, far beyond the test
// timeout, where a linear one takes about a second.
TEST(Package, ScanOfHostilePartsIsLinear) {
  struct Case {
    const char* name;
    std::string unit;
    std::string tail;
    size_t runs;
    const char* rest;  // nullptr: the whole text
  };
  // "nullptr" in the rest column means the whole text is left over. In the second case only the
  // last opener, closed by ">x", is a run, and its inner text is "x".
  const Case cases[] = {
      {"openers of one far empty element", "<w:t ", "/>", 0, nullptr},
      {"openers inside one far run's tag", "<a:t ", ">x</a:t>", 1, "</a:t>"},
      {"empty elements with quoted values", "<w:t a='>'/", ">", 0, nullptr},
      {"runs without closing tags", "<w:t>", "", 0, nullptr},
      {"unterminated values", "<w:t a=\"", "", 0, nullptr},
  };
  constexpr size_t k_count = 5'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    text.reserve(c.unit.size() * k_count + c.tail.size());
    for (size_t i = 0; i < k_count; ++i) text += c.unit;
    text += c.tail;
    size_t runs = 0;
    const std::string_view rest = scan_text_runs(text, [&](const TextRun&) { ++runs; });
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(c.rest == nullptr ? rest == text : rest == c.rest);
  }
}

TEST(Package, UnescapeDecodesReferences) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A single '+' is allowed after "#" or "#x", and "&#0;" decodes to a NUL byte. A capital X, a
  // surrogate, anything beyond 0x10FFFF, an overflowing number, a minus, a doubled plus or an
  // unknown or empty entity name is left as written.
  const Case cases[] = {
      {"entities", "&lt;b&gt; &amp; &quot;q&quot; &apos;a&apos;", "<b> & \"q\" 'a'"},
      {"decimal", "&#233;", "é"},
      {"hex", "&#xE9;&#x1F600;", "é😀"},
      {"decimal with plus", "&#+65;", "A"},
      {"hex with plus", "&#x+41;", "A"},
      {"nul", std::string("a&#0;b"), std::string("a\0b", 3)},
      {"capital X", "&#XE9;", "&#XE9;"},
      {"surrogate", "&#xD800;", "&#xD800;"},
      {"beyond unicode", "&#x110000;", "&#x110000;"},
      {"overflow", "&#99999999999;", "&#99999999999;"},
      {"minus", "&#-65;", "&#-65;"},
      {"two plus", "&#++65;", "&#++65;"},
      {"unknown entity", "&nbsp;", "&nbsp;"},
      {"empty name", "&;", "&;"},
      {"no semicolon", "AT&T", "AT&T;"},
      {"hash only", "&#;", "&#;"},
      {"text around", "x &amp;&amp; y", "x && y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescape_xml(c.text), c.expected);
  }
}

TEST(Package, EscapeWritesEntitiesAndDropsCharactersXmlForbids) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Only tab, newline and carriage return survive among the controls. The two noncharacters in the
  // case of that name are dropped, while the characters just beside them are kept.
  const Case cases[] = {
      {"specials", "a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
      {"quote and gt", "\"x\">", "&quot;x&quot;&gt;"},
      {"allowed controls", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"forbidden controls",
       std::string("a\0b\x01"
                   "c\x1f"
                   "d\x0b",
                   8),
       "abcd"},
      {"noncharacters", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"nearby characters kept", "\xEF\xBF\xBD\xEF\xBF\xBC\x7f\xc2\x85",
       "\xEF\xBF\xBD\xEF\xBF\xBC\x7f\xc2\x85"},
      {"unicode", "Größe 😀", "Größe 😀"},
  };
  // Appended to what the output holds already.
  const auto escaped = [](std::string_view text) {
    // The output starts with a tag, so the check also shows that escaping appends and keeps what
    // was there.
    std::string out = "<w:t>";
    append_escaped_xml(out, text);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text), "<w:t>" + std::string(c.expected));
  }
  // A reference to a forbidden character survives decoding but never reaches the output.
  EXPECT_EQ(escaped(unescape_xml("a&#1;b&#xFFFF;c")), "<w:t>abc");
}

// Writes each UTF-16 code unit as two bytes in the chosen order. A surrogate pair is already two
// units in the input, so the emoji becomes four bytes.
std::string utf16(std::u16string_view units, bool little) {
  std::string out;
  for (char16_t u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(Package, PartTextKeepsItsEncoding) {
  const std::u16string xml = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><w:t>Grüße 😀</w:t>";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><w:t>Grüße 😀</w:t>";
  struct Case {
    const char* name;
    std::string bytes;
    PartEncoding encoding;
    std::string text;
  };
  // A UTF-16 byte order mark is removed from the decoded text, and the declaration inside is left
  // as written, still naming UTF-16. A UTF-8 mark stays in the text. Encoding with the recorded
  // encoding must give back the exact original bytes, mark included.
  const Case cases[] = {
      {"utf-16 little endian", utf16(xml, true), PartEncoding::Utf16Le, utf8},
      {"utf-16 big endian", utf16(xml, false), PartEncoding::Utf16Be, utf8},
      {"utf-8 with mark", "\xEF\xBB\xBF<a/>", PartEncoding::Utf8, "\xEF\xBB\xBF<a/>"},
      {"plain utf-8", "<a>é</a>", PartEncoding::Utf8, "<a>é</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartText part = decode_part_bytes(c.bytes);
    EXPECT_EQ(part.encoding, c.encoding);
    EXPECT_EQ(part.text, c.text);
    EXPECT_EQ(encode_part_text(part.text, part.encoding), c.bytes);
  }
}

TEST(Package, PartTextIsDecodedLeniently) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Decoding never fails. Each invalid UTF-8 byte, truncated sequence, lone surrogate or odd
  // trailing byte becomes one replacement character.
  const Case cases[] = {
      {"invalid utf-8",
       "a\xff"
       "b\xc3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"lone high surrogate",
       utf16(u"\uFEFFa", true) + std::string("\x00\xD8"
                                             "b\x00",
                                             4),
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate",
       utf16(u"\uFEFF", false) + std::string("\xDC\x00\x00"
                                             "c",
                                             4),
       "\xEF\xBF\xBD"
       "c"},
      {"odd trailing byte", utf16(u"\uFEFFab", true) + "x", "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_part_bytes(c.bytes).text, c.text);
  }
}

TEST(Package, ReadPartTextReadsFromThePackage) {
  TempDir dir;
  std::string path = dir.file("in.docx");
  std::u16string xml = u"\uFEFF<w:t>Hi</w:t>";
  // The third field is the zip method: 8 deflates the UTF-16 big-endian body, and 0 stores the
  // header with its invalid byte.
  test::make_package(path, {{"word/document.xml", utf16(xml, false), 8},
                            {"word/header1.xml", "<w:t>\xff</w:t>", 0}});
  auto reader = open_package(path);
  ASSERT_TRUE(reader);
  auto first = read_part_text(*reader, 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "<w:t>Hi</w:t>");
  EXPECT_EQ(first->encoding, PartEncoding::Utf16Be);
  auto second = read_part_text(*reader, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "<w:t>\xEF\xBF\xBD</w:t>");
  // Index 2 is past the two entries, so reading it fails.
  EXPECT_FALSE(read_part_text(*reader, 2));
}

}  // namespace
}  // namespace qmx
