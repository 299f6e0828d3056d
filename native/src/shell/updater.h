#pragma once

// The updater: asks the update endpoint whether a newer version exists, downloads it, verifies
// its minisign (Ed25519) signature against the configured public key and only then replaces the
// program file atomically.
//
// Messages: "Invalid updater public key: {}"; "The update endpoint {} is not a secure (https)
// address"; "Could not check for updates: {}"; "The update server answered {} for {}";
// "Invalid update manifest: {}"; "Invalid update version `{}`"; "No update to download: check
// first"; "No downloaded update to install"; "Could not download the update: {}";
// "The update has no signature"; "Invalid update signature: {}" (the signature's own reasons,
// and a version that is not the one the manifest offers).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qmx {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}} and {{current_version}}
  std::string public_key;  // minisign public key (file text, its base64, or the key line)
  std::string current_version;
  std::string target = "linux";
  std::string arch;                    // the processor architecture, "x86_64" for one
  std::filesystem::path install_path;  // the program file an install replaces
};

// The manifest an endpoint answers with (HTTP 204 means no update).
struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // minisign signature file text, or its base64
};

// The architecture name of this build: "x86_64", "aarch64", ...
std::string current_arch();

std::string fill_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

struct MinisignPublicKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes
};
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Verifies the signature over `data` and the signature of its trusted comment; answers the
// trusted comment.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                    std::string_view signature_text);

// The version a trusted comment names: its tab- or blank-separated field "version:{v}". An
// update is installed only when its signature names the very version the manifest offers, so an
// older build, validly signed, cannot be served as a newer one. Fails with "Invalid update
// signature: its trusted comment names no version" or "Invalid update signature: it is signed
// for version {} but the manifest offers {}".
Status check_signed_version(std::string_view trusted_comment, std::string_view offered);

// True when `candidate` is a newer dotted version than `current`.
Result<bool> is_newer_version(std::string_view candidate, std::string_view current);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

  // The newer version's manifest, or nothing when the running version is current.
  Result<std::optional<UpdateManifest>> check();
  // Downloads the checked update and keeps it once its signature is valid.
  Status download();
  // Replaces the program file with the downloaded, verified update.
  Status install();
  Status download_and_install();

 private:
  std::mutex m_mutex;
  UpdaterSettings m_settings;
  std::optional<UpdateManifest> m_available;
  std::optional<std::string> m_downloaded;
};

}  // namespace qmx
