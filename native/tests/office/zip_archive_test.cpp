#include "office/zip_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "office/refused_allocations.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::FixtureEntry;
using test::TempDir;

Result<ZipReader> open_file(const std::string& path) {
  return ZipReader::open_file(QMX_TRY(open_for_reading(path)));
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void append32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void append64(std::string& b, uint64_t v) {
  append32(b, static_cast<uint32_t>(v));
  append32(b, static_cast<uint32_t>(v >> 32));
}

// Where the local and central headers of an archive without a comment keep their fields.
struct HeaderOffsets {
  size_t local = 0;
  size_t central = 0;
};

std::vector<HeaderOffsets> header_offsets(const std::string& zip) {
  size_t eocd = zip.size() - 22;
  EXPECT_EQ(le32(zip, eocd), 0x06054b50u);
  uint16_t count = le16(zip, eocd + 10);
  size_t at = le32(zip, eocd + 16);
  std::vector<HeaderOffsets> out;
  for (uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    out.push_back({le32(zip, at + 42), at});
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return out;
}

// Stores a CRC or size field in both the local and the central header of entry `i`.
enum class Field { Crc, Size };
void patch(std::string& zip, size_t i, Field field, uint32_t value) {
  HeaderOffsets h = header_offsets(zip)[i];
  size_t local = field == Field::Crc ? 14 : 22;
  size_t central = field == Field::Crc ? 16 : 24;
  put32(zip, h.local + local, value);
  put32(zip, h.central + central, value);
}

// A one-entry archive with raw, already compressed data and the given header fields.
std::string raw_archive(const std::string& name, uint16_t method, const std::string& data,
                        uint32_t crc, uint32_t size) {
  return test::raw_zip({{name, data, method, crc, size, std::nullopt}});
}

std::string sample_text(size_t repeat) {
  std::string text;
  for (size_t i = 0; i < repeat; ++i) {
    text += "<w:p><w:r><w:t>Line " + std::to_string(i) + " of Ünïcødé text ✓</w:t></w:r></w:p>\n";
  }
  return text;
}

ContentProducer constant(std::string text) {
  return [text = std::move(text)]() -> Result<std::string> { return text; };
}

struct MethodCase {
  const char* name;
  int32_t method;
};

const MethodCase k_methods[] = {{"stored", 0}, {"deflate", 8}, {"bzip2", 12},
                                {"lzma", 14},  {"zstd", 93},   {"xz", 95}};

// Writes one entry of every method, reads it back, writes that back again and compares.
TEST(ZipArchive, EveryMethodRoundTripsWithModeAndContent) {
  TempDir dir;
  std::string first = dir.file("first.zip");
  test::write_file(first, "");
  auto writer = ZipWriter::create(first);
  ASSERT_TRUE(writer) << writer.error();
  ZipEntryOptions dir_options{0, 0755, 1700000000};
  ASSERT_TRUE(writer->add_directory("media/", dir_options));
  uint32_t perm = 0600;
  for (const MethodCase& c : k_methods) {
    ZipEntryOptions options{c.method, perm++, 1700000000};
    ASSERT_TRUE(writer->add_file(std::string("part-") + c.name + ".xml", options,
                                 constant(sample_text(200) + c.name)));
  }
  ZipEntryOptions plain{8, std::nullopt, 1700000000};
  ASSERT_TRUE(writer->add_file("empty.xml", plain, constant("")));
  auto done = writer->finish();
  ASSERT_TRUE(done) << done.error();

  auto reader = open_file(first);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->entry_count(), 8u);
  auto media = reader->entry(0);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->name, "media/");
  EXPECT_TRUE(media->is_directory);
  EXPECT_EQ(media->unix_mode, std::optional<uint32_t>(040755));
  perm = 0600;
  for (size_t i = 0; i < std::size(k_methods); ++i) {
    SCOPED_TRACE(k_methods[i].name);
    auto info = reader->entry(i + 1);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, std::string("part-") + k_methods[i].name + ".xml");
    EXPECT_EQ(info->method, k_methods[i].method);
    EXPECT_EQ(info->unix_mode, std::optional<uint32_t>(0100000 | perm++));
    EXPECT_LT(info->compressed_size, info->size / (k_methods[i].method == 0 ? 1 : 2) + 1);
    auto content = reader->read(i + 1);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, sample_text(200) + k_methods[i].name);
  }
  auto empty = reader->read(7);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");

  // Second generation: what the reader reports is what the writer is given.
  std::string second = dir.file("second.zip");
  test::write_file(second, "");
  auto copy = ZipWriter::create(second);
  ASSERT_TRUE(copy);
  for (uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto info = reader->entry(i);
    ASSERT_TRUE(info);
    ZipEntryOptions options{info->method, info->unix_mode, 1700000000};
    if (info->is_directory) {
      ASSERT_TRUE(copy->add_directory(info->name, options));
    } else {
      const ZipReader* source = &*reader;
      ASSERT_TRUE(copy->add_file(info->name, options, [source, i] { return source->read(i); }));
    }
  }
  ASSERT_TRUE(copy->finish());
  auto again = open_file(second);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->entry_count(), reader->entry_count());
  for (uint64_t i = 0; i < again->entry_count(); ++i) {
    auto a = reader->entry(i);
    auto b = again->entry(i);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->method, b->method);
    EXPECT_EQ(a->unix_mode, b->unix_mode);
    EXPECT_EQ(a->crc, b->crc);
    EXPECT_EQ(reader->read(i).value_or("?"), again->read(i).value_or("!"));
  }
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

// Other readers must accept what we write for the methods libzip cannot write itself: Python's
// zipfile reads lzma entries; xz and zstd data are cut out by offset and given to the xz and
// zstd tools.
TEST(ZipArchive, OwnMethodsAreReadableByIndependentTools) {
  TempDir dir;
  std::string path = dir.file("own.zip");
  test::write_file(path, "");
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  for (int32_t method : {14, 93, 95}) {
    ZipEntryOptions options{method, 0644, 1700000000};
    const std::string name = fmt::format("m{}", method);
    ASSERT_TRUE(writer->add_file(name, options, constant(sample_text(50))));
  }
  ASSERT_TRUE(writer->finish());
  test::write_file(dir.file("expected.txt"), sample_text(50));

  std::string script = dir.file("check.py");
  test::write_file(script, R"(import lzma, subprocess, sys, zipfile, zlib
path, expected = sys.argv[1], open(sys.argv[2], 'rb').read()
with zipfile.ZipFile(path) as z:
    infos = z.infolist()
    lz = z.getinfo('m14')
    print('lzma', z.read('m14') == expected, lz.flag_bits & 2)
raw = open(path, 'rb').read()
for info in infos[1:]:
    name_len = int.from_bytes(raw[info.header_offset + 26:info.header_offset + 28], 'little')
    extra_len = int.from_bytes(raw[info.header_offset + 28:info.header_offset + 30], 'little')
    start = info.header_offset + 30 + name_len + extra_len
    data = raw[start:start + info.compress_size]
    tool = ['zstd', '-dc'] if info.compress_type == 93 else ['xz', '-dc']
    out = subprocess.run(tool, input=data, capture_output=True).stdout
    print(info.compress_type, out == expected, zlib.crc32(out) == info.CRC)
)");
  EXPECT_EQ(run_command("/usr/bin/python3 " + script + " " + path + " " + dir.file("expected.txt")),
            "lzma True 2\n93 True True\n95 True True\n");

  // And the other way round: an lzma entry written by Python, with its end marker.
  std::string foreign = dir.file("foreign.zip");
  EXPECT_EQ(run_command("/usr/bin/python3 -c \"import sys, zipfile; "
                        "zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA)"
                        ".writestr('a.xml', open(sys.argv[2], 'rb').read())\" " +
                        foreign + " " + dir.file("expected.txt")),
            "");
  auto reader = open_file(foreign);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entry(0).value().method, 14);
  EXPECT_EQ(reader->read(0).value_or("failed"), sample_text(50));
}

// A CRC that does not match the content fails the read with the reader's message, both for a
// method that libzip decodes and for one decoded here.
TEST(ZipArchive, CrcMismatchIsReportedForLibzipAndOwnMethods) {
  TempDir dir;
  std::string deflate = dir.file("deflate.zip");
  test::make_package(
      deflate, {{"word/document.xml", sample_text(20), 8}, {"stored.xml", sample_text(3), 0}});
  std::string bytes = test::read_file(deflate);
  patch(bytes, 0, Field::Crc, 0x12345678);
  patch(bytes, 1, Field::Crc, 0x12345678);
  auto reader = ZipReader::open_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(error_of(reader->read(0)), "Invalid checksum");
  EXPECT_EQ(error_of(reader->read(1)), "Invalid checksum");

  for (int32_t method : {14, 93, 95}) {
    SCOPED_TRACE(method);
    std::string path = dir.file("own.zip");
    test::write_file(path, "");
    auto writer = ZipWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_file("a.xml", {method, 0644, 0}, constant(sample_text(20))));
    ASSERT_TRUE(writer->finish());
    std::string own = test::read_file(path);
    patch(own, 0, Field::Crc, 0xDEADBEEF);
    auto broken = ZipReader::open_bytes(own);
    ASSERT_TRUE(broken);
    EXPECT_EQ(error_of(broken->read(0)), "Invalid checksum");
  }
}

// zstd frame made of RLE blocks: `blocks` times 128 KiB of zeros in four bytes each.
std::string zstd_zero_bomb(size_t blocks) {
  std::string frame;
  append32(frame, 0xFD2FB528);
  frame.push_back('\0');                     // no content size, no checksum, not single segment
  frame.push_back(static_cast<char>(0x38));  // window of 128 KiB
  const uint32_t block_size = 128 * 1024;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t header = (block_size << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    frame.push_back(static_cast<char>(header & 0xFF));
    frame.push_back(static_cast<char>((header >> 8) & 0xFF));
    frame.push_back(static_cast<char>((header >> 16) & 0xFF));
    frame.push_back('\0');
  }
  return frame;
}

std::string raw_deflate(const std::string& content) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Small archives whose entries would unpack to gigabytes are refused before or early while
// unpacking, never by running out of memory.
TEST(ZipArchive, EntriesAboveOneGibibyteAreRefused) {
  const uint32_t over = (1u << 30) + 1;
  std::string zeros(4 << 20, '\0');
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  };
  const Case cases[] = {
      {"deflate declaring more than 1 GiB", raw_archive("big.xml", 8, raw_deflate(zeros), 0, over),
       "big.xml would unpack to more than 1 GiB"},
      {"zstd declaring more than 1 GiB", raw_archive("big.bin", 93, zstd_zero_bomb(16), 0, over),
       "big.bin would unpack to more than 1 GiB"},
      {"zstd of 2 GiB declaring 4 KiB", raw_archive("bomb.bin", 93, zstd_zero_bomb(16384), 0, 4096),
       "bomb.bin unpacks to more than its declared size"},
      {"deflate of 4 MiB declaring 4 KiB",
       raw_archive("bomb.xml", 8, raw_deflate(zeros), crc32(0, nullptr, 0), 4096),
       "bomb.xml unpacks to more than its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ZipReader::open_bytes(c.archive);
    ASSERT_TRUE(reader) << reader.error();
    auto content = reader->read(0);
    ASSERT_FALSE(content);
    EXPECT_EQ(error_of(content), c.message);
  }
}

// Both ways of opening an archive, over a file and over bytes.
std::vector<Result<ZipReader>> open_both(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("layout.zip");
  test::write_file(path, bytes);
  std::vector<Result<ZipReader>> readers;
  readers.push_back(open_file(path));
  readers.push_back(ZipReader::open_bytes(bytes));
  return readers;
}

std::vector<test::RawEntry> two_stored_entries() {
  return test::stored_entries({{"a.xml", "<a>first</a>"}, {"b.xml", "<b>second</b>"}});
}

// The layout is checked from the headers alone when an archive is opened: entries that share
// bytes, and local headers that disagree with the central directory, are refused before
// anything is unpacked.
TEST(ZipArchive, LayoutIsCheckedWhenOpened) {
  TempDir dir;
  const std::string sound = test::raw_zip(two_stored_entries());
  const HeaderOffsets second = header_offsets(sound)[1];
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  };
  std::vector<test::RawEntry> shared = two_stored_entries();
  shared[1].shares_header_of = 0;
  std::vector<test::RawEntry> many_records(40, test::stored_entries({{"body.xml", "<w:t/>"}})[0]);
  for (size_t i = 1; i < many_records.size(); ++i) many_records[i].shares_header_of = 0;
  std::string reaching = sound;
  // The first entry's data, by its compressed size, runs on into the second's local header.
  put32(reaching, header_offsets(sound)[0].central + 20, 12 + 1);
  put32(reaching, 18, 12 + 1);
  std::string signature = sound;
  signature[second.local + 3] = 0x05;
  std::string name = sound;
  name[second.local + 30] = 'c';
  std::string method = sound;
  method[second.local + 8] = 8;
  const Case cases[] = {
      {"two records on one body", test::raw_zip(shared), "entries a.xml and b.xml overlap"},
      {"forty records with one name on one body", test::raw_zip(many_records),
       "entries body.xml and body.xml overlap"},
      {"data running into the next entry", reaching, "entries a.xml and b.xml overlap"},
      {"local signature damaged", signature, "Zip archive inconsistent"},
      {"local name differs", name, "Zip archive inconsistent"},
      {"local method differs", method, "Zip archive inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Result<ZipReader>& reader : open_both(dir, c.archive)) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(error_of(reader), c.message);
    }
  }
  // Sound archives open: also with a comment after the end record, and with the end record of
  // the 64-bit format in front of it.
  std::string commented = sound + "a comment";
  commented[commented.size() - 9 - 2] = 9;
  const size_t end = sound.size() - 22;
  std::string zip64 = sound.substr(0, end);
  append32(zip64, 0x06064b50);
  append64(zip64, 44);
  append32(zip64, 45 | 45 << 16);
  append64(zip64, 0);
  append64(zip64, 2);
  append64(zip64, 2);
  append64(zip64, le32(sound, end + 12));
  append64(zip64, le32(sound, end + 16));
  append32(zip64, 0x07064b50);
  append32(zip64, 0);
  append64(zip64, end);
  append32(zip64, 1);
  zip64 += sound.substr(end, 8);
  zip64 += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0\0", 14);
  for (const std::string& archive : {sound, commented, zip64}) {
    for (Result<ZipReader>& reader : open_both(dir, archive)) {
      ASSERT_TRUE(reader) << reader.error();
      EXPECT_EQ(*reader->read(1), "<b>second</b>");
      EXPECT_EQ(reader->declared_total(), 25u);
    }
  }
}

// The declared sizes are added up without unpacking anything: five entries of 1 GiB each are
// 5 GiB however small the archive is.
TEST(ZipArchive, DeclaredTotalAddsUpTheEntries) {
  TempDir dir;
  std::vector<test::RawEntry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back({fmt::format("part{}.xml", i), raw_deflate("x"), 8, 0, 1u << 30});
  }
  for (Result<ZipReader>& reader : open_both(dir, test::raw_zip(entries))) {
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->declared_total(), uint64_t{5} << 30);
  }
}

TEST(ZipArchive, ProducerFailureEndsFinishWithItsOwnMessage) {
  TempDir dir;
  std::string path = dir.file("out.zip");
  test::write_file(path, "");
  int calls = 0;
  {
    auto writer = ZipWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_file("a.xml", {8, 0644, 0}, [&]() -> Result<std::string> {
      ++calls;
      return std::string("first");
    }));
    ASSERT_TRUE(writer->add_file("b.xml", {93, 0644, 0}, [&]() -> Result<std::string> {
      ++calls;
      return fail("Provider answered 429: slow down");
    }));
    ASSERT_TRUE(writer->add_file("c.xml", {8, 0644, 0}, [&]() -> Result<std::string> {
      ++calls;
      return std::string("never");
    }));
    auto done = writer->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(error_of(done), "Provider answered 429: slow down");
  }
  EXPECT_EQ(calls, 2);
  // Only the caller's own file is there, emptied.
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"out.zip"});
  EXPECT_EQ(test::read_file(path), "");
}

// An allocation that fails while libzip loads an entry (here the encoder's output, which is at
// least as large as the content) fails the archive instead of unwinding through libzip.
TEST(ZipArchive, AnAllocationFailureWhileAnEntryLoadsFailsTheArchive) {
  constexpr size_t k_size = 4 << 20;
  TempDir dir;
  const std::string path = dir.file("out.zip");
  test::write_file(path, "");
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  // The content is made now and handed over without a copy.
  ASSERT_TRUE(
      writer->add_file("big.xml", {93, 0644, 0},
                       [content = std::string(k_size, 'a')]() mutable -> Result<std::string> {
                         return std::move(content);
                       }));
  Status done;
  {
    const test::RefusedAllocations refused(k_size);
    EXPECT_NO_THROW(done = writer->finish());
  }
  EXPECT_EQ(error_of(done), "Malloc failure");
  EXPECT_EQ(test::read_file(path), "");
}

// The writer calls each producer only when it reaches that entry, after the previous entry's
// content has been released.
TEST(ZipArchive, ProducersRunLazilyInEntryOrder) {
  TempDir dir;
  std::string path = dir.file("lazy.zip");
  test::write_file(path, "");
  std::vector<std::string> order;
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_TRUE(writer->add_file(name, {name[0] == 't' ? 14 : 8, std::nullopt, 0},
                                 [&order, name]() -> Result<std::string> {
                                   order.push_back(name);
                                   return std::string(1000, name[0]);
                                 }));
  }
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ZipArchive, EmptyArchiveIsWrittenAndReadable) {
  TempDir dir;
  std::string path = dir.file("empty.zip");
  test::write_file(path, "");
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->finish());
  auto reader = open_file(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entry_count(), 0u);
}

// A link at the writer's path is replaced by the archive; the file it points to stays as it was.
TEST(ZipArchive, WriterReplacesALinkAtItsPath) {
  for (const bool with_entry : {false, true}) {
    SCOPED_TRACE(with_entry ? "one entry" : "empty");
    TempDir dir;
    const std::string path = dir.file("out.zip");
    test::write_file(dir.file("victim"), "precious");
    std::filesystem::create_symlink(dir.file("victim"), path);
    auto writer = ZipWriter::create(path);
    ASSERT_TRUE(writer) << writer.error();
    if (with_entry) {
      ASSERT_TRUE(writer->add_file("a.xml", {8, 0644, 0}, constant("text")));
    }
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(test::read_file(dir.file("victim")), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    auto reader = open_file(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->entry_count(), with_entry ? 1u : 0u);
  }
}

// An empty file is no archive, read from a file or from memory alike.
TEST(ZipArchive, EmptyBytesAreNoArchive) {
  TempDir dir;
  const std::string path = dir.file("empty.docx");
  test::write_file(path, "");
  EXPECT_EQ(error_of(open_file(path)), "Not a zip archive");
  EXPECT_EQ(error_of(ZipReader::open_bytes("")), "Not a zip archive");
}

// Sets the process's time zone for a scope; libzip converts entry times with localtime().
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : m_env(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedTimeZone() {
    m_env.reset();
    tzset();
  }

 private:
  std::optional<test::ScopedEnv> m_env;
};

TEST(ZipArchive, ModificationTimeIsWrittenAsUtcAndClamped) {
  struct Case {
    const char* name;
    int64_t given;
    int64_t expected;
  };
  const Case cases[] = {
      {"ordinary", 1700000000, 1700000000},  // 2023-11-14 22:13:20
      {"summer", 1720000000, 1720000000},    // 2024-07-03 09:46:40, daylight saving time
      {"before 1980", 0, 315532800},
      {"after 2107", 5000000000, 4354819198},
  };
  // Zones given as POSIX rules, which need no time zone database: ahead of UTC by a
  // fraction of an hour, and behind it with daylight saving time in summer.
  for (const char* zone : {"UTC0", "QMX-05:45", "QMS+05QMD,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    const ScopedTimeZone time_zone(zone);
    TempDir dir;
    std::string path = dir.file("times.zip");
    test::write_file(path, "");
    auto writer = ZipWriter::create(path);
    ASSERT_TRUE(writer);
    for (const Case& c : cases)
      ASSERT_TRUE(writer->add_file(c.name, {0, 0644, c.given}, constant("x")));
    ASSERT_TRUE(writer->finish());
    std::string bytes = test::read_file(path);
    auto headers = header_offsets(bytes);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      time_t t = static_cast<time_t>(cases[i].expected);
      struct tm utc;
      gmtime_r(&t, &utc);
      uint16_t dos_time =
          static_cast<uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
      uint16_t dos_date =
          static_cast<uint16_t>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday);
      EXPECT_EQ(le16(bytes, headers[i].central + 12), dos_time);
      EXPECT_EQ(le16(bytes, headers[i].central + 14), dos_date);
    }
  }
  int64_t now = zip_timestamp_now();
  EXPECT_GE(now, 315532800);
  EXPECT_LE(now, 4354819198);
}

TEST(ZipArchive, UnixModeFollowsTheHostSystem) {
  struct Case {
    const char* name;
    uint8_t host;
    uint32_t attributes;
    std::optional<uint32_t> mode;
  };
  const Case cases[] = {
      {"unix file", ZIP_OPSYS_UNIX, 0100755u << 16, 0100755},
      {"unix without mode", ZIP_OPSYS_UNIX, 0x20, 0},
      {"dos file", ZIP_OPSYS_DOS, 0x20, 0100664},
      {"dos read-only file", ZIP_OPSYS_DOS, 0x21, 0100444},
      {"dos directory", ZIP_OPSYS_DOS, 0x10, 040775},
      {"windows read-only directory", ZIP_OPSYS_WINDOWS_NTFS, 0x11, 040555},
      {"dos without attributes", ZIP_OPSYS_DOS, 0, std::nullopt},
      {"other host", ZIP_OPSYS_MACINTOSH, 0100644u << 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unix_mode_of(c.host, c.attributes), c.mode);
  }
}

// Damaged and fuzzed archives from the corpus fail with a message or read cleanly; none crash.
TEST(ZipArchive, DamagedArchivesFailCleanly) {
  for (const std::string& path : test::corpus_files("bad")) {
    SCOPED_TRACE(path);
    auto reader = open_file(path);
    if (!reader) {
      EXPECT_FALSE(error_of(reader).empty());
      continue;
    }
    for (uint64_t i = 0; i < reader->entry_count(); ++i) {
      auto content = reader->read(i);
      if (!content) {
        EXPECT_FALSE(error_of(content).empty());
      }
    }
  }
  EXPECT_EQ(error_of(ZipReader::open_bytes("not a zip at all, just text")), "Not a zip archive");
  std::string truncated =
      raw_archive("a.xml", 0, "hello", crc32(0, reinterpret_cast<const Bytef*>("hello"), 5), 5);
  truncated.resize(truncated.size() - 5);
  EXPECT_FALSE(ZipReader::open_bytes(truncated));
}

}  // namespace
}  // namespace qmx
