/*
 * Tests find_main_part, which takes the Word body's name from the officeDocument relationship in
 * _rels/.rels and checks it against [Content_Types].xml. Each case writes a package with both
 * word/document.xml and word/document2.xml, opens it with open_package, and expects either
 * word/document2.xml or no main part at all. A relationship that is refused gives an empty
 * optional, not an error. The second test shows that translatable_parts falls back to
 * word/document.xml when either package part is left out.
 */
#include "office/main_part.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::ascii_as_utf16;
using test::content_types;
using test::package_relationships;

// The officeDocument relationship to a target.
std::string to_part(const std::string& target) {
  return test::office_document_relationship(target);
}

const std::string k_rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string k_types_ns = "http://schemas.openxmlformats.org/package/2006/content-types";
const std::string k_office_document =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
const std::string k_word_main =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
const std::string k_body_type = test::word_body_override("/word/document2.xml");
// The length of the declaration the test helpers put first. Cutting it off lets the UTF-16 cases
// write their own declaration or none.
constexpr size_t k_declaration = test::k_xml_declaration.size();

// Cases that give only a name and rels keep the defaults below: the body override in the content
// types, an expected empty main part, and the Word kind.
struct MainPartCase {
  const char* name;
  std::string rels;
  std::string types = content_types(k_body_type);
  std::optional<std::string> main_part;
  DocumentKind kind = DocumentKind::Word;
};

// The main part as an XML reader reads the package's relationships and content types.
TEST(MainPart, FollowsThePackageRelationshipAsXml) {
  const std::string body = "word/document2.xml";
  // The cases expecting a body show what is accepted: a Default by extension in any case, a target
  // whose letter case differs from the entry name, dot segments, percent-encoded characters,
  // prefixed elements, and either UTF-16 byte order. Everything after the commented-out
  // relationship expects nothing: markup that is not well-formed, a DOCTYPE in either part, an
  // external, escaping or absolute target, an encoded slash, a missing entry, the other kind, or a
  // theme content type.
  const MainPartCase cases[] = {
      {"override, absolute target", package_relationships(to_part("/word/document2.xml")),
       content_types(k_body_type), body},
      {"default of the extension, relative target, single quotes, attributes in another order, "
       "other relationships first",
       package_relationships("<Relationship Id='rId2' Type='other' Target='docProps/app.xml'/>"
                             "<Relationship Target = 'Word/Document2.xml' Type='" +
                             k_office_document + "' Id='rId1'/>"),
       content_types("<Default Extension='XML' ContentType='" + k_word_main + "'/>"), body},
      {"strict relationship type",
       package_relationships("<Relationship Id=\"rId1\" "
                             "Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/"
                             "officeDocument\" Target=\"word/document2.xml\"/>"),
       content_types(k_body_type), body},
      {"dot segments", package_relationships(to_part("./word/../word/./document2.xml")),
       content_types(k_body_type), body},
      {"percent-encoded", package_relationships(to_part("word/document%32.xml")),
       content_types(k_body_type), body},
      {"prefixed elements",
       "<pr:Relationships xmlns:pr=\"" + k_rels_ns + "\"><pr:Relationship Id=\"rId1\" Type=\"" +
           k_office_document + "\" Target=\"word/document2.xml\"/></pr:Relationships>",
       "<t:Types xmlns:t=\"" + k_types_ns + "\">" +
           "<t:Override PartName=\"/word/document2.xml\" " + "ContentType=\"" + k_word_main +
           "\"/></t:Types>",
       body},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + package_relationships(to_part("word/document2.xml")),
       content_types(k_body_type), body},
      {"UTF-16 LE with its mark",
       ascii_as_utf16(
           "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
               package_relationships(to_part("word/document2.xml")).substr(k_declaration),
           std::endian::little),
       content_types(k_body_type), body},
      {"UTF-16 BE with its mark",
       ascii_as_utf16(package_relationships(to_part("word/document2.xml")).substr(k_declaration),
                      std::endian::big),
       ascii_as_utf16(content_types(k_body_type).substr(k_declaration), std::endian::big), body},
      {"a commented-out relationship before the real one",
       package_relationships("<!-- " + to_part("word/document.xml") + " -->" +
                             to_part("word/document2.xml")),
       content_types(k_body_type), body},
      {"only in a comment",
       package_relationships("<!-- " + to_part("word/document2.xml") + " -->")},
      {"only in CDATA", package_relationships("<![CDATA[" + to_part("word/document2.xml") + "]]>")},
      {"only in a processing instruction",
       package_relationships("<?note " + to_part("word/document2.xml") + " ?>")},
      {"a duplicate Target",
       package_relationships("<Relationship Id=\"rId1\" Type=\"" + k_office_document +
                             "\" Target=\"word/document2.xml\" Target=\"word/document.xml\"/>")},
      {"a DOCTYPE with an entity",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY t \"word/document2.xml\">]>"
       "<Relationships xmlns=\"" +
           k_rels_ns + "\">" + to_part("&t;") + "</Relationships>"},
      {"a DOCTYPE in the content types", package_relationships(to_part("word/document2.xml")),
       "<!DOCTYPE Types>" + content_types(k_body_type)},
      {"content types not well-formed", package_relationships(to_part("word/document2.xml")),
       content_types(k_body_type) + "<"},
      {"a quote inside a name",
       package_relationships("<Relationship a'b=\" x='>' Type=\"" + k_office_document +
                             "\" Target=\"/word/document2.xml\"/>")},
      {"no namespace", "<Relationships>" + to_part("word/document2.xml") + "</Relationships>"},
      {"another root",
       "<Types xmlns=\"" + k_rels_ns + "\">" + to_part("word/document2.xml") + "</Types>"},
      {"external target, any case",
       package_relationships("<Relationship Id=\"rId1\" Type=\"" + k_office_document +
                             "\" Target=\"word/document2.xml\" TargetMode=\"external\"/>")},
      {"outside the package", package_relationships(to_part("../word/document2.xml"))},
      {"an address of its own", package_relationships(to_part("file:///word/document2.xml"))},
      {"an encoded slash", package_relationships(to_part("word%2Fdocument2.xml"))},
      {"target missing from the package", package_relationships(to_part("word/document3.xml"))},
      {"a main part of the other kind", package_relationships(to_part("word/document2.xml")),
       content_types(k_body_type), std::nullopt, DocumentKind::PowerPoint},
      {"a theme's content type", package_relationships(to_part("word/document2.xml")),
       content_types(
           "<Override PartName=\"/word/document2.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.themeManager+xml\"/>")},
  };
  for (const MainPartCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Both bodies are in every package, so a quiet fallback to the usual name would show up as
    // word/document.xml, which no case expects.
    test::make_package(dir.file("in.docx"), {{"[Content_Types].xml", c.types},
                                             {"_rels/.rels", c.rels},
                                             {"word/document.xml", "<w:document/>"},
                                             {"word/document2.xml", "<w:document/>"}});
    auto reader = open_package(dir.file("in.docx"));
    ASSERT_TRUE(reader) << reader.error();
    // The Result can succeed and still hold no main part; ASSERT_TRUE checks that refusing the
    // relationship was not treated as a read error.
    auto found = find_main_part(*reader, c.kind);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.main_part);
  }
}

TEST(MainPart, NoneWithoutRelationshipsOrContentTypes) {
  // Each of the two package parts is left out in turn, and the other part plus the body stays.
  for (const char* left_out : {"_rels/.rels", "[Content_Types].xml"}) {
    SCOPED_TRACE(left_out);
    std::vector<test::FixtureEntry> entries = {
        {"[Content_Types].xml", content_types(k_body_type)},
        {"_rels/.rels", package_relationships(to_part("word/document2.xml"))},
        {"word/document2.xml", "<w:document/>"}};
    std::erase_if(entries, [&](const test::FixtureEntry& e) { return e.name == left_out; });
    test::TempDir dir;
    test::make_package(dir.file("in.docx"), entries);
    auto reader = open_package(dir.file("in.docx"));
    ASSERT_TRUE(reader) << reader.error();
    auto found = find_main_part(*reader, DocumentKind::Word);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::nullopt);
    // With no main part found, the body becomes word/document.xml even though this package holds
    // only word/document2.xml.
    auto parts = translatable_parts(*reader, DocumentKind::Word);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->word_body, "word/document.xml");
  }
}

}  // namespace
}  // namespace qmx
