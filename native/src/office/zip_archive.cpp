#include "office/zip_archive.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "support/c_boundary.h"

namespace qmx {

namespace {

constexpr int32_t k_method_lzma = 14;
constexpr int32_t k_method_zstd = 93;
constexpr int32_t k_method_xz = 95;

// Compression methods that libzip 1.7 cannot handle itself; they are read raw and decoded here,
// and written as precompressed data.
bool is_own_method(int32_t method) {
  return method == k_method_lzma || method == k_method_zstd || method == k_method_xz;
}

bool is_libzip_method(int32_t method) {
  return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2;
}

constexpr size_t k_chunk = size_t{64} * 1024;
constexpr size_t k_lzma_props_size = 5;
// Compressed sizes are not capped: a lying central directory must not make us reserve a huge
// buffer up front for them.
constexpr uint64_t k_max_reserve = uint64_t{64} * 1024 * 1024;
// The block in which the layout check reads the local headers of a package on disk.
constexpr size_t k_header_block = size_t{4} * 1024;
// Entries are read into their buffer this much at a time.
constexpr size_t k_read_chunk = size_t{4} * 1024 * 1024;

// libzip says "CRC error"; every CRC mismatch, whichever decoder found it, reads the same.
constexpr const char* k_crc_message = "Invalid checksum";
constexpr const char* k_bad_data_message = "Compressed data invalid";

std::string too_large_message(const std::string& name) {
  return fmt::format("{} would unpack to more than 1 GiB", name);
}

// The declared size is at most 1 GiB once it has been checked, so a stream that keeps going
// past it is stopped there instead of being unpacked to the end.
std::string oversize_message(const std::string& name) {
  return fmt::format("{} unpacks to more than its declared size", name);
}

std::string error_text(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return k_crc_message;
  return zip_error_strerror(error);
}

std::string archive_error(zip_t* archive) {
  std::string message = error_text(zip_get_error(archive));
  zip_error_clear(archive);
  return message;
}

std::string open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

// Owners of libzip's and the codecs' handles.
struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscard>;

struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryHandle = std::unique_ptr<zip_file_t, FileClose>;

struct ZstdFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// An lzma stream set up by one of liblzma's initialisers, ended when it goes out of scope.
struct LzmaStream {
  lzma_stream strm = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
};

uint32_t crc_of(std::string_view bytes, uint32_t crc = 0) {
  uLong value = crc;
  size_t pos = 0;
  // zlib's length parameter is a uInt; feed large buffers in pieces.
  while (pos < bytes.size()) {
    size_t n = std::min<size_t>(bytes.size() - pos, 1u << 30);
    value = crc32(value, reinterpret_cast<const Bytef*>(bytes.data() + pos), static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(value);
}

// ---- decoders for the methods libzip lacks ----

Status lzma_decode_loop(lzma_stream& strm, std::string_view input, uint64_t limit,
                        const std::string& name, std::string& out) {
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = input.size();
  uint8_t buffer[k_chunk];
  for (;;) {
    strm.next_out = buffer;
    strm.avail_out = sizeof buffer;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - strm.avail_out);
    if (out.size() > limit) return fail(oversize_message(name));
    if (ret == LZMA_STREAM_END) return {};
    if (ret != LZMA_OK) return fail(k_bad_data_message);
    if (strm.avail_in == 0 && strm.avail_out != 0) return fail(k_bad_data_message);
  }
}

// ZIP's lzma format: 2 bytes of encoder version, a 2-byte properties size, the LZMA1 properties,
// then the raw LZMA1 stream, with or without an end marker.
Status decode_lzma(std::string_view raw, uint64_t declared_size, const std::string& name,
                   std::string& out) {
  if (raw.size() < 4) return fail(k_bad_data_message);
  size_t props_size = static_cast<uint8_t>(raw[2]) | (static_cast<uint8_t>(raw[3]) << 8);
  if (props_size != k_lzma_props_size || raw.size() < 4 + props_size) {
    return fail(k_bad_data_message);
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(raw.data() + 4),
                             props_size) != LZMA_OK) {
    return fail(k_bad_data_message);
  }
  // The size is known from the directory; an end marker right at that size is accepted too,
  // since archivers that set general-purpose bit 1 write one.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options->ext_size_low = static_cast<uint32_t>(declared_size);
  options->ext_size_high = static_cast<uint32_t>(declared_size >> 32);
  LzmaStream stream;
  const lzma_ret ret = lzma_raw_decoder(&stream.strm, filters);
  free(options);
  if (ret != LZMA_OK) return fail(k_bad_data_message);
  return lzma_decode_loop(stream.strm, raw.substr(4 + props_size), declared_size, name, out);
}

Status decode_xz(std::string_view raw, uint64_t limit, const std::string& name, std::string& out) {
  LzmaStream stream;
  if (lzma_stream_decoder(&stream.strm, UINT64_MAX, 0) != LZMA_OK) {
    return fail(k_bad_data_message);
  }
  return lzma_decode_loop(stream.strm, raw, limit, name, out);
}

Status decode_zstd(std::string_view raw, uint64_t limit, const std::string& name,
                   std::string& out) {
  const std::unique_ptr<ZSTD_DStream, ZstdFree> stream(ZSTD_createDStream());
  if (stream == nullptr) return fail("Malloc failure");
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  for (;;) {
    ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
    const size_t last = ZSTD_decompressStream(stream.get(), &chunk, &in);
    if (ZSTD_isError(last)) return fail(k_bad_data_message);
    out.append(buffer.data(), chunk.pos);
    if (out.size() > limit) return fail(oversize_message(name));
    // Done when all input is used and the decoder has nothing more to flush.
    if (in.pos == in.size && chunk.pos < chunk.size) {
      if (last != 0) return fail(k_bad_data_message);
      return {};
    }
  }
}

// ---- encoders for the methods libzip lacks ----

constexpr uint32_t k_lzma_preset = LZMA_PRESET_DEFAULT;

Status lzma_encode_loop(lzma_stream& strm, std::string_view input, std::string& out) {
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = input.size();
  uint8_t buffer[k_chunk];
  for (;;) {
    strm.next_out = buffer;
    strm.avail_out = sizeof buffer;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - strm.avail_out);
    if (ret == LZMA_STREAM_END) return {};
    if (ret != LZMA_OK) return fail(fmt::format("Compression failed (lzma error {})", int{ret}));
  }
}

Result<std::string> encode_lzma(std::string_view content) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, k_lzma_preset)) return fail("Compression failed (lzma preset)");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t props[k_lzma_props_size];
  if (lzma_properties_encode(&filters[0], props) != LZMA_OK) {
    return fail("Compression failed (lzma properties)");
  }
  std::string out;
  out.push_back(static_cast<char>(LZMA_VERSION_MAJOR));
  out.push_back(static_cast<char>(LZMA_VERSION_MINOR));
  out.push_back(static_cast<char>(k_lzma_props_size));
  out.push_back('\0');
  out.append(reinterpret_cast<const char*>(props), sizeof props);
  // The raw LZMA1 encoder does not know the size in advance and so ends with an end marker;
  // the entry then carries general-purpose bit 1.
  LzmaStream stream;
  const lzma_ret ret = lzma_raw_encoder(&stream.strm, filters);
  if (ret != LZMA_OK) return fail(fmt::format("Compression failed (lzma error {})", int{ret}));
  QMX_TRY(lzma_encode_loop(stream.strm, content, out));
  return out;
}

Result<std::string> encode_xz(std::string_view content) {
  LzmaStream stream;
  const lzma_ret ret = lzma_easy_encoder(&stream.strm, k_lzma_preset, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) return fail(fmt::format("Compression failed (lzma error {})", int{ret}));
  std::string out;
  QMX_TRY(lzma_encode_loop(stream.strm, content, out));
  return out;
}

Result<std::string> encode_zstd(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n =
      ZSTD_compress(out.data(), out.size(), content.data(), content.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return fail(fmt::format("Compression failed ({})", ZSTD_getErrorName(n)));
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

// ZIP date fields hold 1980-01-01 00:00:00 to 2107-12-31 23:59:58 and carry no zone.
constexpr int64_t k_zip_min_time = 315532800;   // 1980-01-01T00:00:00Z
constexpr int64_t k_zip_max_time = 4354819198;  // 2107-12-31T23:59:58Z

int64_t clamp_zip_time(int64_t t) { return std::clamp(t, k_zip_min_time, k_zip_max_time); }

// libzip turns a time_t into date fields through localtime(). We want the fields to show the
// UTC clock whatever the machine's zone, so hand it the local time whose fields equal the UTC
// fields of `utc`.
time_t local_time_with_utc_fields(int64_t utc) {
  time_t t = static_cast<time_t>(utc);
  struct tm fields;
  if (gmtime_r(&t, &fields) == nullptr) return t;
  fields.tm_isdst = -1;
  time_t local = mktime(&fields);
  return local == static_cast<time_t>(-1) ? t : local;
}

// ---- the archive's layout, checked once when it is opened ----

uint16_t le16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t le32(std::string_view bytes, size_t at) {
  return le16(bytes, at) | (static_cast<uint32_t>(le16(bytes, at + 2)) << 16);
}

uint64_t le64(std::string_view bytes, size_t at) {
  return le32(bytes, at) | (static_cast<uint64_t>(le32(bytes, at + 4)) << 32);
}

// Reads up to `size` bytes of the archive from `offset` into `into` (fewer at its end); `into`
// is reused from one read to the next.
using RangeReader = std::function<Status(uint64_t offset, size_t size, std::string& into)>;

constexpr size_t k_end_record_size = 22;
constexpr size_t k_max_comment = 0xFFFF;
constexpr size_t k_zip64_locator_size = 20;
constexpr size_t k_zip64_end_record_size = 56;
constexpr size_t k_central_header_size = 46;
constexpr size_t k_local_header_size = 30;
constexpr uint32_t k_sig_end = 0x06054b50;
constexpr uint32_t k_sig_zip64_locator = 0x07064b50;
constexpr uint32_t k_sig_zip64_end = 0x06064b50;
constexpr uint32_t k_sig_central = 0x02014b50;
constexpr uint32_t k_sig_local = 0x04034b50;

std::string inconsistent() { return open_error(ZIP_ER_INCONS); }

struct CentralDirectory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The central directory as the end records describe it; libzip has found them readable already.
Result<CentralDirectory> find_central_directory(uint64_t archive_size, const RangeReader& read) {
  // Nearly every archive ends with its end record and no comment; only others need the longer
  // read that can hold a comment.
  uint64_t tail_size = std::min<uint64_t>(archive_size, k_end_record_size);
  std::string tail;
  QMX_TRY(read(archive_size - tail_size, tail_size, tail));
  if (tail.size() < k_end_record_size || le32(tail, 0) != k_sig_end || le16(tail, 20) != 0) {
    tail_size = std::min<uint64_t>(archive_size, k_end_record_size + k_max_comment);
    QMX_TRY(read(archive_size - tail_size, tail_size, tail));
  }
  const uint64_t tail_offset = archive_size - tail_size;
  size_t at = std::string::npos;
  for (size_t p = tail.size() >= k_end_record_size ? tail.size() - k_end_record_size + 1 : 0;
       p-- > 0;) {
    if (le32(tail, p) == k_sig_end && p + k_end_record_size + le16(tail, p + 20) <= tail.size()) {
      at = p;
      break;
    }
  }
  if (at == std::string::npos) return fail(open_error(ZIP_ER_NOZIP));
  CentralDirectory cd{le16(tail, at + 10), le32(tail, at + 16), le32(tail, at + 12)};
  const uint64_t end_offset = tail_offset + at;
  if (end_offset < k_zip64_locator_size) return cd;
  std::string locator;
  QMX_TRY(read(end_offset - k_zip64_locator_size, k_zip64_locator_size, locator));
  if (locator.size() < k_zip64_locator_size || le32(locator, 0) != k_sig_zip64_locator) return cd;
  std::string record;
  QMX_TRY(read(le64(locator, 8), k_zip64_end_record_size, record));
  if (record.size() < k_zip64_end_record_size || le32(record, 0) != k_sig_zip64_end) {
    return fail(inconsistent());
  }
  return CentralDirectory{le64(record, 32), le64(record, 48), le64(record, 40)};
}

// One entry's place in the archive: from its local header to the end of its data.
struct EntrySpan {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t index = 0;
  std::string_view name;        // in the central directory
  bool header_matches = false;  // the local header agrees with the central record
};

struct Layout {
  uint64_t entries = 0;
  uint64_t declared_total = 0;
};

// Checks that no two entries share any byte (several records that point at one body of
// compressed data would otherwise unpack it again and again), then every entry's local header
// against its central-directory record: signature, name and method. Returns the number of
// entries and the sum of the sizes they declare. Nothing is decompressed.

Result<Layout> check_layout(uint64_t archive_size, const RangeReader& read) {
  const CentralDirectory cd = QMX_TRY(find_central_directory(archive_size, read));
  const uint64_t entry_count = cd.entries;
  // Every record holds at least its fixed part.
  if (cd.size > archive_size || entry_count > cd.size / k_central_header_size) {
    return fail(inconsistent());
  }
  std::string records;
  QMX_TRY(read(cd.offset, static_cast<size_t>(cd.size), records));
  std::string local;
  std::vector<EntrySpan> spans;
  spans.reserve(entry_count);
  uint64_t total = 0;
  size_t p = 0;
  for (uint64_t index = 0; index < entry_count; ++index) {
    if (records.size() - p < k_central_header_size || le32(records, p) != k_sig_central) {
      return fail(inconsistent());
    }
    const uint16_t method = le16(records, p + 10);
    uint64_t compressed = le32(records, p + 20);
    uint64_t size = le32(records, p + 24);
    const size_t name_size = le16(records, p + 28);
    const size_t extra_size = le16(records, p + 30);
    const size_t comment_size = le16(records, p + 32);
    uint64_t offset = le32(records, p + 42);
    if (records.size() - p - k_central_header_size < name_size + extra_size + comment_size) {
      return fail(inconsistent());
    }
    const std::string_view name(records.data() + p + k_central_header_size, name_size);
    // Sizes and offset that do not fit in 32 bits are in the Zip64 extra field, in this order.
    std::string_view extra(name.data() + name_size, extra_size);
    while (extra.size() >= 4) {
      const size_t field_size = std::min<size_t>(le16(extra, 2), extra.size() - 4);
      if (le16(extra, 0) == 0x0001) {
        std::string_view field = extra.substr(4, field_size);
        for (uint64_t* value : {&size, &compressed, &offset}) {
          if (*value != UINT32_MAX || field.size() < 8) continue;
          *value = le64(field, 0);
          field.remove_prefix(8);
        }
      }
      extra.remove_prefix(4 + field_size);
    }
    p += k_central_header_size + name_size + extra_size + comment_size;

    QMX_TRY(read(offset, k_local_header_size + name_size, local));
    const bool readable = local.size() == k_local_header_size + name_size;
    const bool matches = readable && le32(local, 0) == k_sig_local && le16(local, 8) == method &&
                         le16(local, 26) == name_size &&
                         std::string_view(local).substr(k_local_header_size) == name;
    const uint64_t data =
        offset + k_local_header_size + name_size + (readable ? le16(local, 28) : 0);
    const uint64_t end = compressed > UINT64_MAX - data ? UINT64_MAX : data + compressed;
    spans.push_back(EntrySpan{offset, end, index, name, matches});
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  std::sort(spans.begin(), spans.end(),
            [](const EntrySpan& a, const EntrySpan& b) { return a.begin < b.begin; });
  // The entry reaching furthest so far is the one a later entry would overlap first.
  const EntrySpan* furthest = nullptr;
  for (const EntrySpan& span : spans) {
    if (furthest != nullptr && span.begin < furthest->end) {
      const bool in_order = furthest->index < span.index;
      return fail(fmt::format("entries {} and {} overlap", in_order ? furthest->name : span.name,
                              in_order ? span.name : furthest->name));
    }
    if (furthest == nullptr || span.end > furthest->end) furthest = &span;
  }
  // Records that share a header disagree with it on the name; the overlap says more, so it
  // is reported first.
  for (const EntrySpan& span : spans) {
    if (!span.header_matches) return fail(inconsistent());
  }
  if (p != records.size() && records.size() - p >= 4 && le32(records, p) == k_sig_central) {
    return fail(inconsistent());  // more records than the end record counts
  }
  return Layout{entry_count, total};
}

// The layout check's verdict once libzip has opened the archive: libzip's own failure comes
// first, and its entries must be the ones checked.
Result<uint64_t> layout_verdict(const Result<Layout>& layout, zip_t* archive) {
  if (!layout) return fail(layout.error());
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(layout->entries)) {
    return fail(inconsistent());
  }
  return layout->declared_total;
}

}  // namespace

std::optional<uint32_t> unix_mode_of(uint8_t host_system, uint32_t external_attributes) {
  if (host_system == ZIP_OPSYS_UNIX) return external_attributes >> 16;
  bool dos_like = host_system == ZIP_OPSYS_DOS || host_system == ZIP_OPSYS_WINDOWS_NTFS ||
                  host_system == ZIP_OPSYS_VFAT;
  if (!dos_like || external_attributes == 0) return std::nullopt;
  uint32_t mode = (external_attributes & 0x10) != 0 ? 040775 : 0100664;
  if ((external_attributes & 0x01) != 0) mode &= ~uint32_t{0222};
  return mode;
}

int64_t zip_timestamp_now() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now < k_zip_min_time || now > k_zip_max_time) return k_zip_min_time;
  return now;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct ZipReader::State {
  ArchiveHandle archive;
  std::string bytes;  // backing store of an archive opened over memory
  uint64_t declared_total = 0;
};

ZipReader::ZipReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open_file(OpenFile file) {
  // The layout is read first, while the descriptor is still ours (libzip closes it once it has
  // made its own copy), and judged after libzip has had its say.
  const int fd = file.fd();
  Result<Layout> layout = fail("");
  if (const Result<uint64_t> size = open_file_size(fd); !size) {
    layout = fail(size.error());
  } else {
    // The local headers of small entries lie close together: each short read takes a block
    // from which the next headers are taken without another call.
    uint64_t block_start = 0;
    std::string block;
    layout = check_layout(*size, [&](uint64_t offset, size_t length, std::string& into) -> Status {
      if (length >= k_header_block) return read_at(fd, offset, length, into);
      if (offset < block_start || offset - block_start + length > block.size()) {
        QMX_TRY(read_at(fd, offset, k_header_block, block));
        block_start = offset;
      }
      const size_t from = static_cast<size_t>(offset - block_start);
      into.assign(block, from, std::min(length, block.size() - from));
      return {};
    });
  }
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  // On failure libzip leaves the descriptor to us, and `file` closes it.
  if (archive == nullptr) return fail(open_error(code));
  file.release();
  auto state = std::make_unique<State>();
  state->archive.reset(archive);
  state->declared_total = QMX_TRY(layout_verdict(layout, archive));
  return ZipReader(std::move(state));
}

Result<ZipReader> ZipReader::open_bytes(std::string bytes) {
  // libzip takes an empty buffer for an empty archive, but an empty file for no archive at all:
  // the same bytes get the same answer from a file and from memory.
  if (bytes.empty()) return fail(open_error(ZIP_ER_NOZIP));
  auto state = std::make_unique<State>();
  state->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = error_text(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string message = error_text(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  zip_error_fini(&error);
  state->archive.reset(archive);
  const std::string_view bytes_view = state->bytes;
  const Result<Layout> layout = check_layout(
      bytes_view.size(), [bytes_view](uint64_t offset, size_t length, std::string& into) {
        into.assign(offset >= bytes_view.size()
                        ? std::string_view()
                        : bytes_view.substr(static_cast<size_t>(offset), length));
        return Status{};
      });
  state->declared_total = QMX_TRY(layout_verdict(layout, archive));
  return ZipReader(std::move(state));
}

uint64_t ZipReader::declared_total() const { return m_state->declared_total; }

uint64_t ZipReader::entry_count() const {
  zip_int64_t n = zip_get_num_entries(m_state->archive.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(uint64_t index) const {
  zip_t* archive = m_state->archive.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return fail(archive_error(archive));
  ZipEntryInfo info;
  if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) info.name = st.name;
  info.is_directory = !info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\');
  info.method = (st.valid & ZIP_STAT_COMP_METHOD) != 0 ? st.comp_method : 0;
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  info.crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
  info.encryption_method =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 ? st.encryption_method : ZIP_EM_NONE;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) {
    return fail(archive_error(archive));
  }
  info.unix_mode = unix_mode_of(host, attributes);
  return info;
}

Status ZipReader::check_entry(const ZipEntryInfo& entry) {
  // The checks libzip makes when an entry is opened, taken from the directory alone: opening
  // every entry of a large package costs far more than reading its translatable parts.
  int code = ZIP_ER_OK;
  if (entry.encryption_method != ZIP_EM_NONE) {
    code = zip_encryption_method_supported(entry.encryption_method, 0) != 0 ? ZIP_ER_NOPASSWD
                                                                            : ZIP_ER_ENCRNOTSUPP;
  } else if (!is_own_method(entry.method) &&
             zip_compression_method_supported(entry.method, 0) == 0) {
    code = ZIP_ER_COMPNOTSUPP;
  }
  if (code == ZIP_ER_OK) return {};
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  return fail(error_text(&error));
}

Result<std::string> ZipReader::read(uint64_t index) const {
  const ZipEntryInfo info = QMX_TRY(entry(index));
  if (info.size > k_max_entry_size) return fail(too_large_message(info.name));

  zip_t* archive = m_state->archive.get();
  const bool own = is_own_method(info.method);
  const EntryHandle file(zip_fopen_index(archive, index, own ? ZIP_FL_COMPRESSED : 0));
  if (file == nullptr) return fail(archive_error(archive));

  // Read to the very end: libzip checks the CRC only once it reaches EOF. The size is checked
  // as data arrives, since the declared size can lie and a small file can unpack to gigabytes.
  const uint64_t limit = own ? UINT64_MAX : info.size;
  // The declared size is at most 1 GiB here. Reserving it whole costs address space only: the
  // string is filled a chunk at a time, so a size that lies costs no memory, and an entry that
  // keeps its word is never copied to a larger buffer.
  std::string data;
  data.reserve(own ? std::min(info.compressed_size, k_max_reserve) : info.size);
  for (;;) {
    // Read straight into the string's spare room; once it is full, a small read finds the end
    // (or more data).
    const size_t used = data.size();
    zip_int64_t n = 0;
    if (used < data.capacity()) {
      const size_t room = std::min(data.capacity() - used, k_read_chunk);
      data.resize(used + room);
      n = zip_fread(file.get(), data.data() + used, room);
      data.resize(used + static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    } else {
      char probe[4096];
      n = zip_fread(file.get(), probe, sizeof probe);
      if (n > 0) data.append(probe, static_cast<size_t>(n));
    }
    if (n < 0) return fail(error_text(zip_file_get_error(file.get())));
    if (n == 0) break;
    if (data.size() > limit) return fail(oversize_message(info.name));
  }
  if (!own) return data;

  std::string out;
  out.reserve(info.size);
  if (info.method == k_method_lzma) {
    QMX_TRY(decode_lzma(data, info.size, info.name, out));
  } else if (info.method == k_method_xz) {
    QMX_TRY(decode_xz(data, info.size, info.name, out));
  } else {
    QMX_TRY(decode_zstd(data, info.size, info.name, out));
  }
  if (crc_of(out) != info.crc) return fail(k_crc_message);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// One file entry's data, produced only when libzip reaches the entry and released as soon as
// libzip has copied it, so that the writer holds about one entry at a time.
struct LazySource {
  ContentProducer produce;
  int32_t method = ZIP_CM_DEFLATE;
  std::string name;
  std::string* failure = nullptr;  // the writer's stash for the producer's own message

  bool measured = false;  // size, compressed size and CRC are known
  bool loaded = false;    // `data` holds the bytes to hand to libzip
  std::string data;       // content, or the precompressed stream for our own methods
  size_t offset = 0;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  zip_error_t error;

  LazySource() { zip_error_init(&error); }
  ~LazySource() { zip_error_fini(&error); }

  // Runs inside libzip's callback, behind its C boundary. A producer's exception becomes the
  // entry's own message.
  bool load() {
    if (loaded) return true;
    Result<std::string> content = fail("");
    try {
      content = produce();
    } catch (const std::exception& e) {
      content = fail(fmt::format("Could not write {}: {}", name, e.what()));
    } catch (...) {
      content = fail(fmt::format("Could not write {}: unexpected failure", name));
    }
    if (!content) {
      if (failure->empty()) *failure = content.error();
      zip_error_set(&error, ZIP_ER_READ, 0);
      return false;
    }
    if (is_own_method(method)) {
      Result<std::string> packed = method == k_method_lzma ? encode_lzma(*content)
                                   : method == k_method_xz ? encode_xz(*content)
                                                           : encode_zstd(*content);
      if (!packed) {
        if (failure->empty()) *failure = fmt::format("{}: {}", name, packed.error());
        zip_error_set(&error, ZIP_ER_INTERNAL, 0);
        return false;
      }
      size = content->size();
      crc = crc_of(*content);
      std::string().swap(*content);
      data = std::move(*packed);
      compressed_size = data.size();
    } else {
      data = std::move(*content);
      size = data.size();
    }
    measured = true;
    loaded = true;
    offset = 0;
    return true;
  }

  void release() {
    std::string().swap(data);
    loaded = false;
    offset = 0;
  }
};

zip_int64_t lazy_source_command(LazySource* source, void* data, zip_uint64_t len,
                                zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
      if (st == nullptr) return -1;
      // libzip asks for the sizes before it opens the source; the content is produced then.
      if (!source->measured && !source->load()) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = source->size;
      if (is_own_method(source->method)) {
        // Precompressed: libzip copies the bytes as they are and takes method, sizes and CRC
        // from here.
        st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->comp_size = source->compressed_size;
        st->comp_method = static_cast<zip_uint16_t>(source->method);
        st->crc = source->crc;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &source->error);
      if (attributes == nullptr) return -1;
      if (source->method == k_method_lzma) {
        // Bit 1: the LZMA stream ends with an end-of-stream marker.
        attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        attributes->general_purpose_bit_flags = 0x0002;
        attributes->general_purpose_bit_mask = 0x0002;
      }
      if (is_own_method(source->method)) {
        attributes->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
        attributes->version_needed = 63;
      }
      return 0;
    }
    case ZIP_SOURCE_OPEN:
      if (!source->load()) return -1;
      source->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t n = std::min<size_t>(len, source->data.size() - source->offset);
      std::memcpy(data, source->data.data() + source->offset, n);
      source->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      source->release();
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      delete source;
      return 0;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// What loading the entry throws (its producer's failures aside, which `load` turns into the
// entry's message: an allocation that fails while the content is encoded, or while a message is
// formatted) fails the archive as libzip's own allocation failure would.
zip_int64_t lazy_source_callback(void* userdata, void* data, zip_uint64_t len,
                                 zip_source_cmd_t command) {
  auto* source = static_cast<LazySource*>(userdata);
  return at_c_boundary([&]() { return lazy_source_command(source, data, len, command); },
                       [source]() -> zip_int64_t {
                         zip_error_set(&source->error, ZIP_ER_MEMORY, 0);
                         return -1;
                       });
}

// The archive's own file: libzip writes the archive straight into the descriptor that the caller
// created, rather than into a scratch file of its own that it renames at the end, so the one
// temporary file is the caller's, under the name it chose.
struct FileTarget {
  OpenFile file;
  uint64_t position = 0;           // where the next write goes
  uint64_t length = 0;             // bytes written so far
  std::string* failure = nullptr;  // the writer's stash for the system's message
  zip_error_t error;

  FileTarget() { zip_error_init(&error); }
  ~FileTarget() { zip_error_fini(&error); }
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  bool check(const Status& status) {
    if (status) return true;
    if (failure->empty()) *failure = fmt::format("Write error: {}", status.error());
    zip_error_set(&error, ZIP_ER_WRITE, 0);
    return false;
  }
};

zip_int64_t file_target_command(FileTarget* target, void* data, zip_uint64_t len,
                                zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    // A new archive: as a source to read from, the file is empty.
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &target->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_SEEK:
      return zip_source_seek_compute_offset(0, 0, data, len, &target->error) < 0 ? -1 : 0;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      if (!target->check(resize_file(target->file, 0))) return -1;
      target->position = 0;
      target->length = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const std::string_view bytes(static_cast<const char*>(data), len);
      if (!target->check(write_at(target->file, target->position, bytes))) return -1;
      target->position += len;
      target->length = std::max(target->length, target->position);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t at = zip_source_seek_compute_offset(target->position, target->length, data,
                                                            len, &target->error);
      if (at < 0) return -1;
      target->position = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(target->position);
    case ZIP_SOURCE_COMMIT_WRITE:
      return target->check(write_and_close(std::move(target->file), {})) ? 0 : -1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&target->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the writer's state owns the target
    default:
      zip_error_set(&target->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// An allocation that fails while a write's message is formatted fails the archive the same way.
zip_int64_t file_target_callback(void* userdata, void* data, zip_uint64_t len,
                                 zip_source_cmd_t command) {
  auto* target = static_cast<FileTarget*>(userdata);
  return at_c_boundary([&]() { return file_target_command(target, data, len, command); },
                       [target]() -> zip_int64_t {
                         zip_error_set(&target->error, ZIP_ER_MEMORY, 0);
                         return -1;
                       });
}

}  // namespace

struct ZipWriter::State {
  FileTarget target;  // outlives the archive, which writes into it
  ArchiveHandle archive;
  std::string failure;  // the first producer's, encoder's or file's own message
  uint64_t entries = 0;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(OpenFile file) {
  auto state = std::make_unique<State>();
  state->target.file = std::move(file);
  state->target.failure = &state->failure;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(file_target_callback, &state->target, &error);
  zip_t* archive =
      source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string message = error_text(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  zip_error_fini(&error);
  state->archive.reset(archive);
  return ZipWriter(std::move(state));
}

Result<ZipWriter> ZipWriter::create(const std::string& path) {
  auto file = create_new_file(path);
  if (!file) return fail(fmt::format("Can't open file: {}", file.error()));
  return create(std::move(*file));
}

namespace {

// The Unix file-type bits of a directory and of a regular file.
constexpr uint32_t k_directory_type = 040000;
constexpr uint32_t k_file_type = 0100000;

Status apply_options(zip_t* archive, zip_uint64_t index, uint32_t file_type,
                     const ZipEntryOptions& options) {
  time_t mtime = local_time_with_utc_fields(clamp_zip_time(options.modified_unix_time));
  if (zip_file_set_mtime(archive, index, mtime, 0) != 0) return fail(archive_error(archive));
  if (options.permissions) {
    const uint32_t mode = file_type | (*options.permissions & 0777u);
    if (zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      return fail(archive_error(archive));
    }
  }
  return {};
}

}  // namespace

Status ZipWriter::add_directory(const std::string& name, const ZipEntryOptions& options) {
  zip_t* archive = m_state->archive.get();
  if (archive == nullptr) return fail("Invalid argument");
  zip_int64_t index = -1;
  if (!name.empty() && name.back() == '/') {
    index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return fail(archive_error(archive));
  } else {
    // zip_dir_add would append a '/' to a name that ends with a backslash; the copy keeps the
    // name as it stands, so the entry is made here as zip_dir_add makes it: empty, stored.
    zip_source_t* source = zip_source_buffer(archive, nullptr, 0, 0);
    if (source == nullptr) return fail(archive_error(archive));
    index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return fail(archive_error(archive));
    }
    const auto position = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, position, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(archive, position, 0, ZIP_OPSYS_DEFAULT, 040777u << 16) !=
            0) {
      return fail(archive_error(archive));
    }
  }
  ++m_state->entries;
  return apply_options(archive, static_cast<zip_uint64_t>(index), k_directory_type, options);
}

Status ZipWriter::add_file(const std::string& name, const ZipEntryOptions& options,
                           ContentProducer content) {
  zip_t* archive = m_state->archive.get();
  if (archive == nullptr) return fail("Invalid argument");
  if (!is_libzip_method(options.method) && !is_own_method(options.method)) {
    return fail(open_error(ZIP_ER_COMPNOTSUPP));
  }
  auto* lazy = new LazySource;
  lazy->produce = std::move(content);
  lazy->method = options.method;
  lazy->name = name;
  lazy->failure = &m_state->failure;
  zip_source_t* source = zip_source_function(archive, lazy_source_callback, lazy);
  if (source == nullptr) {
    delete lazy;
    return fail(archive_error(archive));
  }
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);  // frees `lazy` too
    return fail(archive_error(archive));
  }
  ++m_state->entries;
  auto position = static_cast<zip_uint64_t>(index);
  // Our own methods stay at libzip's default here: the source's stat names the real method.
  if (is_libzip_method(options.method) &&
      zip_set_file_compression(archive, position, options.method, 0) != 0) {
    return fail(archive_error(archive));
  }
  return apply_options(archive, position, k_file_type, options);
}

Status ZipWriter::finish() {
  ArchiveHandle archive = std::move(m_state->archive);
  if (archive == nullptr) return fail("Invalid argument");
  if (m_state->entries == 0) {
    // libzip deletes an archive that ends up empty; write the bare end record instead.
    archive.reset();
    std::string record(22, '\0');
    record[0] = 'P';
    record[1] = 'K';
    record[2] = 5;
    record[3] = 6;
    if (auto written = write_and_close(std::move(m_state->target.file), record); !written) {
      return fail(fmt::format("Write error: {}", written.error()));
    }
    return {};
  }
  // zip_close calls the producers in entry order and writes as it goes; on failure the file is
  // left empty (the handle then still needs discarding).
  if (zip_close(archive.get()) != 0) {
    return fail(m_state->failure.empty() ? archive_error(archive.get()) : m_state->failure);
  }
  static_cast<void>(archive.release());  // zip_close has freed it
  return {};
}

}  // namespace qmx
