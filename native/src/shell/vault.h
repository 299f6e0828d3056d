#pragma once

// The encrypted secret vault: clients holding store records and secrets, kept in one file that
// is encrypted with XChaCha20-Poly1305 under a key derived from the vault's password with
// Argon2id. The salt of that derivation lives in its own file, made (32 random bytes) only when a
// password is first hashed. Keys and record values sit in guarded memory, wiped when freed.
//
// Messages: "Could not open the vault {}: wrong password or damaged file"; "The vault {} is not
// initialised"; "Client {} is not loaded"; "Client {} not found"; "Client {} already exists";
// "No secret at {}/{}"; "The salt file {} is damaged: expected 32 bytes, found {}";
// "Unknown procedure `{}`"; the file service's read and write messages; check_vault_path's.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace qmx {

// Bytes in memory that libsodium guards (no swap, guard pages) and wipes when freed.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::string_view bytes);
  explicit SecureBytes(size_t size);  // zero-filled
  std::string_view view() const;
  unsigned char* data() { return static_cast<unsigned char*>(m_data.get()); }
  size_t size() const { return m_size; }

  struct Free {
    void operator()(void* p) const;
  };

 private:
  std::unique_ptr<void, Free> m_data;
  size_t m_size = 0;
};

struct VaultClient {
  std::map<std::string, SecureBytes> store;
  std::map<std::string, SecureBytes> secrets;  // "{vault}/{record}"
};

struct OpenVault {
  SecureBytes key;
  std::map<std::string, VaultClient> clients;
  std::map<std::string, bool> loaded;  // clients created or loaded since initialising
};

struct VaultLimits {
  unsigned long long ops = 0;
  size_t memory = 0;
};
// Argon2id's interactive limits; tests may pass lower ones.
VaultLimits default_vault_limits();

class SecretVault {
 public:
  explicit SecretVault(std::filesystem::path salt_file,
                       VaultLimits limits = default_vault_limits());

  // Hashes the password (reading or making the salt file) and opens the vault file at `path`,
  // or starts an empty vault when there is none.
  Status initialize(const std::string& path, std::string_view password);
  Status create_client(const std::string& path, const std::string& client);
  Status load_client(const std::string& path, const std::string& client);
  Result<std::optional<std::string>> get_store_record(const std::string& path,
                                                      const std::string& client,
                                                      const std::string& key);
  Status insert_store_record(const std::string& path, const std::string& client,
                             const std::string& key, std::string_view value);
  Status remove_store_record(const std::string& path, const std::string& client,
                             const std::string& key);
  Status save_secret(const std::string& path, const std::string& client, const std::string& vault,
                     const std::string& record, std::string_view secret);
  // {"type":"generate_ed25519","output":{"vault","record"}} -> null;
  // {"type":"public_key","private_key":{...}} -> bytes; {"type":"sign","private_key":{...},
  // "message":bytes} -> bytes. Bytes are JSON arrays of numbers 0..255.
  Result<Json> execute_procedure(const std::string& path, const std::string& client,
                                 const Json& procedure);
  // Writes the vault file anew, encrypted under a fresh nonce, replacing the old one atomically.
  Status save(const std::string& path);

 private:
  Result<OpenVault*> find_vault(const std::string& path);
  Result<VaultClient*> find_client(const std::string& path, const std::string& client);
  Result<SecureBytes> derive_key(std::string_view password);

  std::filesystem::path m_salt_file;
  VaultLimits m_limits;
  std::mutex m_mutex;
  std::map<std::string, OpenVault> m_vaults;
};

// The suffix every vault file has: the vault writes no other name, so that it can never put
// ciphertext in the place of one of the program's own data files.
inline constexpr std::string_view k_vault_suffix = ".vault";

// `path` when it names a vault file of its own: inside `data_folder` and, as given and as
// resolved, with a name ending in ".vault". Fails with "The vault file {} must lie inside the
// application's data folder", "The vault file {} must have a name ending in \".vault\"" or the
// path messages of shell/permissions.h.
Result<std::string> check_vault_path(std::string_view data_folder, std::string_view path);

// JSON arrays of bytes, as the page sends and receives them.
Result<std::string> json_bytes(const Json& value);
Json bytes_json(std::string_view bytes);

}  // namespace qmx
