// The round trip over real documents written by others. Every .docx and .pptx of the corpus is
// translated with the mock provider; the copy is then read back with libzip directly (not with our
// own ZIP layer, so that a fault there cannot hide itself), its translatable parts are parsed with
// expat and must hold the original's markup with only run text changed, and LibreOffice must open
// it and lay it out on as many pages as the original, both converted in the same run. Builds with
// QMX_CORPUS_LIBREOFFICE off (the sanitizer build) leave the LibreOffice step out.

#include <expat.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "office/main_part.h"
#include "office/package.h"
#include "test_support/test_support.h"
#include "translator/mock_provider.h"
#include "translator/translated_copy.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

constexpr const char* k_language = "French";
// With no glossary and no memory the mock answers every text as "[French] text", so each
// translated run leaves exactly one mark in the copy (no corpus part is UTF-16).
constexpr std::string_view k_mark = "[French] ";
// The longest shard takes about 80 s on a quiet machine (200 s while the PDFs brought images down
// to 300 dpi); a run that is still busy after this long is taken for a hang.
constexpr int k_soffice_timeout_seconds = 720;
constexpr bool k_open_in_libreoffice = QMX_CORPUS_LIBREOFFICE != 0;
// The PDFs keep their images at the images' own resolution. Bringing each image down to 300 dpi
// took most of the conversion time (the slowest deck: 41 s, 9 s without), and the layout, whose
// page count is compared, does not depend on it: every original lays out on as many pages either
// way.
constexpr std::string_view k_pdf_options =
    R"({"ReduceImageResolution":{"type":"boolean","value":"false"}})";

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string extension_of(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  return ascii_lower(extension.empty() ? extension : extension.substr(1));
}

// Every regular file below a folder (none when the folder does not exist).
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_directory()) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// ---- The package as libzip itself sees it.

struct RawEntry {
  std::string name;
  int32_t method = 0;
  std::optional<uint32_t> mode;
  std::string content;
};

// Permission bits from the host system and external attributes: the upper 16 bits for an entry
// made on Unix; a DOS entry with attributes counts as 0775 (directory) or 0664 (file), without
// write bits when it is read-only; anything else has no mode.
std::optional<uint32_t> raw_mode(zip_uint8_t host, zip_uint32_t attributes) {
  if (host == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (host == ZIP_OPSYS_DOS && attributes != 0) {
    uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= ~0222u;
    return mode;
  }
  return std::nullopt;
}

Result<std::vector<RawEntry>> read_raw_package(const std::string& path) {
  int code = 0;
  zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (opened == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message =
        fmt::format("libzip cannot open {}: {}", path, zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(message);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(opened, zip_discard);
  std::vector<RawEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return fail(fmt::format("entry {}: {}", i, zip_strerror(archive.get())));
    }
    RawEntry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &host, &attributes) == 0) {
      entry.mode = raw_mode(host, attributes);
    }
    // Reading to the end makes libzip check the CRC-32.
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (file == nullptr)
      return fail(fmt::format("{}: {}", entry.name, zip_strerror(archive.get())));
    char buffer[1 << 16];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) {
      entry.content.append(buffer, static_cast<size_t>(got));
    }
    std::string read_error = got < 0 ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (got < 0) return fail(fmt::format("{}: {}", entry.name, read_error));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A part's markup as expat reports it, one event a line: every start tag with its attributes in
// their order, every end tag, comments, processing instructions and the character data outside
// text runs. The text inside the runs (a:t, w:t) is left out: it is all that translation may
// change. Fails with expat's complaint when the part is not well-formed XML; expat reads the
// encoding from a byte-order mark or the declaration, so UTF-16 parts are read as such.
struct MarkupEvents {
  std::string events;
  std::string pending_text;
  int run_depth = 0;

  void flush() {
    if (pending_text.empty()) return;
    events += "text ";
    events += pending_text;
    events += '\n';
    pending_text.clear();
  }
};

bool is_run_element(std::string_view name) { return name == "a:t" || name == "w:t"; }

Result<std::string> markup_events(const std::string& bytes) {
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), XML_ParserFree);
  MarkupEvents markup;
  XML_SetUserData(parser.get(), &markup);
  XML_SetElementHandler(
      parser.get(),
      [](void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* m = static_cast<MarkupEvents*>(user);
        m->flush();
        m->events += "start ";
        m->events += name;
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
          m->events += fmt::format(" {}=\"{}\"", a[0], a[1]);
        }
        m->events += '\n';
        if (is_run_element(name)) ++m->run_depth;
      },
      [](void* user, const XML_Char* name) {
        auto* m = static_cast<MarkupEvents*>(user);
        if (is_run_element(name)) {
          m->pending_text.clear();
          --m->run_depth;
        }
        m->flush();
        m->events += "end ";
        m->events += name;
        m->events += '\n';
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* user, const XML_Char* text, int length) {
    auto* m = static_cast<MarkupEvents*>(user);
    if (m->run_depth == 0) m->pending_text.append(text, static_cast<size_t>(length));
  });
  XML_SetCommentHandler(parser.get(), [](void* user, const XML_Char* text) {
    auto* m = static_cast<MarkupEvents*>(user);
    m->flush();
    m->events += fmt::format("comment {}\n", text);
  });
  XML_SetProcessingInstructionHandler(
      parser.get(), [](void* user, const XML_Char* target, const XML_Char* data) {
        auto* m = static_cast<MarkupEvents*>(user);
        m->flush();
        m->events += fmt::format("instruction {} {}\n", target, data);
      });
  if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    return fail(fmt::format("line {} column {}: {}", XML_GetCurrentLineNumber(parser.get()),
                            XML_GetCurrentColumnNumber(parser.get()),
                            XML_ErrorString(XML_GetErrorCode(parser.get()))));
  }
  markup.flush();
  return std::move(markup.events);
}

// The first line where two event lists differ, with its number, for a readable failure.
std::string first_difference(const std::string& was, const std::string& is) {
  size_t line = 1;
  size_t start = 0;
  for (size_t i = 0; i < std::min(was.size(), is.size()); ++i) {
    if (was[i] != is[i]) break;
    if (was[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  const auto line_at = [&](const std::string& events) {
    return events.substr(start, events.find('\n', start) - start);
  };
  return fmt::format("event {}: was \"{}\", is \"{}\"", line, line_at(was), line_at(is));
}

// Same entries in the same order, with the same methods and permission bits; non-translatable
// contents byte for byte; translatable parts well-formed with the original's markup whenever the
// original was well-formed. Counts the mock's marks in the copy's translatable parts.
void expect_same_package(const std::string& original, const std::string& copy, DocumentKind kind,
                         uint64_t& marks) {
  const auto before = read_raw_package(original);
  ASSERT_TRUE(before) << before.error();
  const auto after = read_raw_package(copy);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), before->size());
  const auto reader = open_package(original);
  ASSERT_TRUE(reader) << reader.error();
  const auto parts = translatable_parts(*reader, kind);
  ASSERT_TRUE(parts) << parts.error();
  for (size_t i = 0; i < before->size(); ++i) {
    const RawEntry& was = (*before)[i];
    const RawEntry& is = (*after)[i];
    SCOPED_TRACE(fmt::format("entry {} {}", i, was.name));
    EXPECT_EQ(is.name, was.name);
    EXPECT_EQ(is.method, was.method);
    if (was.mode) {
      ASSERT_TRUE(is.mode.has_value());
      EXPECT_EQ(*is.mode & 0777, *was.mode & 0777);
    }
    if (is_translatable_part(*parts, was.name)) {
      if (const auto before_markup = markup_events(was.content)) {
        const auto after_markup = markup_events(is.content);
        if (!after_markup) {
          ADD_FAILURE() << "not well-formed: " << after_markup.error();
        } else if (*after_markup != *before_markup) {
          // Not EXPECT_EQ: a difference would print the whole part.
          ADD_FAILURE() << "markup differs at " << first_difference(*before_markup, *after_markup);
        }
      }
      for (size_t at = is.content.find(k_mark); at != std::string::npos;
           at = is.content.find(k_mark, at + 1)) {
        ++marks;
      }
    } else {
      // Not EXPECT_EQ: a difference would print megabytes.
      EXPECT_TRUE(is.content == was.content)
          << "content differs: " << is.content.size() << " bytes, was " << was.content.size();
    }
  }
}

// ---- LibreOffice and poppler, run as programs.

struct ProgramRun {
  int status = -1;  // exit code, 124 when timeout stopped it, 128 + signal number
  std::string log;  // standard output and error
};

// Runs a program without a shell under coreutils' timeout, which stops the whole process group
// (LibreOffice starts helpers of its own) when it overruns. Output goes to a file rather than a
// pipe, so a helper left behind cannot keep us waiting for end of file.
ProgramRun run_program(int timeout_seconds, const std::vector<std::string>& args,
                       const std::string& log_path) {
  std::vector<std::string> command = {"timeout", "--kill-after=15",
                                      std::to_string(timeout_seconds)};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ProgramRun run;
  const pid_t pid = fork();
  if (pid < 0) {
    run.log = "fork failed";
    return run;
  }
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ec;
  if (fs::exists(log_path, ec)) run.log = test::read_file(log_path);
  return run;
}

Result<int> pdf_page_count(const std::string& pdf, const std::string& log_path) {
  const ProgramRun run = run_program(60, {"pdfinfo", pdf}, log_path);
  std::smatch match;
  static const std::regex pages(R"(\nPages:\s+([0-9]+))");
  const std::string text = "\n" + run.log;
  if (run.status != 0 || !std::regex_search(text, match, pages)) {
    return fail(fmt::format("pdfinfo {} exited with {}: {}", pdf, run.status, run.log));
  }
  return std::stoi(match[1].str());
}

// How long LibreOffice took to convert each original, from the manifest's last column ("pdf N
// pages, C chars, S s"), keyed by the path below the corpus folder, such as docx/a.docx. Only the
// shards' balance depends on it; the page counts compared come from the test's own run.
std::map<std::string, double> manifest_seconds() {
  std::map<std::string, double> seconds;
  std::ifstream in(test::corpus_dir() + "/MANIFEST.tsv");
  static const std::regex pdf(R"(^pdf ([0-9]+) pages.*, ([0-9.]+) s$)");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string last = line.substr(line.rfind('\t') + 1);
    std::smatch match;
    if (std::regex_search(last, match, pdf)) {
      seconds[line.substr(0, line.find('\t'))] = std::stod(match[2].str());
    }
  }
  return seconds;
}

std::string manifest_key(const std::string& folder, const std::string& path) {
  return folder + "/" + fs::path(path).filename().string();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- The round trip, one shard of one folder per test so that ctest runs them side by side.

struct Shard {
  std::string kind;  // the corpus folder and the extension it is about: docx or pptx
  size_t index = 0;
  size_t count = 1;
};

// The shard's files. The conversion times differ a lot (in the manifest, whose conversions
// brought images down to 300 dpi, one deck takes 40 s, most files one or two), so files go,
// longest first, to the shard with the least work so far; each conversion costs about 4 s less
// than the manifest says, that being LibreOffice's start-up.
std::vector<std::string> shard_files(const Shard& shard, const std::vector<std::string>& all,
                                     const std::map<std::string, double>& conversion_seconds) {
  std::vector<std::pair<double, std::string>> weighted;
  for (const auto& file : all) {
    const auto found = conversion_seconds.find(manifest_key(shard.kind, file));
    weighted.push_back({found == conversion_seconds.end() ? 0.0 : found->second, file});
  }
  std::stable_sort(weighted.begin(), weighted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<double> load(shard.count, 0.0);
  std::vector<std::string> mine;
  for (const auto& [seconds, file] : weighted) {
    const size_t least =
        static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += std::max(seconds - 4.0, 0.5);
    if (least == shard.index) mine.push_back(file);
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

void PrintTo(const Shard& shard, std::ostream* os) {
  *os << shard.kind << " " << shard.index + 1 << " of " << shard.count;
}

class CorpusRoundTrip : public testing::TestWithParam<Shard> {};

// A PDF's page count, through pdfinfo.
Result<int> pages_of(const std::string& pdf_dir, const std::string& document,
                     const std::string& log_path) {
  const std::string pdf =
      (fs::path(pdf_dir) / (fs::path(document).stem().string() + ".pdf")).string();
  if (!fs::exists(pdf)) return fail(fmt::format("LibreOffice made no PDF of {}", document));
  return pdf_page_count(pdf, log_path);
}

TEST_P(CorpusRoundTrip, CopiesKeepTheMarkupAndOpenWithTheOriginalsPages) {
  const Shard& shard = GetParam();
  const auto seconds = manifest_seconds();
  ASSERT_FALSE(seconds.empty()) << "no conversion times in " << test::corpus_dir();
  const std::vector<std::string> all = test::corpus_files(shard.kind);
  ASSERT_FALSE(all.empty()) << "no documents in " << test::corpus_dir() << "/" << shard.kind;

  test::TempDir work;
  const std::string out_root = work.file("out");
  const std::string refused_root = work.file("refused");
  TranslationRequest request;
  request.target_language = k_language;
  const DocumentKind kind = shard.kind == "docx" ? DocumentKind::Word : DocumentKind::PowerPoint;

  struct Converted {
    std::string source;
    std::string output;
  };
  std::vector<Converted> converted;
  std::vector<std::string> written;  // sorted
  uint64_t translated_runs = 0;
  const auto translate_start = std::chrono::steady_clock::now();
  for (const std::string& file : shard_files(shard, all, seconds)) {
    SCOPED_TRACE(file);
    const std::string extension = extension_of(file);
    MockProvider provider;
    if (extension != shard.kind) {
      // Macro-enabled documents, templates and shows are refused by their extension alone.
      const auto refused = write_translated_document(
          file, output_path(refused_root, file, k_language), request, provider);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(error_of(refused), fmt::format("Unsupported file extension: {}", extension));
      EXPECT_EQ(files_below(refused_root), std::vector<std::string>{});
      continue;
    }
    const std::string output = output_path(out_root, file, k_language);
    const auto counts = write_translated_document(file, output, request, provider);
    if (!counts) {
      ADD_FAILURE() << "translation failed: " << counts.error();
      continue;
    }
    // Only the finished copies are left in the folder: no temporary file.
    written.insert(std::upper_bound(written.begin(), written.end(), output), output);
    EXPECT_EQ(files_below(fs::path(output).parent_path()), written);
    uint64_t marks = 0;
    expect_same_package(file, output, kind, marks);
    EXPECT_EQ(marks, counts->translated_runs);
    translated_runs += counts->translated_runs;
    converted.push_back({file, output});
  }
  const double translate_seconds = seconds_since(translate_start);
  if (converted.empty() || !k_open_in_libreoffice) {
    std::cout << fmt::format("{} shard {} of {}: {} documents, {} runs translated in {:.1f} s\n",
                             shard.kind, shard.index + 1, shard.count, converted.size(),
                             translated_runs, translate_seconds);
    return;
  }

  // One LibreOffice process converts the originals and their copies of the whole shard: its
  // start-up costs more than most files, and both are laid out by the same program in the same
  // state. The PDFs are named after the documents' stems, so these must differ.
  const std::string pdf_dir = work.file("pdf");
  std::vector<std::string> args = {
      "soffice",
      "-env:UserInstallation=file://" + work.file("profile"),
      "--headless",
      "--norestore",
      "--convert-to",
      fmt::format("pdf:{}:{}",
                  kind == DocumentKind::Word ? "writer_pdf_Export" : "impress_pdf_Export",
                  k_pdf_options),
      "--outdir",
      pdf_dir};
  std::set<std::string> stems;
  for (const auto& item : converted) {
    for (const std::string* document : {&item.source, &item.output}) {
      ASSERT_TRUE(stems.insert(fs::path(*document).stem().string()).second)
          << "two documents of the shard would make the same PDF: " << *document;
      args.push_back(*document);
    }
  }
  const auto convert_start = std::chrono::steady_clock::now();
  const ProgramRun soffice = run_program(k_soffice_timeout_seconds, args, work.file("soffice.log"));
  const double convert_seconds = seconds_since(convert_start);
  // LibreOffice exits with 0 even when it could not load a file: the PDFs tell.
  ASSERT_NE(soffice.status, 124) << "LibreOffice did not finish within "
                                 << k_soffice_timeout_seconds << " s:\n"
                                 << soffice.log;
  EXPECT_EQ(soffice.status, 0) << soffice.log;
  for (const auto& item : converted) {
    SCOPED_TRACE(item.source);
    const auto original_pages = pages_of(pdf_dir, item.source, work.file("pdfinfo.log"));
    if (!original_pages) {
      // Every original of the corpus converts; one that did not means the run went wrong.
      ADD_FAILURE() << original_pages.error() << ":\n" << soffice.log;
      continue;
    }
    const auto pages = pages_of(pdf_dir, item.output, work.file("pdfinfo.log"));
    if (!pages) {
      ADD_FAILURE() << pages.error() << ":\n" << soffice.log;
      continue;
    }
    if (kind == DocumentKind::Word) {
      // Translated text is longer, so a Word document may flow onto more pages.
      EXPECT_GE(*pages, *original_pages);
    } else {
      EXPECT_EQ(*pages, *original_pages);
    }
  }
  std::cout << fmt::format(
      "{} shard {} of {}: {} documents, {} runs translated in {:.1f} s, originals and copies "
      "converted in {:.1f} s\n",
      shard.kind, shard.index + 1, shard.count, converted.size(), translated_runs,
      translate_seconds, convert_seconds);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip,
                         testing::Values(Shard{"docx", 0, 3}, Shard{"docx", 1, 3},
                                         Shard{"docx", 2, 3}, Shard{"pptx", 0, 3},
                                         Shard{"pptx", 1, 3}, Shard{"pptx", 2, 3}),
                         [](const testing::TestParamInfo<Shard>& param) {
                           return fmt::format("{}_{}_of_{}", param.param.kind,
                                              param.param.index + 1, param.param.count);
                         });

// ---- Inputs that must be refused.

struct BadCase {
  std::string file;
  std::string problem;  // a part of the message that names what is wrong
};

const std::vector<BadCase>& bad_cases() {
  static const std::vector<BadCase> cases = {
      {"poi__Divino_Revelado.pptx", "is not a readable Office file"},
      {"poi__ExternalEntityInText.docx", "DOCTYPE"},
      {"poi__OPCCompliance_DerivedPartNameFAIL.docx", "word/document.xml/image1.gif"},
      {"poi__bug53475-password-is-pass.docx", "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIFuzzer-5205835528404992.pptx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXSLFFuzzer-6254434927378432.pptx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-4959857092198400.docx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-5313273089884160.docx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-5569740188549120.docx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-6442791109263360.docx",
       "is not a readable Office file"},
      {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-6733884933668864.docx",
       "Invalid checksum"},
      {"poi__cpansearch.perl.org_src_tobyink_acme-rundoc-0.001_word-lib_hello_world.docm",
       "Unsupported file extension: docm"},
      {"poi__crash-517626e815e0afa9decd0ebb6d1dee63fb9907dd.docx", "is not a readable Office file"},
      {"poi__protected_agile.docx", "is not a readable Office file"},
      {"poi__stress025.docx", "word/document.xml"},
      {"poi__truncated62886.docx", "is not a readable Office file"},
  };
  return cases;
}

TEST(CorpusBad, EveryFileHasAnExpectedProblem) {
  const auto files = test::corpus_files("bad");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string name = fs::path(file).filename().string();
    EXPECT_TRUE(std::any_of(bad_cases().begin(), bad_cases().end(),
                            [&](const BadCase& c) { return c.file == name; }))
        << "no case lists " << name;
  }
}

void PrintTo(const BadCase& bad, std::ostream* os) { *os << bad.file; }

class CorpusBadFile : public testing::TestWithParam<BadCase> {};

TEST_P(CorpusBadFile, FailsClearlyAndLeavesNothing) {
  const std::string file = test::corpus_dir() + "/bad/" + GetParam().file;
  ASSERT_TRUE(fs::exists(file)) << file;
  test::TempDir out;
  TranslationRequest request;
  request.target_language = k_language;
  MockProvider provider;
  const auto result = write_translated_document(
      file, output_path(out.path().string(), file, k_language), request, provider);
  ASSERT_FALSE(result.has_value());
  const std::string message = error_of(result);
  std::cout << GetParam().file << ": " << message << "\n";
  EXPECT_NE(message.find(GetParam().problem), std::string::npos) << message;
  EXPECT_EQ(files_below(out.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusBadFile, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<BadCase>& param) {
                           std::string name = fs::path(param.param.file).stem().string();
                           for (char& c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qmx
