/*
 * Tests how Office packages are broken into content blocks and fingerprinted, and how fingerprints
 * round-trip through JSON. make_content_block is checked on fixed fragments and, over random
 * markup, against reference_clean, a plain character-by-character restatement of the cleaning
 * rules. part_number, kind_title and raw_chunk_blocks are each checked alone. The Fingerprint
 * fixture then writes real zip packages into a temporary directory and runs fingerprint_document
 * over them to fix block order, labels, kinds, fallbacks, error text and part encodings. The last
 * tests serialise DocumentFingerprint and ContentBlock to pretty JSON, which drops excerpts, and
 * read them back, including the exact errors for bad fields.
 */
#include "office/content_blocks.h"

#include <gtest/gtest.h>

#include <random>

#include "office/inspection.h"
#include "office/package.h"
#include "support/fnv.h"
#include "support/text.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::FixtureEntry;

// Wraps text in one slide paragraph run, so the cleaned excerpt is exactly the given text.
std::string slide_run(const std::string& text) {
  return "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>";
}

// The Word counterpart of slide_run, used both in document bodies and in other word parts.
std::string paragraph(const std::string& text) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// fragment is raw markup; text is the excerpt expected after cleaning.
struct CleanCase {
  const char* name;
  std::string fragment;
  std::string text;
};

class MakeContentBlock : public ::testing::TestWithParam<CleanCase> {};

// The fingerprint is taken over the raw fragment, not the cleaned text, while text_length counts
// code points of the cleaned text rather than bytes.
TEST_P(MakeContentBlock, CleansTextAndFingerprintsRawBytes) {
  const ContentBlock block = make_content_block("id", "label", "kind", GetParam().fragment);
  EXPECT_EQ(block.text_excerpt, GetParam().text);
  EXPECT_EQ(block.text_length, scalar_count(GetParam().text));
  EXPECT_EQ(block.text_fingerprint, fnv1a64_hex(GetParam().fragment));
  EXPECT_EQ(block.id, "id");
  EXPECT_EQ(block.label, "label");
  EXPECT_EQ(block.kind, "kind");
}

// Worked cases: in <x a=">">b the tag ends at the first '>' despite the quote, the leftover quote
// stays and the second '>' becomes a blank, giving " b. In &amp;lt; the &amp; is replaced first
// and &lt; after, so it ends as <.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeContentBlock,
    ::testing::Values(
        CleanCase{"Empty", "", ""},
        CleanCase{"TagsBecomeBlanks", "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>World</w:t>",
                  "Hello World"},
        CleanCase{"AdjacentTextJoinsAcrossNoTag", "<a:t>Hel</a:t>lo", "Hel lo"},
        CleanCase{"EscapedLessThanEndsAsLessThan", "a &amp;lt;b&amp;gt; &amp;amp; c",
                  "a <b> &amp; c"},
        CleanCase{"OtherReferencesStay", "&quot;x&quot; &apos;y&apos; &#233; &nbsp;",
                  "&quot;x&quot; &apos;y&apos; &#233; &nbsp;"},
        CleanCase{"LoneGreaterThanIsBlank", "a>b", "a b"},
        CleanCase{"QuotesInsideTagDoNotProtect", "<x a=\">\">b", "\" b"},
        CleanCase{"UnclosedTagEndsText", "Hello <w:t World", "Hello"},
        CleanCase{
            "UnicodeWhiteSpaceCollapses",
            " \t\xC2\xA0one\xE2\x80\x83\xE2\x80\x83two\xE3\x80\x80\n\xC2\x85three \xE2\x80\xA9",
            "one two three"},
        CleanCase{"ZeroWidthSpaceIsText", "a\xE2\x80\x8B b", "a\xE2\x80\x8B b"},
        CleanCase{"ScalarsCounted", "<a:t>\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</a:t>",
                  "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<CleanCase>& param) { return param.param.name; });

// The cleaning rules written out one character at a time, as plainly as they read.
std::string reference_clean(std::string_view fragment) {
  // Pass 1: a '<' up to the next '>' becomes one blank, a stray '>' also becomes a blank, and a
  // '<' with no later '>' drops the rest of the fragment.
  std::string stripped;
  for (size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '<') {
      const size_t close = fragment.find('>', i);
      if (close == std::string_view::npos) break;
      stripped += ' ';
      // Setting i to the '>' lets the loop's ++i step past it.
      i = close;
    } else if (fragment[i] == '>') {
      stripped += ' ';
    } else {
      stripped += fragment[i];
    }
  }
  // Pass 2 replaces the three references in this order, each pass left to right without rescanning
  // its own output. So &amp;lt; becomes &lt; in the first pass and < in the second, while
  // &amp;amp; becomes &amp; and stays, since the &amp; pass is already done.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    std::string replaced;
    size_t done = 0;
    for (size_t at = stripped.find(from); at != std::string::npos; at = stripped.find(from, done)) {
      replaced += stripped.substr(done, at - done) + to;
      done = at + from.size();
    }
    // Adds the tail after the last match; with no match, replaced is empty and done is 0, so the
    // string is unchanged.
    stripped = replaced + stripped.substr(done);
  }
  // Words separated by runs of white space, joined by one blank.
  std::string joined;
  bool blank = false;
  // Pass 3 steps by whole code points so that multi-byte white space, such as the two- and
  // three-byte forms in the random pieces, is recognised as such.
  for (size_t pos = 0; pos < stripped.size();) {
    const size_t here = pos;
    const char32_t c = next_code_point(stripped, pos);
    if (is_white_space(c)) {
      // A run at the start leaves blank false because nothing is joined yet, and a run at the end
      // sets it with no word after, so leading and trailing white space vanish.
      blank = !joined.empty();
      continue;
    }
    if (blank) joined += ' ';
    blank = false;
    // Copies the code point's bytes unchanged, from here up to the new pos.
    joined.append(stripped, here, pos - here);
  }
  return joined;
}

TEST(ContentBlocks, CleaningMatchesTheRulesOnRandomMarkup) {
  // Pieces that stress the window walk: marks at every offset, tags longer than a window,
  // stray and nested marks, multi-byte white space and text across window edges.
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "<a:t>",
                                           "</a:t>",
                                           "<p:sp/>",
                                           "a",
                                           "word",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\xC2\xA0",
                                           "\xE3\x80\x80",
                                           "\xC3\xA9",
                                           "&amp;",
                                           "&lt;",
                                           "&gt;",
                                           "&amp;lt;",
                                           "\"",
                                           "=",
                                           std::string(70, 'x'),
                                           "<a:off x=\"" + std::string(80, '1') + "\"/>"};
  // A fixed seed keeps every run on the same 3000 fragments, so a failure repeats; each fragment
  // joins between 0 and 39 random pieces.
  std::mt19937 random(20240501);
  for (int round = 0; round < 3000; ++round) {
    std::string fragment;
    const size_t count = random() % 40;
    for (size_t k = 0; k < count; ++k) fragment += pieces[random() % pieces.size()];
    const ContentBlock block = make_content_block("i", "l", "k", fragment);
    const std::string expected = reference_clean(fragment);
    // ASSERT stops at the first mismatch and prints the fragment that caused it.
    ASSERT_EQ(block.text_excerpt, expected) << "fragment: " << fragment;
    ASSERT_EQ(block.text_length, scalar_count(expected));
  }
}

TEST(ContentBlocks, FingerprintDependsOnMarkupNotOnlyText) {
  const ContentBlock empty = make_content_block("a", "b", "c", "");
  // Even an empty fragment gets a fingerprint, the hash of zero bytes, which is this fixed value.
  EXPECT_EQ(empty.text_fingerprint, "cbf29ce484222325");
  EXPECT_EQ(empty.text_length, 0u);
  const ContentBlock plain = make_content_block("a", "b", "c", "<a:t>Same</a:t>");
  const ContentBlock bold = make_content_block("a", "b", "c", "<a:t b=\"1\">Same</a:t>");
  EXPECT_EQ(plain.text_excerpt, bold.text_excerpt);
  // The attribute changes only the raw bytes, so the excerpts match while the fingerprints differ.
  EXPECT_NE(plain.text_fingerprint, bold.text_fingerprint);
}

// part is a part path; number is what part_number should read from it, or nullopt.
struct NumberCase {
  const char* name;
  const char* part;
  std::optional<uint64_t> number;
};

class PartNumber : public ::testing::TestWithParam<NumberCase> {};

// part_number joins every digit in the path in order. So data_1x3 under diagrams2 gives 2, 1, 3 =
// 213, and leading zeros vanish in the value. A path with no digits, or a value above the largest
// u64, gives nullopt.
TEST_P(PartNumber, ReadsEveryDigitOfTheName) {
  EXPECT_EQ(part_number(GetParam().part), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartNumber,
    ::testing::Values(NumberCase{"Slide", "ppt/slides/slide10.xml", 10},
                      NumberCase{"DigitsEverywhere", "ppt/diagrams2/data_1x3.xml", 213},
                      NumberCase{"LeadingZeros", "ppt/charts/chart007.xml", 7},
                      NumberCase{"NoDigits", "ppt/diagrams/extra.xml", std::nullopt},
                      NumberCase{"Largest", "s18446744073709551615.xml", UINT64_MAX},
                      NumberCase{"Overflow", "s18446744073709551616.xml", std::nullopt}),
    [](const ::testing::TestParamInfo<NumberCase>& param) { return param.param.name; });

// Each underscore becomes a blank and the first character of each word is raised, so two
// underscores leave two blanks around an empty word. A first character of more than one byte is
// raised too, and empty input stays empty.
TEST(ContentBlocks, KindTitles) {
  EXPECT_EQ(kind_title("header"), "Header");
  EXPECT_EQ(kind_title("supporting_text"), "Supporting Text");
  EXPECT_EQ(kind_title("a__b"), "A  B");
  EXPECT_EQ(kind_title("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(kind_title(""), "");
}

// Raw chunks hold 65,536 bytes each, so 65,537 bytes give one full chunk and a one-byte one. Ids
// are zero-padded to four digits and the label raises the extension. text_length is the chunk's
// byte count and the excerpt is empty.
TEST(ContentBlocks, RawChunks) {
  const std::string bytes = std::string(65'536, 'a') + "b";
  const auto blocks = raw_chunk_blocks(bytes, "pptx");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (ContentBlock{"raw-block-0001", "PPTX package block 1", "package_chunk",
                                     fnv1a64_hex(std::string(65'536, 'a')), 65'536, ""}));
  EXPECT_EQ(blocks[1], (ContentBlock{"raw-block-0002", "PPTX package block 2", "package_chunk",
                                     fnv1a64_hex("b"), 1, ""}));
}

// Owns a temporary directory for the packages a test writes; package builds a zip there from the
// entries and returns its path.
class Fingerprint : public ::testing::Test {
 protected:
  std::string package(const std::string& name, const std::vector<FixtureEntry>& entries) {
    const std::string path = m_dir.file(name);
    test::make_package(path, entries);
    return path;
  }

  // "id|label|kind|text" of every block, in order.
  static std::vector<std::string> describe(const DocumentFingerprint& fingerprint) {
    std::vector<std::string> out;
    for (const auto& b : fingerprint.blocks) {
      out.push_back(b.id + "|" + b.label + "|" + b.kind + "|" + b.text_excerpt);
    }
    return out;
  }

  // Lives as long as the fixture, so every path returned by package stays valid for the whole
  // test.
  test::TempDir m_dir;
};

TEST_F(Fingerprint, BatchFingerprintsEqualSingleOnes) {
  // Parts of many lengths (empty, equal, long and short mixed) hashed together in one batch.
  std::vector<FixtureEntry> entries;
  // Lengths are (i * 7919) % 3001 plus i % 3 unless i is a multiple of 5: i = 1 gives 1917 + 1 =
  // 1918, and i = 0 gives 0. Slides 5, 14, 23, 32 and 41 (i % 9 == 4) are then emptied.
  for (size_t i = 0; i < 41; ++i) {
    const size_t length = (i * 7919) % 3001 + (i % 5 == 0 ? 0 : i % 3);
    std::string text;
    // Characters run from '!' through 'z', so the content can hold '<', '>' and '&' and exercises
    // cleaning as well as hashing.
    for (size_t k = 0; k < length; ++k) text += static_cast<char>('!' + (k * 31 + i) % 90);
    if (i % 9 == 4) text.clear();
    entries.push_back({"ppt/slides/slide" + std::to_string(i + 1) + ".xml", std::move(text)});
  }
  auto fingerprint = fingerprint_document(package("many.pptx", entries));
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  ASSERT_EQ(fingerprint->blocks.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ContentBlock& block = fingerprint->blocks[i];
    EXPECT_EQ(block.text_fingerprint, fnv1a64_hex(entries[i].content)) << i;
    // Each batched block must equal the block built directly from the same bytes and label, so
    // batching changes nothing in the result.
    EXPECT_EQ(block, make_content_block(entries[i].name, "Slide " + std::to_string(i + 1), "slide",
                                        entries[i].content));
  }
}

TEST_F(Fingerprint, PresentationPartsAreSortedAndLabelled) {
  // Archive order is deliberately scrambled.
  const std::vector<FixtureEntry> entries = {
      {"ppt/diagrams/quickStyle1.xml", "<q/>"},
      {"ppt/charts/chart3.xml", slide_run("Chart")},
      {"ppt/slides/slide10.xml", slide_run("Ten")},
      {"ppt/diagrams/data1.xml", slide_run("Data")},
      {"ppt/notesSlides/notesSlide2.xml", slide_run("Notes")},
      {"ppt/slides/slide2.xml", slide_run("Two")},
      {"ppt/diagrams/layout1.xml", "<l/>"},
      {"ppt/slideLayouts/slideLayout1.xml", slide_run("Layout")},
      {"ppt/slides/slide1.xml", "<p:sld/>"},
      {"ppt/diagrams/colors1.xml", "<c/>"},
      {"ppt/diagrams/extra.xml", slide_run("Extra")},
      {"ppt/diagrams/drawing1.xml", "<d/>"},
      {"[Content_Types].xml", "<Types/>"},
  };
  // The upper-case extension is still read as a presentation.
  auto fingerprint = fingerprint_document(package("Deck.PPTX", entries));
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  // Expected order: slides by number (10 after 2), then notes, charts and diagram parts. The five
  // diagram parts numbered 1 appear in name order, not archive order. The slide layout and
  // [Content_Types].xml give no block.
  EXPECT_EQ(describe(*fingerprint),
            (std::vector<std::string>{
                "ppt/slides/slide1.xml|Slide 1|slide|",
                "ppt/slides/slide2.xml|Slide 2|slide|Two",
                "ppt/slides/slide10.xml|Slide 10|slide|Ten",
                "ppt/notesSlides/notesSlide2.xml|Speaker notes 2|speaker_notes|Notes",
                "ppt/charts/chart3.xml|Chart 3|chart|Chart",
                "ppt/diagrams/colors1.xml|SmartArt 1|smart_art|",
                "ppt/diagrams/data1.xml|SmartArt 1|smart_art|Data",
                "ppt/diagrams/drawing1.xml|SmartArt 1|smart_art|",
                "ppt/diagrams/layout1.xml|SmartArt 1|smart_art|",
                "ppt/diagrams/quickStyle1.xml|SmartArt 1|smart_art|",
                // No number: labelled with its position in the list.
                "ppt/diagrams/extra.xml|SmartArt 11|smart_art|Extra",
            }));
  // The empty slide keeps the fingerprint of its markup.
  EXPECT_EQ(fingerprint->blocks[0].text_fingerprint, fnv1a64_hex("<p:sld/>"));
  // text_length counts the cleaned excerpt, which is empty here.
  EXPECT_EQ(fingerprint->blocks[0].text_length, 0u);

  // document_hash is the hash of id:fingerprint pairs joined by '|' in block order, so reordering
  // the blocks or changing any fingerprint changes it.
  std::string summary;
  for (const auto& block : fingerprint->blocks) {
    if (!summary.empty()) summary += "|";
    summary += block.id + ":" + block.text_fingerprint;
  }
  EXPECT_EQ(fingerprint->document_hash, fnv1a64_hex(summary));
  // The path is reported exactly as it was passed in.
  EXPECT_EQ(fingerprint->path, m_dir.file("Deck.PPTX"));
}

TEST_F(Fingerprint, WordPiecesHeadersAndNumbers) {
  const std::string body = test::docx_body(
      paragraph("One") + "<w:p><w:r><w:br/></w:r></w:p>" + "<w:p><w:r><w:tab/></w:r></w:p>" +
      "<w:tbl><w:tr><w:tc>" + paragraph("Cell") + "</w:tc></w:tr></w:tbl>" + paragraph("Last"));
  // Only the header, document body, footer, comments, footnotes and endnotes give blocks; the
  // styles part and a slide part inside a Word package do not.
  std::vector<FixtureEntry> entries = {
      {"word/header1.xml", "<w:hdr>" + paragraph("Head") + "</w:hdr>"},
      {"word/document.xml", body},
      {"word/footer.xml", "<w:ftr/>"},
      {"word/comments.xml", "<w:comments>" + paragraph("Note &amp; more") + "</w:comments>"},
      {"word/footnotes.xml", "<w:footnotes/>"},
      {"word/endnotes.xml", "<w:endnotes/>"},
      {"word/styles.xml", paragraph("Style")},
      {"ppt/slides/slide1.xml", slide_run("Not in Word")},
  };
  auto fingerprint = fingerprint_document(package("Report.docx", entries));
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  // Labels number blocks by running position across all parts, so the first body piece is block 2
  // after the header. Ids keep the piece index, so #2, which gave no block, is absent.
  EXPECT_EQ(
      describe(*fingerprint),
      (std::vector<std::string>{
          "word/header1.xml|Header 1|header|Head",
          // The first piece holds the declaration and the body's opening too.
          "word/document.xml#1|Page/content block 2|paragraph|One",
          // Piece 2 has a break only; piece 3 matches "<w:t" through the tab alone.
          "word/document.xml#3|Page/content block 3|paragraph|",
          "word/document.xml#4|Page/content block 4|table|Cell",
          "word/document.xml#5|Page/content block 5|paragraph|Last",
          // Piece 5 closes the table (no "<w:tbl") and piece 6, the end of the body, has no run.
          "word/footer.xml|Footer 6|footer|",
          "word/comments.xml|Comment 7|comment|Note & more",
          "word/footnotes.xml|Supporting Text 8|supporting_text|",
          "word/endnotes.xml|Supporting Text 9|supporting_text|",
      }));
  // The table block's fingerprint covers the raw markup of its piece, from <w:tbl> to the close of
  // the cell's run.
  EXPECT_EQ(fingerprint->blocks[3].text_fingerprint,
            fnv1a64_hex("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r>"));
}

TEST_F(Fingerprint, BodyTailGivesABlockWhenItHoldsRunText) {
  auto fingerprint = fingerprint_document(
      package("tail.docx", {{"word/document.xml", paragraph("A") + "<w:t>tail</w:t>"}}));
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  // Text after the last paragraph still yields a block when it holds a <w:t run.
  EXPECT_EQ(describe(*fingerprint),
            (std::vector<std::string>{"word/document.xml#1|Page/content block 1|paragraph|A",
                                      "word/document.xml#2|Page/content block 2|paragraph|tail"}));
}

TEST_F(Fingerprint, PackagesWithoutBlocksFallBackToRawChunks) {
  for (const auto& [name, entries] : std::vector<std::pair<std::string, std::vector<FixtureEntry>>>{
           {"empty.pptx", {{"ppt/presentation.xml", "<p:presentation/>"}}},
           {"empty.docx",
            {{"word/document.xml", "<w:document><w:body><w:p/></w:body></w:document>"},
             {"word/styles.xml", paragraph("x")}}},
       }) {
    const std::string path = package(name, entries);
    // The file is read before fingerprinting so that the expected chunks come from the same bytes.
    const std::string bytes = test::read_file(path);
    auto fingerprint = fingerprint_document(path);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    // The last four characters, pptx or docx, supply the extension for the chunk labels.
    const std::string extension = name.substr(name.size() - 4);
    EXPECT_EQ(fingerprint->blocks, raw_chunk_blocks(bytes, extension)) << name;
    ASSERT_EQ(fingerprint->blocks.size(), 1u);
    // Each of these small packages fits in one chunk, whose length is the byte count of the whole
    // file.
    EXPECT_EQ(fingerprint->blocks[0].text_length, bytes.size());
  }
}

TEST_F(Fingerprint, FailuresCarryNoPrefix) {
  // Messages are the bare system or library text, with no path or context added.
  EXPECT_EQ(error_of(fingerprint_document(m_dir.file("missing.txt"))), "No such file or directory");
  EXPECT_EQ(error_of(fingerprint_document(m_dir.path().string())), "Is a directory");

  const std::string no_extension = package("README", test::minimal_docx(paragraph("x")));
  // A name with no extension reports an empty extension after the colon.
  EXPECT_EQ(error_of(fingerprint_document(no_extension)), "Unsupported file extension: ");

  const std::string not_zip = m_dir.file("plain.pptx");
  test::write_file(not_zip, "not a zip");
  EXPECT_EQ(error_of(fingerprint_document(not_zip)), "Not a zip archive");

  // Strict decoding here, lenient decoding in inspection.
  std::vector<FixtureEntry> entries = test::minimal_docx(test::docx_body(paragraph("Body")));
  entries.push_back({"word/header1.xml", "<w:hdr>" + paragraph("caf\xE9") + "</w:hdr>"});
  const std::string latin1 = package("latin1.docx", entries);
  // A Latin-1 byte in a header part fails strict UTF-8 decoding here, while inspect_document
  // accepts the same file.
  EXPECT_EQ(error_of(fingerprint_document(latin1)), "stream did not contain valid UTF-8");
  EXPECT_TRUE(inspect_document(latin1));

  // Only translatable parts are read, so only their damage is seen.
  const std::string stored = test::slide_body(slide_run("UNIQUE-SLIDE-TEXT"));
  std::vector<FixtureEntry> deck = test::minimal_pptx({stored});
  // Method 0 stores the entry at index 2 without compression, so the slide text can be found
  // verbatim in the file and one bit of it flipped; the stored checksum then no longer matches.
  deck[2].method = 0;
  const std::string damaged = package("damaged.pptx", deck);
  std::string bytes = test::read_file(damaged);
  bytes[bytes.find("UNIQUE-SLIDE-TEXT")] ^= 0x01;
  test::write_file(damaged, bytes);
  EXPECT_EQ(error_of(fingerprint_document(damaged)), "Invalid checksum");

  // Every entry is checked, though: a picture of a method no reader decodes fails fingerprinting
  // and inspection alike, without being unpacked.
  std::vector<FixtureEntry> pictured = test::minimal_pptx({stored});
  pictured.push_back({"ppt/media/image1.bin", "PICTURE", 0});
  const std::string unknown = package("unknown-method.pptx", pictured);
  std::string zip = test::read_file(unknown);
  // The name's last occurrence follows its 46-byte central directory header.
  const size_t central = zip.rfind("ppt/media/image1.bin") - 46;
  ASSERT_EQ(zip.compare(central, 4, std::string("PK\x01\x02", 4)), 0);
  // Bytes 42 and 43 of a zip central directory header are the low two bytes, little-endian, of the
  // four-byte local-header offset. The two signature checks confirm that the name match and the
  // offset landed on real headers.
  const auto local = static_cast<size_t>(static_cast<unsigned char>(zip[central + 42])) |
                     static_cast<size_t>(static_cast<unsigned char>(zip[central + 43])) << 8;
  ASSERT_EQ(zip.compare(local, 4, std::string("PK\x03\x04", 4)), 0);
  // The method field sits at byte 10 of the central header and byte 8 of the local one; both are
  // set so the two records agree.
  zip[central + 10] = zip[local + 8] = 98;  // PPMd
  test::write_file(unknown, zip);
  EXPECT_EQ(error_of(fingerprint_document(unknown)), "Compression method not supported");
  EXPECT_EQ(error_of(inspect_document(unknown)), "Compression method not supported");
}

// A part with a UTF-16 byte-order mark is fingerprinted as the text it decodes to, as inspection
// and the writer read it, so it gives the blocks of the same part in UTF-8.
TEST_F(Fingerprint, Utf16PartsAreFingerprintedAsTheirText) {
  // The declaration says UTF-16 in the UTF-8 reference too, so the packages differ only in how the
  // same text is encoded.
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
                           test::docx_body(paragraph("Caf\u00e9 \U0001F600") + paragraph("Zwei"));
  auto reference = fingerprint_document(package("utf8.docx", test::minimal_docx(body)));
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_EQ(reference->blocks.size(), 2u);
  // encode_part_text writes the body in each byte order; the blocks and the document hash must
  // equal the UTF-8 ones exactly.
  for (const PartEncoding encoding : {PartEncoding::Utf16Le, PartEncoding::Utf16Be}) {
    // Tags any failure with the encoding's numeric value.
    SCOPED_TRACE(static_cast<int>(encoding));
    const std::string path =
        package("utf16.docx", test::minimal_docx(encode_part_text(body, encoding)));
    auto fingerprint = fingerprint_document(path);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_EQ(fingerprint->blocks, reference->blocks);
    EXPECT_EQ(fingerprint->document_hash, reference->document_hash);
    EXPECT_TRUE(inspect_document(path));
  }
}

// Fingerprints are taken in batches once enough part text is held, so that large parts are not
// all kept at once; the blocks, their order and labels are those of a single batch.
TEST_F(Fingerprint, LargePartsGiveTheBlocksOfOneBatch) {
  // Mostly markup and stored, so that the package is quick to make and to read; the batch ends
  // after the large slide.
  std::string markup;
  while (markup.size() < (size_t{16} << 20)) markup += "<a:ext uri=\"x\"/>";
  // Slide 2 carries over 16 MiB of markup and is stored with method 0. The archive order is
  // scrambled to show that the result follows part order.
  const std::vector<FixtureEntry> entries = {
      {"ppt/slides/slide3.xml", slide_run("Three")},
      {"ppt/slides/slide2.xml", slide_run("Two") + markup, 0},
      {"ppt/notesSlides/notesSlide1.xml", slide_run("Notes")},
      {"ppt/slides/slide1.xml", slide_run("One")},
      {"ppt/slides/slide10.xml", slide_run("Ten")},
  };
  // In part order, labelled by it.
  const std::vector<ContentBlock> expected = {
      make_content_block(entries[3].name, "Slide 1", "slide", entries[3].content),
      make_content_block(entries[1].name, "Slide 2", "slide", entries[1].content),
      make_content_block(entries[0].name, "Slide 3", "slide", entries[0].content),
      make_content_block(entries[4].name, "Slide 10", "slide", entries[4].content),
      make_content_block(entries[2].name, "Speaker notes 1", "speaker_notes", entries[2].content),
  };
  auto fingerprint = fingerprint_document(package("large.pptx", entries));
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  EXPECT_EQ(fingerprint->blocks, expected);
  // Slide 1 comes first although it is fourth in the archive.
  EXPECT_EQ(fingerprint->blocks[0].id, "ppt/slides/slide1.xml");
}

TEST_F(Fingerprint, SameBytesSameResult) {
  const std::string path =
      package("deck.pptx", test::minimal_pptx({slide_run("A"), slide_run("B")}));
  auto first = fingerprint_document(path);
  auto second = fingerprint_document(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->blocks, second->blocks);
  EXPECT_EQ(first->document_hash, second->document_hash);
  // captured_at is a clock reading, so between the two calls it may only stay equal or grow;
  // blocks and hash depend on the bytes alone.
  EXPECT_LE(first->captured_at, second->captured_at);
}

// Two blocks, one of them a raw chunk, plus a quoted path that must be escaped. The first block's
// excerpt is set so the tests can show it is not written.
DocumentFingerprint sample_fingerprint() {
  DocumentFingerprint fingerprint;
  fingerprint.path = "/docs/\"Q3\".pptx";
  fingerprint.document_hash = "0123456789abcdef";
  fingerprint.blocks = {
      {"ppt/slides/slide1.xml", "Slide 1", "slide", "cbf29ce484222325", 12, "excerpt is dropped"},
      {"raw-block-0001", "PPTX package block 1", "package_chunk", "00000000000000ff", 65536, ""}};
  // The nanosecond count is the instant that the expected JSON prints in captured_at, milliseconds
  // included.
  fingerprint.captured_at = UtcTime{std::chrono::nanoseconds{1'714'555'800'120'000'000}};
  return fingerprint;
}

// The pretty text of a fingerprint, as the incremental cache holds each document, and reading it
// back.
std::string fingerprint_text(const DocumentFingerprint& fingerprint) {
  return to_pretty_json(document_fingerprint_to_json(fingerprint));
}

Result<DocumentFingerprint> read_fingerprint_text(std::string_view text) {
  // QMX_TRY returns early with the parse error, so syntax errors and field errors come back in the
  // same Result.
  return document_fingerprint_from_json(QMX_TRY(parse_json(text)));
}

TEST(ContentBlockJson, PrettyFormWithoutExcerpt) {
  EXPECT_EQ(fingerprint_text(sample_fingerprint()),
            R"({
  "path": "/docs/\"Q3\".pptx",
  "document_hash": "0123456789abcdef",
  "blocks": [
    {
      "id": "ppt/slides/slide1.xml",
      "label": "Slide 1",
      "kind": "slide",
      "text_fingerprint": "cbf29ce484222325",
      "text_length": 12
    },
    {
      "id": "raw-block-0001",
      "label": "PPTX package block 1",
      "kind": "package_chunk",
      "text_fingerprint": "00000000000000ff",
      "text_length": 65536
    }
  ],
  "captured_at": "2024-05-01T09:30:00.120Z"
})");
  DocumentFingerprint empty = sample_fingerprint();
  empty.blocks.clear();
  // An empty list prints as [] on its key's line rather than spread over several lines.
  EXPECT_NE(fingerprint_text(empty).find("\"blocks\": [],"), std::string::npos);
}

TEST(ContentBlockJson, ReadsBackWithEmptyExcerpts) {
  DocumentFingerprint expected = sample_fingerprint();
  // Excerpts are not written, so the first block's excerpt reads back empty.
  expected.blocks[0].text_excerpt.clear();
  auto back = read_fingerprint_text(fingerprint_text(sample_fingerprint()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, expected);

  // Any key order, unknown keys ignored, another zone converted to UTC, an excerpt read if given.
  auto reordered = read_fingerprint_text(
      R"({"captured_at":"2024-05-01T11:30:00.12+02:00","extra":[1,{"x":null}],"blocks":[)"
      R"({"text_length":3,"text_fingerprint":"f","kind":"k","label":"l","id":"i","text_excerpt":"abc"}],)"
      R"("document_hash":"h","path":"p"})");
  ASSERT_TRUE(reordered) << reordered.error();
  // +02:00 with .12 seconds is the same instant as the sample's UTC time with .120.
  EXPECT_EQ(reordered->captured_at, expected.captured_at);
  // text_excerpt is read when present, even though writing never emits it.
  EXPECT_EQ(reordered->blocks, (std::vector<ContentBlock>{{"i", "l", "k", "f", 3, "abc"}}));
}

// A malformed fingerprint text and the exact error it must give.
struct ReadErrorCase {
  const char* name;
  const char* json;
  const char* message;
};

class ContentBlockJsonErrors : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ContentBlockJsonErrors, NameTheField) {
  auto parsed = read_fingerprint_text(GetParam().json);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(error_of(parsed), GetParam().message);
}

// Macros rather than constants, so that each joins its neighbouring raw literals by string-literal
// concatenation inside the case list.
#define QMX_BLOCK R"({"id":"i","label":"l","kind":"k","text_fingerprint":"f","text_length":1})"
#define QMX_TAIL R"("document_hash":"h","captured_at":"2024-05-01T09:30:00Z")"

// Errors name the offending field or type. DuplicateInBlock shows a duplicate is reported even
// though the block lacks its other fields. BadDate shows that a date with no time fails as
// premature end of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentBlockJsonErrors,
    ::testing::Values(
        ReadErrorCase{"MissingCapturedAt", R"({"path":"p","document_hash":"h","blocks":[]})",
                      "missing field `captured_at`"},
        ReadErrorCase{
            "MissingBlockField",
            R"({"path":"p","blocks":[{"id":"i","label":"l","kind":"k","text_length":1}],)" QMX_TAIL
            "}",
            "missing field `text_fingerprint`"},
        ReadErrorCase{"DuplicatePath", R"({"path":"p","path":"q","blocks":[],)" QMX_TAIL "}",
                      "duplicate field `path`"},
        ReadErrorCase{"DuplicateInBlock",
                      R"({"path":"p","blocks":[{"id":"i","id":"j"}],)" QMX_TAIL "}",
                      "duplicate field `id`"},
        ReadErrorCase{"FingerprintNotObject", R"("text")",
                      "invalid type: string \"text\", expected struct DocumentFingerprint"},
        ReadErrorCase{"BlockNotObject", R"({"path":"p","blocks":["x"],)" QMX_TAIL "}",
                      "invalid type: string \"x\", expected struct ContentBlock"},
        ReadErrorCase{"BlocksNotList", R"({"path":"p","blocks":{},)" QMX_TAIL "}",
                      "invalid type: map, expected a sequence"},
        ReadErrorCase{
            "NegativeLength",
            R"({"path":"p","blocks":[{"id":"i","label":"l","kind":"k","text_fingerprint":"f","text_length":-1}],)" QMX_TAIL
            "}",
            "invalid value: integer `-1`, expected u64"},
        ReadErrorCase{
            "FloatLength",
            R"({"path":"p","blocks":[{"id":"i","label":"l","kind":"k","text_fingerprint":"f","text_length":2.0}],)" QMX_TAIL
            "}",
            "invalid type: floating point `2.0`, expected u64"},
        ReadErrorCase{"BadDate",
                      R"({"path":"p","blocks":[)" QMX_BLOCK
                      R"(],"document_hash":"h","captured_at":"2024-05-01"})",
                      "premature end of input"},
        ReadErrorCase{"NumberPath", R"({"path":1,"blocks":[],)" QMX_TAIL "}",
                      "invalid type: integer `1`, expected a string"}),
    [](const ::testing::TestParamInfo<ReadErrorCase>& param) { return param.param.name; });

TEST(ContentBlockJson, SingleBlockForm) {
  const ContentBlock block{"i", "l", "k", "f", 7, "dropped"};
  const std::string text = to_pretty_json(content_block_to_json(block));
  EXPECT_EQ(text,
            "{\n  \"id\": \"i\",\n  \"label\": \"l\",\n  \"kind\": \"k\",\n"
            "  \"text_fingerprint\": \"f\",\n  \"text_length\": 7\n}");
  auto back = content_block_from_json(*parse_json(text));
  ASSERT_TRUE(back) << back.error();
  // The excerpt is dropped on writing, so it reads back empty.
  EXPECT_EQ(*back, (ContentBlock{"i", "l", "k", "f", 7, ""}));
  // A non-object gives a type error that names ContentBlock, the same form as for a bad block
  // inside a fingerprint.
  EXPECT_EQ(error_of(content_block_from_json(Json::array())),
            "invalid type: sequence, expected struct ContentBlock");
}

}  // namespace
}  // namespace qmx
