// translate_bench: how much the translated-copy writer costs over copying a package.
//
//   translate_bench [--out FOLDER] [--runs N] [DOCUMENT...]
//
// For each document the writer translates it with the mock provider, and a baseline copies the
// same package entry by entry with libzip, decompressing and compressing every entry again with
// its own method but doing no text work. Both run N times, alternating, each run in a forked
// child so that its peak resident memory (ru_maxrss) is its own. One line per document gives the
// median time ratio and the writer's peak memory, each next to its goal. The memory goal is
// checked against the growth from the child's resident size at start; the baseline's growth is
// printed too, since part of any growth is library code and data paged in on first use.
//
// Without documents it measures the five largest .docx/.pptx files of the corpus and a generated
// deck of more than 30 MB, which it writes into the output folder. Without --out the output
// folder is a new temporary folder, removed at the end; with --out the translated copies stay in
// FOLDER/French/... for a look. The baseline's copies are removed either way.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corpus_documents.h"
#include "support/result.h"
#include "translator/mock_provider.h"
#include "translator/translated_copy.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Names both the target language of every translation request and the language folder under which
// output_path places the writer's copies.
constexpr const char* k_language = "French";
// The writer's median time may be at most 15 % above the baseline's median: a baseline of 2.00 s
// allows at most 2.30 s.
constexpr double k_ratio_goal = 1.15;
constexpr double k_mib = 1024.0 * 1024.0;

// ---- libzip helpers

std::string libzip_open_error(int code) {
  // zip_open reports failure only as an integer code, not through an archive, so the code goes
  // through a temporary zip_error_t to get its message, and that error is released again before
  // returning.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

// Sizes of one package as measured before benchmarking; bench_document prints them and bases the
// memory goal on file_bytes and largest_entry.
struct PackageSize {
  uint64_t file_bytes = 0;
  uint64_t largest_entry = 0;  // uncompressed
  uint64_t entries = 0;
};

Result<PackageSize> measure_package(const std::string& path) {
  PackageSize size;
  std::error_code ec;
  // The size on disk is read first, so a missing or unreadable file fails with the filesystem's
  // message before libzip is involved.
  size.file_bytes = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("Could not read {}: {}", path, ec.message()));
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return fail(fmt::format("{}: {}", path, libzip_open_error(code)));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // A negative count from libzip is clamped to zero, so the loop below then reads no entries
  // rather than wrapping to a huge unsigned count.
  size.entries = static_cast<uint64_t>(std::max<zip_int64_t>(count, 0));
  for (zip_uint64_t i = 0; i < size.entries; ++i) {
    zip_stat_t st;
    // Entries that cannot be statted or carry no valid size are skipped and so never count as the
    // largest.
    if (zip_stat_index(archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      size.largest_entry = std::max<uint64_t>(size.largest_entry, st.size);
    }
  }
  // The archive was opened read-only, so it is discarded rather than closed, and nothing is
  // written back.
  zip_discard(archive);
  return size;
}

// A libzip source that streams one entry of another archive, decompressed and CRC-checked by
// reading it to the end, so that the target archive compresses it again.
struct EntryStream {
  // The source archive must stay open until the target archive is closed, because libzip reads
  // this stream only while writing the target.
  zip_t* archive = nullptr;
  zip_uint64_t index = 0;
  zip_uint64_t size = 0;
  // Open between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE; the destructor closes it if libzip frees
  // the stream without sending CLOSE.
  zip_file_t* file = nullptr;
  // Holds the last failure; libzip fetches it through ZIP_SOURCE_ERROR.
  zip_error_t error;
  EntryStream() { zip_error_init(&error); }
  ~EntryStream() {
    if (file != nullptr) zip_fclose(file);
    zip_error_fini(&error);
  }
};

// Callback that libzip calls with commands for the EntryStream it was registered with; returning
// -1 reports a failure whose details are kept in stream->error.
zip_int64_t entry_stream_callback(void* userdata, void* data, zip_uint64_t len,
                                  zip_source_cmd_t command) {
  auto* stream = static_cast<EntryStream*>(userdata);
  switch (command) {
    // Lists the commands handled below; libzip sends nothing else, so the default branch is only a
    // guard.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &stream->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      // Only the size is declared valid, with no CRC or compressed size, so libzip treats the data
      // as plain bytes to compress rather than as data already compressed.
      st->valid = ZIP_STAT_SIZE;
      st->size = stream->size;
      return sizeof(zip_stat_t);
    }
    // Opening with flags 0 makes zip_fread return decompressed bytes, which the target then
    // compresses again.
    case ZIP_SOURCE_OPEN:
      stream->file = zip_fopen_index(stream->archive, stream->index, 0);
      if (stream->file == nullptr) {
        zip_error_set(&stream->error, ZIP_ER_READ, 0);
        return -1;
      }
      return 0;
    // Returns the byte count read, 0 at the end of the entry, or a negative value after recording
    // a read error.
    case ZIP_SOURCE_READ: {
      const zip_int64_t got = zip_fread(stream->file, data, len);
      if (got < 0) zip_error_set(&stream->error, ZIP_ER_READ, 0);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      if (stream->file != nullptr) zip_fclose(stream->file);
      stream->file = nullptr;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&stream->error, data, len);
    // The source owns the EntryStream from registration on, so this is where each stream created
    // in copy_recompressed is deleted.
    case ZIP_SOURCE_FREE:
      delete stream;
      return 0;
    default:
      zip_error_set(&stream->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The baseline: the same entries in the same order, each read whole and written again with its
// method, and no text work at all.
Status copy_recompressed(const std::string& source_path, const std::string& target_path) {
  // Opens the source read-only and the target truncated, then adds every source entry in index
  // order, so the copy has the same names, order and compression methods.
  int code = 0;
  zip_t* source = zip_open(source_path.c_str(), ZIP_RDONLY, &code);
  if (source == nullptr) return fail(fmt::format("{}: {}", source_path, libzip_open_error(code)));
  // The guard discards the source after the return, which is after zip_close(target) has finished
  // reading every entry stream from it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> source_guard(source, zip_discard);
  // Each failure path below discards the target, so no partial archive is written; the error
  // message is copied before the discard frees the archive.
  zip_t* target = zip_open(target_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (target == nullptr) return fail(fmt::format("{}: {}", target_path, libzip_open_error(code)));
  const zip_int64_t count = zip_get_num_entries(source, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(source, index, 0, &st) != 0) {
      std::string message = zip_strerror(source);
      zip_discard(target);
      return fail(message);
    }
    const std::string name = st.name;
    zip_int64_t added = -1;
    // Names ending in a slash or backslash become directory entries, which carry no data to
    // stream.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      added = zip_dir_add(target, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // Heap-allocated because libzip frees it through ZIP_SOURCE_FREE; if the source cannot be
      // created the stream is deleted here instead.
      auto* stream = new EntryStream;
      stream->archive = source;
      stream->index = index;
      stream->size = st.size;
      zip_source_t* data = zip_source_function(target, entry_stream_callback, stream);
      if (data == nullptr) delete stream;
      added = data == nullptr ? -1 : zip_file_add(target, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // When zip_file_add fails the source is still ours, and freeing it sends ZIP_SOURCE_FREE,
      // which deletes the stream.
      if (data != nullptr && added < 0) zip_source_free(data);
      // Each entry keeps the method it had in the source, so stored entries stay stored and
      // deflated ones are deflated again.
      if (added >= 0 && zip_set_file_compression(target, static_cast<zip_uint64_t>(added),
                                                 st.comp_method, 0) != 0) {
        added = -1;
      }
    }
    if (added < 0) {
      std::string message = fmt::format("{}: {}", name, zip_strerror(target));
      zip_discard(target);
      return fail(message);
    }
  }
  // Closing writes the archive and is where the entry streams are actually read; a failed close
  // leaves the archive open, so it still has to be discarded.
  if (zip_close(target) != 0) {
    std::string message = zip_strerror(target);
    zip_discard(target);
    return fail(message);
  }
  return {};
}

// ---- The generated deck: many slides with repeated and distinct texts and a set of pictures,
// some stored and some deflated, the way exported decks carry photos and screenshots.

constexpr int k_deck_slides = 400;
constexpr int k_deck_photos = 12;       // noisy pictures, stored
constexpr int k_deck_screenshots = 10;  // smooth pictures, deflated
constexpr int k_picture_width = 1024;
constexpr int k_picture_height = 768;

// Xorshift generator with a fixed seed, so every run builds the same deck byte for byte.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Returns 32 of the 64 state bits, those above the lowest 11.
    return static_cast<uint32_t>(state >> 11);
  }
};

// A 24-bit BMP: gradients with more or less noise on top.
std::string make_bitmap(Random& random, int noise) {
  // Each row is 1024 × 3 = 3072 bytes, a multiple of 4, so BMP row padding is never needed; 3072 ×
  // 768 = 2,359,296 pixel bytes.
  const uint32_t row = static_cast<uint32_t>(k_picture_width) * 3;
  const uint32_t pixels = row * static_cast<uint32_t>(k_picture_height);
  // A 54-byte header (14-byte file header plus 40-byte info header) then the pixels, 2,359,350
  // bytes in all; header bytes not set below stay zero.
  std::string bmp(54 + pixels, '\0');
  auto put32 = [&](size_t at, uint32_t value) {
    for (int b = 0; b < 4; ++b) bmp[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  };
  // Header fields: file size at 2, pixel offset at 10, info header size at 14, width at 18, height
  // at 22, planes at 26, bits per pixel at 28 and image size at 34, all little-endian.
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, k_picture_width);
  put32(22, k_picture_height);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, pixels);
  // The three bytes of a pixel are gradients in x, y and x + y, each raised by a random 0 to noise
  // - 1 and wrapped with & 0xFF; with noise 0 no random value is added, but one is still drawn per
  // pixel.
  for (int y = 0; y < k_picture_height; ++y) {
    for (int x = 0; x < k_picture_width; ++x) {
      const size_t at = 54 + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3;
      const uint32_t r = random.next();
      // With noise 256 the added value is a random byte, so the pixels barely compress; with noise
      // 24 the gradient dominates and deflate shrinks it well.
      bmp[at] = static_cast<char>((x / 4 + (noise > 0 ? r % noise : 0)) & 0xFF);
      bmp[at + 1] = static_cast<char>((y / 3 + (noise > 0 ? (r >> 8) % noise : 0)) & 0xFF);
      bmp[at + 2] = static_cast<char>(((x + y) / 7 + (noise > 0 ? (r >> 16) % noise : 0)) & 0xFF);
    }
  }
  return bmp;
}

// Six texts, indexed modulo 6, so the same strings recur across slides and paragraphs.
const char* k_repeated_texts[] = {"Quarterly business review",
                                  "Confidential - internal use only",
                                  "Key takeaways",
                                  "Next steps",
                                  "Questions?",
                                  "Safety first: report every incident"};

// Builds one text-box shape with the given id, name and vertical offset; the paragraphs in ps are
// appended as ready-made XML.
std::string text_shape(int id, const std::string& name, int y, const std::vector<std::string>& ps) {
  std::string xml = fmt::format(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"{}\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"{}\"/><a:ext cx=\"8229600\" "
      "cy=\"1143000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
      "<p:txBody><a:bodyPr wrap=\"square\"><a:normAutofit/></a:bodyPr><a:lstStyle/>",
      id, name, y);
  for (const auto& p : ps) xml += p;
  xml += "</p:txBody></p:sp>";
  return xml;
}

// The text is inserted unescaped, so callers must pass text that is already valid XML content.
std::string run(const std::string& text, bool bold = false) {
  return fmt::format(
      "<a:r><a:rPr lang=\"en-US\" sz=\"1800\" b=\"{}\" dirty=\"0\"/><a:t>{}</a:t></a:r>",
      bold ? 1 : 0, text);
}

// Slide XML with a title, six body paragraphs and, when asked, a picture that refers to
// relationship rId2 of the slide's .rels part.
std::string slide_xml(int number, Random& random, bool with_picture) {
  std::vector<std::string> title = {"<a:p>" + run(fmt::format("Slide {}: ", number), true) +
                                    run(k_repeated_texts[number % 6], true) + "</a:p>"};
  std::vector<std::string> body;
  // Each paragraph draws one random value 0..999: 537 gives "53.7 %" growth and 537 % 37 = 19 %
  // margin; the region is (number × 7 + p) % 23.
  for (int p = 0; p < 6; ++p) {
    const uint32_t value = random.next() % 1000;
    std::string paragraph = "<a:p><a:pPr lvl=\"" + std::to_string(p % 2) + "\"/>";
    // The ampersand is written pre-escaped as &amp; because run() does not escape its text.
    paragraph += run(fmt::format("Region {} revenue grew by {}.{} % &amp; margins held at {} %",
                                 (number * 7 + p) % 23, value / 10, value % 10, value % 37));
    paragraph += run(" ");
    paragraph += run(k_repeated_texts[(number + p) % 6]);
    paragraph += run(fmt::format(" (source: report {}-{})", number, p));
    paragraph += "<a:endParaRPr lang=\"en-US\" dirty=\"0\"/></a:p>";
    body.push_back(std::move(paragraph));
  }
  // Shape ids 2 and 3 for the text boxes and 4 for the picture; id 1 is the group shape in the
  // tree below.
  std::string shapes = text_shape(2, "Title 1", 274638, title) +
                       text_shape(3, "Content Placeholder 2", 1600200, body);
  if (with_picture) {
    shapes +=
        "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Picture 3\"/><p:cNvPicPr><a:picLocks "
        "noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip "
        "r:embed=\"rId2\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm>"
        "<a:off x=\"5486400\" y=\"4114800\"/><a:ext cx=\"3048000\" cy=\"2286000\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld>"
         "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
         "</p:nvGrpSpPr><p:grpSpPr/>" +
         shapes + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

const char* k_xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const char* k_ns =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
const char* k_rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Relationship ids follow vector order from rId1, so callers rely on position: a slide's layout is
// rId1 and its picture rId2.
std::string relationships(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string xml = std::string(k_xml_head) +
                    "<Relationships "
                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 0; i < targets.size(); ++i) {
    xml += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/{}\" Target=\"{}\"/>", i + 1, k_rel_ns,
                       targets[i].first, targets[i].second);
  }
  return xml + "</Relationships>";
}

std::string picture_name(int picture) { return fmt::format("image{}.bmp", picture + 1); }

// The twelve names and twelve values are paired by index; {0} is used twice so each colour
// element's opening and closing tag match.
std::string theme_xml() {
  std::string colors;
  const char* names[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                         "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
  const char* values[] = {"000000", "FFFFFF", "1F497D", "EEECE1", "4F81BD", "C0504D",
                          "9BBB59", "8064A2", "4BACC6", "F79646", "0000FF", "800080"};
  for (int i = 0; i < 12; ++i) {
    colors += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", names[i], values[i]);
  }
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line = "<a:ln w=\"9525\">" + fill + "</a:ln>";
  const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
  // Each of the format scheme's four style lists gets three identical items.
  return std::string(k_xml_head) +
         "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "name=\"Office Theme\"><a:themeElements><a:clrScheme name=\"Office\">" +
         colors +
         "</a:clrScheme><a:fontScheme name=\"Office\"><a:majorFont><a:latin typeface=\"Calibri\"/>"
         "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont><a:minorFont><a:latin "
         "typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
         "</a:fontScheme><a:fmtScheme name=\"Office\"><a:fillStyleLst>" +
         fill + fill + fill + "</a:fillStyleLst><a:lnStyleLst>" + line + line + line +
         "</a:lnStyleLst><a:effectStyleLst>" + effect + effect + effect +
         "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
         "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>"
         "<a:extraClrSchemeLst/></a:theme>";
}

// One package part with its content and the compression method write_package gives it.
struct DeckEntry {
  std::string name;
  std::string content;
  int32_t method = ZIP_CM_DEFLATE;
};

// Builds every part of the generated deck in memory in one vector, including all 22 pictures,
// about 52 MB of uncompressed bitmaps.
std::vector<DeckEntry> deck_entries() {
  std::vector<DeckEntry> entries;
  std::string types = std::string(k_xml_head) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                      "content-types\"><Default Extension=\"rels\" ContentType=\"application/"
                      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                      "ContentType=\"application/xml\"/><Default Extension=\"bmp\" "
                      "ContentType=\"image/bmp\"/>";
  const std::string pml = "application/vnd.openxmlformats-officedocument.presentationml.";
  types += "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + pml +
           "presentation.main+xml\"/><Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
           "ContentType=\"" +
           pml +
           "slideMaster+xml\"/><Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" "
           "ContentType=\"" +
           pml +
           "slideLayout+xml\"/><Override PartName=\"/ppt/theme/theme1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>";
  // Every slide part gets its own content-type override; relationship parts, XML and BMP files are
  // covered by the defaults above.
  for (int s = 1; s <= k_deck_slides; ++s) {
    types += fmt::format(
        "<Override PartName=\"/ppt/slides/slide{}.xml\" ContentType=\"{}slide+xml\"/>", s, pml);
  }
  entries.push_back({"[Content_Types].xml", types + "</Types>"});
  entries.push_back({"_rels/.rels", relationships({{"officeDocument", "ppt/presentation.xml"}})});

  std::vector<std::pair<std::string, std::string>> presentation_rels = {
      {"slideMaster", "slideMasters/slideMaster1.xml"}, {"theme", "theme/theme1.xml"}};
  std::string slide_ids;
  // The master is rId1 and the theme rId2, so slide s is rId(s + 2); slide ids start at 256,
  // giving slide 1 id 256 and r:id rId3.
  for (int s = 1; s <= k_deck_slides; ++s) {
    presentation_rels.push_back({"slide", fmt::format("slides/slide{}.xml", s)});
    slide_ids += fmt::format("<p:sldId id=\"{}\" r:id=\"rId{}\"/>", 255 + s, s + 2);
  }
  entries.push_back({"ppt/presentation.xml",
                     std::string(k_xml_head) + "<p:presentation " + k_ns +
                         "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
                         "</p:sldMasterIdLst><p:sldIdLst>" +
                         slide_ids +
                         "</p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\" type=\"screen4x3\"/>"
                         "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>"});
  entries.push_back({"ppt/_rels/presentation.xml.rels", relationships(presentation_rels)});
  const std::string empty_tree =
      "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
      "</p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>";
  entries.push_back(
      {"ppt/slideMasters/slideMaster1.xml",
       std::string(k_xml_head) + "<p:sldMaster " + k_ns + ">" + empty_tree +
           "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
           "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
           "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/><p:sldLayoutIdLst>"
           "<p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>"});
  entries.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels",
                     relationships({{"slideLayout", "../slideLayouts/slideLayout1.xml"},
                                    {"theme", "../theme/theme1.xml"}})});
  entries.push_back({"ppt/slideLayouts/slideLayout1.xml",
                     std::string(k_xml_head) + "<p:sldLayout " + k_ns +
                         " type=\"blank\" preserve=\"1\">" + empty_tree +
                         "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>"});
  entries.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                     relationships({{"slideMaster", "../slideMasters/slideMaster1.xml"}})});
  entries.push_back({"ppt/theme/theme1.xml", theme_xml()});

  // One generator feeds the slides first and the pictures afterwards, so the picture contents
  // depend on how many values the slides drew.
  Random random;
  const int pictures = k_deck_photos + k_deck_screenshots;
  for (int s = 1; s <= k_deck_slides; ++s) {
    // Slides 3, 6, …, 399 carry a picture: 133 slides.
    const bool with_picture = s % 3 == 0;
    entries.push_back(
        {fmt::format("ppt/slides/slide{}.xml", s), slide_xml(s, random, with_picture)});
    std::vector<std::pair<std::string, std::string>> rels = {
        {"slideLayout", "../slideLayouts/slideLayout1.xml"}};
    // Slide s uses picture s % 22, so slide 3 uses image4.bmp and slide 66 image1.bmp; since 3 and
    // 22 share no factor, all 22 pictures are referenced.
    if (with_picture) rels.push_back({"image", "../media/" + picture_name(s % pictures)});
    entries.push_back({fmt::format("ppt/slides/_rels/slide{}.xml.rels", s), relationships(rels)});
  }
  for (int i = 0; i < pictures; ++i) {
    const bool photo = i < k_deck_photos;
    // The first 12 pictures are noisy photos, stored uncompressed (about 28.3 MB together); the
    // other 10 are smooth screenshots, deflated.
    entries.push_back({"ppt/media/" + picture_name(i), make_bitmap(random, photo ? 256 : 24),
                       photo ? ZIP_CM_STORE : ZIP_CM_DEFLATE});
  }
  return entries;
}

// Writes the entries in order into a truncated archive; any failure discards the archive so no
// partial file is left.
Status write_package(const std::string& path, const std::vector<DeckEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail(fmt::format("{}: {}", path, libzip_open_error(code)));
  for (const auto& entry : entries) {
    // With the last argument 0 libzip does not take ownership of the buffer, so entries must stay
    // alive until zip_close, which reads the buffers.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // A failed add leaves the source with us, so it is freed here.
    if (data != nullptr && index < 0) zip_source_free(data);
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.method, 0) != 0) {
      std::string message = fmt::format("{}: {}", entry.name, zip_strerror(archive));
      zip_discard(archive);
      return fail(message);
    }
  }
  // A failed close leaves the archive open, so it is discarded after copying the message.
  if (zip_close(archive) != 0) {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    return fail(message);
  }
  return {};
}

// The temporary vector lives until the end of this full expression, which covers the zip_close
// inside write_package.
Status write_deck(const std::string& path) { return write_package(path, deck_entries()); }

// A one-slide deck and a one-paragraph Word document. Translating one first loads the code and
// tables that every translation needs (zlib, ICU properties, fmt) in the measuring process, so
// that its peak memory shows the document's own cost and not that fixed start-up cost.
Status write_warm_up_documents(const std::string& deck, const std::string& word) {
  const std::string text = "<a:p><a:r><a:t>Warm up</a:t></a:r></a:p>";
  // Minimal parts, only enough for the writer to find one text run in each package.
  std::vector<DeckEntry> slides = {
      {"ppt/presentation.xml", std::string(k_xml_head) + "<p:presentation " + k_ns + "/>", 8},
      {"ppt/slides/slide1.xml",
       std::string(k_xml_head) + "<p:sld " + k_ns + "><p:cSld><p:spTree><p:sp><p:txBody>" + text +
           "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>",
       8}};
  if (auto written = write_package(deck, slides); !written) return written;
  std::vector<DeckEntry> document = {
      {"word/document.xml",
       std::string(k_xml_head) +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
           "main\"><w:body><w:p><w:r><w:t>Warm up</w:t></w:r></w:p></w:body></w:document>",
       8}};
  return write_package(word, document);
}

// ---- Measurement in a child process

struct Sample {
  // Wall time of the work alone, excluding warm-up and process start.
  double seconds = 0;
  double start_mib = 0;  // resident memory of the child before the work began
  double peak_mib = 0;   // the child's peak resident memory
  std::string error;     // empty when the work succeeded
};

// A "Vm...:" line of /proc/self/status in MiB.
double status_mib(const std::string& key) {
  // Reads the calling process's own status, so it gives the child's values when called in the
  // child.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:    12345 kB" gives stod the text after the key; it skips the spaces,
    // stops at " kB" and yields 12345 / 1024 = 12.06 MiB.
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  // A key that is absent gives 0.
  return 0;
}

// Runs `work` in a forked child: the parent's memory does not count. The child first runs
// `warm_up` (when given), then resets its peak resident size, so that the peak is that of this
// one piece of work on top of what the process already held.
Sample measure(const std::function<Status()>& work,
               const std::function<Status()>& warm_up = nullptr) {
  // The child sends back "seconds start peak" on one line and the work's error, empty on success,
  // after the newline.
  Sample sample;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    sample.error = fmt::format("pipe: {}", std::strerror(errno));
    return sample;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    sample.error = fmt::format("fork: {}", std::strerror(errno));
    return sample;
  }
  // Child: runs the work, reports through the pipe and leaves with _exit, which skips the
  // inherited atexit handlers and stdio buffers of the parent.
  if (pid == 0) {
    close(pipe_fds[0]);
    // A failed warm-up exits with status 1 and no report; the parent then reports only that the
    // process ended abnormally.
    if (warm_up) {
      if (auto warmed = warm_up(); !warmed) _exit(1);
      std::ofstream("/proc/self/clear_refs") << "5";
    }
    // Taken after the peak reset, so peak minus start is the growth caused by the work.
    const double start_mib = status_mib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const Status done = work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string report = fmt::format("{} {} {}\n{}", seconds, start_mib, status_mib("VmHWM:"),
                                           done ? std::string() : done.error());
    size_t written = 0;
    // Writes until the whole report is sent; a short write is resumed from where it stopped.
    while (written < report.size()) {
      const ssize_t n = write(pipe_fds[1], report.data() + written, report.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // Parent: closing its write end is needed, or the read loop below would never see end of file
  // after the child exits.
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n = 0;
  // Reads until end of file, retrying reads interrupted by signals; any other read error stops
  // with what was received.
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // Waits for the child even when the read stopped early, so no zombie is left; interrupted waits
  // are retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const size_t line_end = report.find('\n');
  // A report without the newline means the child died before finishing its write, so it counts as
  // abnormal even with exit status 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line_end == std::string::npos) {
    sample.error = "the measuring process ended abnormally";
    return sample;
  }
  std::sscanf(report.c_str(), "%lf %lf %lf", &sample.seconds, &sample.start_mib, &sample.peak_mib);
  // The text after the newline is the work's error; empty means success.
  sample.error = report.substr(line_end + 1);
  return sample;
}

// Takes the vector by value so sorting leaves the caller's copy alone; {1, 3, 2} gives 2 and {4,
// 1, 3, 2} gives (2 + 3) / 2 = 2.5. It expects at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Measures one document; false when the writer or the baseline failed.
bool bench_document(const std::string& document, const std::string& out_root, int runs) {
  // Returns false without running anything when the package cannot be opened or measured.
  const std::string name = fs::path(document).filename().string();
  const auto size = measure_package(document);
  if (!size) {
    fmt::print("{}: {}\n", name, size.error());
    return false;
  }
  const std::string output = output_path(out_root, document, k_language);
  // The baseline writes a separate copy under out_root/baseline, so it never overwrites the
  // writer's output.
  const std::string baseline_copy = (fs::path(out_root) / "baseline" / name).string();
  std::error_code ec;
  fs::create_directories(fs::path(baseline_copy).parent_path(), ec);
  // Each run builds a fresh request and mock provider inside the child, so no state carries over
  // between runs.
  auto translate = [&]() -> Status {
    TranslationRequest request;
    request.target_language = k_language;
    MockProvider provider;
    auto counts = write_translated_document(document, output, request, provider);
    if (!counts) return fail(counts.error());
    return {};
  };
  auto baseline = [&]() { return copy_recompressed(document, baseline_copy); };
  // The warm-up document matches the kind of the measured one: .docx gets the Word warm-up, any
  // other extension the deck.
  const bool word = fs::path(document).extension() == ".docx";
  const std::string warm_source =
      (fs::path(out_root) / "warm-up" / (word ? "warm-up.docx" : "warm-up.pptx")).string();
  auto warm_translate = [&]() -> Status {
    TranslationRequest request;
    request.target_language = k_language;
    MockProvider provider;
    auto counts = write_translated_document(
        warm_source,
        output_path((fs::path(out_root) / "warm-up").string(), warm_source, k_language), request,
        provider);
    if (!counts) return fail(counts.error());
    return {};
  };
  // The baseline warms up by copying the same warm-up document, so both children start from
  // comparable loaded code.
  auto warm_baseline = [&]() {
    return copy_recompressed(warm_source, (fs::path(out_root) / "warm-up" / "copy.zip").string());
  };

  // Only runs after the first go into the medians, so each vector ends with exactly runs values.
  std::vector<double> baseline_seconds;
  std::vector<double> translate_seconds;
  // The counted run with the highest writer peak is kept whole, so its start and peak come from
  // the same child.
  Sample peak;
  Sample baseline_peak;
  // The first pair warms the page cache and is not counted.
  for (int i = 0; i <= runs; ++i) {
    // Baseline and writer alternate within each pair, so slow drift in the machine's state affects
    // both alike.
    const Sample b = measure(baseline, warm_baseline);
    const Sample t = measure(translate, warm_translate);
    for (const Sample* s : {&b, &t}) {
      if (!s->error.empty()) {
        fmt::print("{}: {} failed: {}\n", name, s == &b ? "baseline" : "writer", s->error);
        return false;
      }
    }
    // The first pair is still checked for errors above but adds no numbers.
    if (i == 0) continue;
    baseline_seconds.push_back(b.seconds);
    translate_seconds.push_back(t.seconds);
    if (t.peak_mib > peak.peak_mib) peak = t;
    if (b.peak_mib > baseline_peak.peak_mib) baseline_peak = b;
  }
  // Only the baseline's copy is removed; the writer's translated copy stays under out_root.
  fs::remove(baseline_copy, ec);

  const double baseline_median = median(baseline_seconds);
  const double translate_median = median(translate_seconds);
  // For example a writer median of 1.10 s over a baseline of 1.00 s gives 1.100, within the 1.15
  // goal.
  const double ratio = translate_median / baseline_median;
  const double input_mib = static_cast<double>(size->file_bytes) / k_mib;
  const double largest_mib = static_cast<double>(size->largest_entry) / k_mib;
  // A 40 MiB package whose largest entry unpacks to 10 MiB gives a goal of 40 + 3 × 10 = 70 MiB of
  // growth.
  const double memory_goal = input_mib + 3 * largest_mib;
  // The goal is checked against growth since the child's start, not against the absolute peak.
  const double grown = peak.peak_mib - peak.start_mib;
  fmt::print(
      "{}: {:.2f} MiB, {} entries, largest {:.2f} MiB | baseline {:.4f} s, writer {:.4f} s, "
      "ratio {:.3f} (goal <= {:.2f}: {}) | writer peak {:.1f} MiB = {:.1f} at start + {:.1f} "
      "(goal <= {:.1f} = input + 3 x largest: {}) | baseline peak {:.1f} MiB = {:.1f} + {:.1f}\n",
      name, input_mib, size->entries, largest_mib, baseline_median, translate_median, ratio,
      k_ratio_goal, ratio <= k_ratio_goal ? "met" : "MISSED", peak.peak_mib, peak.start_mib, grown,
      memory_goal, grown <= memory_goal ? "met" : "MISSED", baseline_peak.peak_mib,
      baseline_peak.start_mib, baseline_peak.peak_mib - baseline_peak.start_mib);
  // Flushing makes each document's line appear as soon as it is measured, even when output is
  // redirected to a file or pipe.
  std::fflush(stdout);
  return true;
}

int run_bench(int argc, char** argv) {
  std::string out_root;
  // Seven counted runs per document unless --runs says otherwise.
  int runs = 7;
  std::vector<std::string> documents;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given as the last argument has no value, so it falls through to the usage branch
    // and ends with status 2.
    if ((arg == "--out" || arg == "--runs") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--out") {
        out_root = value;
      } else {
        // The count is at least 1: "--runs 0" and "--runs abc" (atoi gives 0) both become 1.
        runs = std::max(1, std::atoi(value.c_str()));
      }
    } else if (arg == "--help" || arg == "-h" || (!arg.empty() && arg[0] == '-')) {
      fmt::print("usage: translate_bench [--out FOLDER] [--runs N] [DOCUMENT...]\n");
      // --help and -h end with status 0; any other argument starting with a dash is an error,
      // status 2.
      return arg[0] == '-' && arg != "--help" && arg != "-h" ? 2 : 0;
    } else {
      documents.push_back(arg);
    }
  }
  std::error_code ec;
  // Given --out, the outputs are kept; otherwise a temporary folder is made and removed at the
  // end.
  const bool keep_outputs = !out_root.empty();
  if (!keep_outputs) {
    out_root = bench::make_temporary_folder("translate_bench");
    if (out_root.empty()) {
      fmt::print("Could not create a temporary folder for the outputs\n");
      return 1;
    }
  }
  // A temporary output folder goes however the run ends.
  struct RemoveFolder {
    // Empty when --out was given, so a user's folder is never removed.
    std::string folder;
    ~RemoveFolder() {
      std::error_code ignored;
      if (!folder.empty()) fs::remove_all(folder, ignored);
    }
  } const cleanup{keep_outputs ? std::string() : out_root};
  // Also creates a --out folder that does not exist yet; a temporary folder already exists, so
  // this call does nothing there.
  fs::create_directories(out_root, ec);
  if (ec) {
    fmt::print("Could not create {}: {}\n", out_root, ec.message());
    return 1;
  }
  if (documents.empty()) {
    // The generated deck is appended after the corpus documents and is measured last.
    documents = bench::largest_corpus_documents(5);
    const std::string deck = (fs::path(out_root) / "generated-deck.pptx").string();
    // Built in a child too, so that the deck's pictures do not stay in this process's memory
    // and count towards every later measurement.
    const Sample built = measure([&] { return write_deck(deck); });
    if (!built.error.empty()) {
      fmt::print("Could not write the generated deck {}: {}\n", deck, built.error);
      return 1;
    }
    documents.push_back(deck);
  }
  // The warm-up documents are written once and shared by every document's runs.
  fs::create_directories(fs::path(out_root) / "warm-up", ec);
  if (auto warm =
          write_warm_up_documents((fs::path(out_root) / "warm-up" / "warm-up.pptx").string(),
                                  (fs::path(out_root) / "warm-up" / "warm-up.docx").string());
      !warm) {
    fmt::print("Could not write the warm-up documents: {}\n", warm.error());
    return 1;
  }
  fmt::print(
      "translate_bench: {} runs per document after one warm-up, medians; the writer "
      "translates with the mock provider into {}\n",
      runs, out_root);
  // The function returns 1 if any document failed, but every document is still measured.
  bool all_ok = true;
  // bench_document comes first in the && so that it runs for every document even after an earlier
  // failure.
  for (const auto& document : documents)
    all_ok = bench_document(document, out_root, runs) && all_ok;
  // Removes the baseline folder only when it is already empty; the error code absorbs the failure
  // otherwise.
  fs::remove(fs::path(out_root) / "baseline", ec);
  // The warm-up documents and their copies are removed even when --out keeps the translated
  // copies.
  fs::remove_all(fs::path(out_root) / "warm-up", ec);
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace qmx

int main(int argc, char** argv) { return qmx::run_bench(argc, argv); }
