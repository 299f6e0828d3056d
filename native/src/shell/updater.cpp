/*
 * Checks an update endpoint for a newer version, downloads the offered file and writes it over the
 * installed program, accepting the file only when a minisign Ed25519 signature made with the
 * configured public key verifies it. Updater::check fetches a JSON manifest from the first
 * configured endpoint and remembers it when its version is newer. Updater::download needs that
 * manifest: it fetches the manifest's url, verifies the signature, checks that the signed trusted
 * comment names the same version, and keeps the bytes. Updater::install writes them to
 * install_path. Each step locks m_mutex and needs the state the previous one left, so calls must
 * come in the order check, download, install. Every fetch goes over https unless it is addressed
 * to a loopback host.
 */
#include "shell/updater.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/utsname.h>

#include <chrono>

#include "net/http_client.h"
#include "shell/file_service.h"
#include "support/json.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Message templates; k_no_signed_version and k_other_signed_version fill the reason slot of
// k_bad_signature.
constexpr std::string_view k_bad_public_key = "Invalid updater public key: {}";
constexpr std::string_view k_insecure_endpoint =
    "The update endpoint {} is not a secure (https) address";
constexpr std::string_view k_check_failed = "Could not check for updates: {}";
constexpr std::string_view k_bad_status = "The update server answered {} for {}";
constexpr std::string_view k_bad_manifest = "Invalid update manifest: {}";
constexpr std::string_view k_bad_version = "Invalid update version `{}`";
constexpr std::string_view k_nothing_checked = "No update to download: check first";
constexpr std::string_view k_nothing_downloaded = "No downloaded update to install";
constexpr std::string_view k_download_failed = "Could not download the update: {}";
constexpr std::string_view k_no_signature = "The update has no signature";
constexpr std::string_view k_bad_signature = "Invalid update signature: {}";
constexpr std::string_view k_no_signed_version = "its trusted comment names no version";
constexpr std::string_view k_other_signed_version =
    "it is signed for version {} but the manifest offers {}";
constexpr std::string_view k_no_endpoint = "No update endpoint is configured";
// Passed to each HTTP client made here, both for the manifest check and for the download.
constexpr std::chrono::minutes k_time_limit{5};

// Strips trailing carriage returns and spaces, and leading spaces only; tabs are kept, so a line
// that starts with a tab stays unchanged.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded bytes are never longer than the text, so a buffer of the text's size is enough; it is
  // shrunk to the decoded size afterwards.
  std::string out(text.size(), '\0');
  size_t size = 0;
  // Carriage returns, newlines and spaces inside the text are skipped; any other character outside
  // base64 makes the decode fail and gives nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n ", &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Minisign texts arrive as the file's text or as the base64 of the whole file.
std::vector<std::string> minisign_lines(std::string_view text) {
  std::string file(trim_line(text));
  // Only a single line without "comment:" is tried as base64, and its decoding is used only if
  // that decoding contains "comment:", so a bare key line is left as it is.
  if (file.find("comment:") == std::string::npos && file.find('\n') == std::string::npos) {
    if (auto decoded = base64_decode(file);
        decoded && decoded->find("comment:") != std::string::npos) {
      file = *decoded;
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on newlines, trims each line and drops blank ones, so a trailing newline or a blank
  // line never shifts the positions that verify_minisign relies on.
  while (start <= file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    auto line = trim_line(std::string_view(file).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_loopback_http(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                  "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Status check_secure(std::string_view url) {
  // Anything else is refused, including http to any other host and every other scheme.
  if (url.substr(0, 8) == "https://" || is_loopback_http(url)) return {};
  return fail(fmt::format(k_insecure_endpoint, url));
}

Result<std::vector<uint64_t>> version_parts(std::string_view version) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    // When no dot is left, end becomes the text's size, which makes the current part the last one.
    const size_t end = std::min(version.find('.', start), version.size());
    const auto part = version.substr(start, end - start);
    // Each part must be 1 to 9 decimal digits, which keeps stoull far from overflow: "1.2.3" gives
    // {1, 2, 3}, while "1..2", "v1", "1.2-beta" and "" all fail.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(fmt::format(k_bad_version, version));
    }
    parts.push_back(std::stoull(std::string(part)));
    if (end == version.size()) return parts;
    start = end + 1;
  }
}

Result<UpdateManifest> read_manifest(const Json& value) {
  // version and url are required; notes, pub_date and signature default to empty, and an empty
  // signature is refused only later, by download.
  QMX_TRY(expect_object(value, "struct UpdateManifest"));
  UpdateManifest manifest;
  manifest.version = QMX_TRY(read_text(value, "version"));
  manifest.notes = QMX_TRY(read_text(value, "notes", ""));
  manifest.pub_date = QMX_TRY(read_text(value, "pub_date", ""));
  manifest.url = QMX_TRY(read_text(value, "url"));
  manifest.signature = QMX_TRY(read_text(value, "signature", ""));
  return manifest;
}

}  // namespace

std::string current_arch() {
  utsname name{};
  // Answers the machine field of uname, or "unknown" if the call fails.
  if (uname(&name) != 0) return "unknown";
  return name.machine;
}

std::string fill_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  std::string url(endpoint);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"{{target}}", &settings.target},
      {"{{arch}}", &settings.arch},
      {"{{current_version}}", &settings.current_version}};
  for (const auto& [placeholder, value] : fields) {
    for (size_t at = url.find(placeholder); at != std::string::npos;
         at = url.find(placeholder, at + value->size())) {
      url.replace(at, placeholder.size(), *value);
    }
  }
  return url;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (sodium_init() < 0) return fail(fmt::format(k_bad_public_key, "no cryptography library"));
  const auto lines = minisign_lines(text);
  if (lines.empty()) return fail(fmt::format(k_bad_public_key, "it is empty"));
  // The key is on the last non-blank line and must decode to 42 bytes: the "Ed" algorithm tag, an
  // 8-byte key id and the 32-byte Ed25519 public key.
  auto bytes = base64_decode(lines.back());
  if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES ||
      bytes->substr(0, 2) != "Ed") {
    return fail(fmt::format(k_bad_public_key, "it is not a minisign Ed25519 public key"));
  }
  return MinisignPublicKey{bytes->substr(2, 8), bytes->substr(10)};
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                    std::string_view signature_text) {
  // Checked before splitting, so an empty signature gets its own message rather than the format
  // error.
  if (trim_line(signature_text).empty()) return fail(std::string(k_no_signature));
  const auto lines = minisign_lines(signature_text);
  constexpr std::string_view k_trusted = "trusted comment: ";
  // A minisign signature must be exactly four lines: the untrusted comment, the signature, the
  // trusted comment and the global signature.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(k_trusted, 0) != 0) {
    return fail(fmt::format(k_bad_signature, "it is not a minisign signature"));
  }
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line must decode to 74 bytes (a 2-byte algorithm tag, an 8-byte key id and a
  // 64-byte signature), and the global line to a bare 64-byte signature.
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return fail(fmt::format(k_bad_signature, "it is not a minisign signature"));
  }
  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail(fmt::format(k_bad_signature, "unknown signature algorithm"));
  }
  // The key id is compared before any verification, so a file signed with another key reports that
  // rather than a mismatch.
  if (signature->substr(2, 8) != key.key_id) {
    return fail(fmt::format(k_bad_signature, "it was made with another key"));
  }
  const auto* public_key = reinterpret_cast<const unsigned char*>(key.public_key.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);
  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
  std::string signed_bytes(data);
  if (algorithm == "ED") {
    signed_bytes.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
  }
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), public_key) != 0) {
    return fail(fmt::format(k_bad_signature, "the signature does not match the file"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text, which
  // ties the comment to this file's signature.
  const std::string comment =
      std::string(signature->substr(10)) + lines[2].substr(k_trusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment.data()),
                                  comment.size(), public_key) != 0) {
    return fail(fmt::format(k_bad_signature, "the trusted comment's signature does not match"));
  }
  // The trusted comment is returned only after both signatures verify, for check_signed_version to
  // read.
  return std::string(lines[2].substr(k_trusted.size()));
}

Status check_signed_version(std::string_view trusted_comment, std::string_view offered) {
  constexpr std::string_view k_field = "version:";
  std::optional<std::string_view> signed_version;
  size_t start = 0;
  // Fields are separated by spaces or tabs, and each one that starts with "version:" overwrites
  // the last: in "timestamp:1 version:2.0.1 file:app" the signed version is "2.0.1", and when
  // there are several, the last one wins.
  while (start <= trusted_comment.size()) {
    size_t end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    if (field.substr(0, k_field.size()) == k_field) signed_version = field.substr(k_field.size());
    start = end + 1;
  }
  if (!signed_version) return fail(fmt::format(k_bad_signature, k_no_signed_version));
  // The comparison is on exact text, so "2.0" and "2.0.0" do not match.
  if (*signed_version != offered) {
    return fail(fmt::format(k_bad_signature,
                            fmt::format(k_other_signed_version, *signed_version, offered)));
  }
  return {};
}

Result<bool> is_newer_version(std::string_view candidate, std::string_view current) {
  // The part lists compare lexicographically by number: 1.10.0 beats 1.9.9, and 1.2.0 counts as
  // newer than 1.2 because a shorter list that is a prefix of a longer one compares lower.
  return QMX_TRY(version_parts(candidate)) > QMX_TRY(version_parts(current));
}

Result<std::optional<UpdateManifest>> Updater::check() {
  std::lock_guard lock(m_mutex);
  // A key that cannot verify anything makes checking pointless: say so before any request.
  QMX_TRY(parse_minisign_public_key(m_settings.public_key));
  if (m_settings.endpoints.empty()) return fail(std::string(k_no_endpoint));
  // Only the first endpoint is tried, and its placeholders are filled before the https check, so
  // the check applies to the filled url.
  const std::string url = fill_endpoint(m_settings.endpoints.front(), m_settings);
  QMX_TRY(check_secure(url));
  auto client = QMX_TRY(HttpClient::create(k_time_limit));
  auto response = client.send(HttpRequest{url, std::nullopt, std::nullopt, false});
  if (!response) return fail(fmt::format(k_check_failed, response.error().text));
  // A 204 answer is treated as no update and forgets any manifest remembered from an earlier
  // check.
  if (response->status == 204) {
    m_available.reset();
    return std::optional<UpdateManifest>{};
  }
  if (response->status != 200) return fail(fmt::format(k_bad_status, response->status, url));
  auto json = parse_json(response->body);
  if (!json) return fail(fmt::format(k_bad_manifest, json.error()));
  auto manifest = read_manifest(*json);
  if (!manifest) return fail(fmt::format(k_bad_manifest, manifest.error()));
  // An offer that is not newer than the running version also clears m_available, so a later
  // download fails with "check first".
  if (!QMX_TRY(is_newer_version(manifest->version, m_settings.current_version))) {
    m_available.reset();
    return std::optional<UpdateManifest>{};
  }
  m_available = *manifest;
  // A new offer drops any bytes downloaded for an earlier one, so install never writes a file that
  // belongs to a different manifest.
  m_downloaded.reset();
  return std::optional<UpdateManifest>(std::move(*manifest));
}

Status Updater::download() {
  std::lock_guard lock(m_mutex);
  if (!m_available) return fail(std::string(k_nothing_checked));
  // The key and the presence of a signature are checked before any request, so nothing is fetched
  // that could not be verified.
  const auto key = QMX_TRY(parse_minisign_public_key(m_settings.public_key));
  if (trim_line(m_available->signature).empty()) return fail(std::string(k_no_signature));
  QMX_TRY(check_secure(m_available->url));
  auto client = QMX_TRY(HttpClient::create(k_time_limit));
  auto response = client.send(HttpRequest{m_available->url, std::nullopt, std::nullopt, false});
  if (!response) return fail(fmt::format(k_download_failed, response.error().text));
  if (response->status != 200) {
    return fail(fmt::format(k_bad_status, response->status, m_available->url));
  }
  // The body is kept only after the signature verifies and its trusted comment names the
  // manifest's version; on any failure m_downloaded keeps whatever it held before.
  const std::string trusted = QMX_TRY(verify_minisign(key, response->body, m_available->signature));
  QMX_TRY(check_signed_version(trusted, m_available->version));
  m_downloaded = std::move(response->body);
  return {};
}

Status Updater::install() {
  std::lock_guard lock(m_mutex);
  if (!m_downloaded) return fail(std::string(k_nothing_downloaded));
  // The file is written with mode 0755: all rights for the owner, and read and execute for group
  // and others.
  QMX_TRY(replace_file(m_settings.install_path, *m_downloaded,
                       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec));
  // Both are cleared, so a second install fails until a new check and download have run.
  m_downloaded.reset();
  m_available.reset();
  return {};
}

Status Updater::download_and_install() {
  // Takes no lock of its own: download and install each lock separately, and a failed download
  // returns before install runs.
  QMX_TRY(download());
  return install();
}

}  // namespace qmx
