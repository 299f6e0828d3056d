/*
 * Holds secret vaults in memory, each opened from a file path, and turns them to and from one
 * encrypted file per path. initialize derives a key from the password and a salt file, decrypts
 * the file into clients, and stores the result in m_vaults under that path. Clients must then be
 * created or loaded before their records, secrets or procedures can be used, and save writes the
 * whole vault back under a fresh nonce. Every public SecretVault method takes m_mutex; find_vault
 * and find_client take no lock and are called only with it held. In between, the plain vault lives
 * only in SecureBytes.
 */
#include "shell/vault.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shell/file_service.h"
#include "shell/permissions.h"
#include "support/data_folder.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Every vault file begins with these bytes, then the nonce, then the ciphertext with its MAC.
constexpr std::string_view k_magic = "QMXVAULT1";
// The salt file must hold exactly this many bytes; derive_key rejects any other size as damaged.
constexpr size_t k_salt_file_size = 32;
constexpr std::string_view k_cannot_open =
    "Could not open the vault {}: wrong password or damaged file";
constexpr std::string_view k_not_initialised = "The vault {} is not initialised";
constexpr std::string_view k_client_not_loaded = "Client {} is not loaded";
constexpr std::string_view k_client_not_found = "Client {} not found";
constexpr std::string_view k_client_exists = "Client {} already exists";
constexpr std::string_view k_no_secret = "No secret at {}/{}";
constexpr std::string_view k_damaged_salt =
    "The salt file {} is damaged: expected 32 bytes, found {}";
constexpr std::string_view k_unknown_procedure = "Unknown procedure `{}`";
constexpr std::string_view k_bad_key = "The secret at {}/{} is not an Ed25519 key";
constexpr std::string_view k_sodium_failed = "The cryptography library could not be started";
constexpr std::string_view k_out_of_memory = "Not enough memory to derive the vault key";
constexpr std::string_view k_cannot_read = "Could not read {}: {}";
constexpr std::string_view k_cannot_write = "Could not write {}: {}";
constexpr std::string_view k_vault_outside =
    "The vault file {} must lie inside the application's data folder";
constexpr std::string_view k_vault_name = "The vault file {} must have a name ending in \"{}\"";

// The name must be longer than the suffix, so "a.vault" passes but a file named just ".vault" does
// not.
bool is_vault_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() > k_vault_suffix.size() &&
         std::string_view(name).substr(name.size() - k_vault_suffix.size()) == k_vault_suffix;
}

}  // namespace

// Both paths go through resolve_page_path before they are compared, so the check applies to where
// the path leads, not to how it is spelled.
Result<std::string> check_vault_path(std::string_view data_folder, std::string_view path) {
  const fs::path folder = QMX_TRY(resolve_page_path(data_folder));
  const fs::path resolved = QMX_TRY(resolve_page_path(path));
  // Compares path components, not characters: with folder /d, /d/x.vault has /d as its prefix, but
  // /dx/x.vault stops at "dx" and is refused.
  auto [folder_end, unused] =
      std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  // The folder itself is refused too, so only a path strictly below it passes.
  if (folder_end != folder.end() || resolved == folder) {
    return fail(fmt::format(k_vault_outside, path));
  }
  // The name as given and the name it leads to: a "x.vault" link to a data file is no vault.
  if (!is_vault_name(fs::path(path)) || !is_vault_name(resolved)) {
    return fail(fmt::format(k_vault_name, path, k_vault_suffix));
  }
  return std::string(path);
}

namespace {

Status start_sodium() {
  if (sodium_init() < 0) return fail(std::string(k_sodium_failed));
  return {};
}

// An absent file gives an empty optional, not an error. Because the error code from exists is
// ignored, a path whose existence cannot be checked also counts as absent.
Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the message carries the system's reason.
  if (!in) return fail(fmt::format(k_cannot_read, path.string(), std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  return std::optional<std::string>(std::move(out).str());
}

// The plain form of a vault: per client a 'C' item, then its 'S' store and 'K' secret items;
// each item a tag byte and length-prefixed fields. Written straight into guarded memory.
class PlainWriter {
 public:
  // A null output makes the writer only count bytes. save uses this to size the guarded buffer
  // exactly before the second, writing pass.
  explicit PlainWriter(unsigned char* out) : m_out(out) {}
  void tag(char t) { put(std::string_view(&t, 1)); }
  // Each field is a four-byte big-endian length and then the bytes: "ab" becomes 00 00 00 02 'a'
  // 'b', six bytes. A 'C' item for client "ab" therefore takes seven.
  void field(std::string_view bytes) {
    const auto size = static_cast<uint32_t>(bytes.size());
    unsigned char prefix[4] = {
        static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    put(std::string_view(reinterpret_cast<const char*>(prefix), 4));
    put(bytes);
  }
  size_t size() const { return m_size; }

 private:
  void put(std::string_view bytes) {
    if (m_out != nullptr) std::memcpy(m_out + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
  }
  unsigned char* m_out;
  size_t m_size = 0;
};

// Clients, store keys and secret locations come out in the maps' sorted order, so the same vault
// always yields the same plain bytes.
void write_plain(const std::map<std::string, VaultClient>& clients, PlainWriter& writer) {
  for (const auto& [name, client] : clients) {
    writer.tag('C');
    writer.field(name);
    for (const auto& [key, value] : client.store) {
      writer.tag('S');
      writer.field(key);
      writer.field(value.view());
    }
    for (const auto& [location, secret] : client.secrets) {
      writer.tag('K');
      writer.field(location);
      writer.field(secret.view());
    }
  }
}

// Returns nothing on any malformed input, and initialize reports that like a wrong password. An
// empty input gives an empty map.
std::optional<std::map<std::string, VaultClient>> read_plain(std::string_view plain) {
  size_t pos = 0;
  auto field = [&]() -> std::optional<std::string_view> {
    // pos never passes plain.size(), so this subtraction cannot wrap. A tag at the very end leaves
    // 0 bytes and fails here.
    if (plain.size() - pos < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(plain.data() + pos);
    const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    pos += 4;
    if (plain.size() - pos < size) return std::nullopt;
    std::string_view bytes = plain.substr(pos, size);
    pos += size;
    return bytes;
  };
  std::map<std::string, VaultClient> clients;
  VaultClient* current = nullptr;
  while (pos < plain.size()) {
    const char tag = plain[pos++];
    auto first = field();
    if (!first) return std::nullopt;
    // A 'C' selects its client, creating it if needed. A client name that appears twice merges
    // both runs into one client.
    if (tag == 'C') {
      current = &clients[std::string(*first)];
      continue;
    }
    auto second = field();
    // An 'S' or 'K' before any 'C', or any other tag, fails. It does so only after two fields have
    // been read.
    if (!second || current == nullptr || (tag != 'S' && tag != 'K')) return std::nullopt;
    auto& target = tag == 'S' ? current->store : current->secrets;
    // A key that repeats keeps its last value.
    target.insert_or_assign(std::string(*first), SecureBytes(*second));
  }
  return clients;
}

// Secrets are keyed "{vault}/{record}", as save_secret and generate_ed25519 store them. The value
// must have exactly libsodium's Ed25519 secret-key size (64 bytes). The caller gets its own
// guarded copy.
Result<SecureBytes> read_secret_key(VaultClient& client, const Json& location) {
  QMX_TRY(expect_object(location, "struct Location"));
  const std::string vault = QMX_TRY(read_text(location, "vault"));
  const std::string record = QMX_TRY(read_text(location, "record"));
  auto it = client.secrets.find(vault + "/" + record);
  if (it == client.secrets.end()) return fail(fmt::format(k_no_secret, vault, record));
  if (it->second.size() != crypto_sign_SECRETKEYBYTES) {
    return fail(fmt::format(k_bad_key, vault, record));
  }
  return SecureBytes(it->second.view());
}

}  // namespace

void SecureBytes::Free::operator()(void* p) const { sodium_free(p); }

// If libsodium cannot start, the value stays without memory: view() is empty and data() is null.
SecureBytes::SecureBytes(size_t size) : m_size(size) {
  if (sodium_init() < 0) return;
  // sodium_malloc of zero bytes still returns a guarded block, so an empty value has one too.
  m_data.reset(sodium_malloc(size == 0 ? 1 : size));
  // sodium_malloc returns null when guarded memory runs out, which surfaces as std::bad_alloc.
  if (m_data == nullptr) throw std::bad_alloc();
  // Only the byte count is stored in m_size. A zero-size value therefore views as empty even
  // though one byte is allocated.
  sodium_memzero(m_data.get(), size == 0 ? 1 : size);
}

SecureBytes::SecureBytes(std::string_view bytes) : SecureBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(m_data.get(), bytes.data(), bytes.size());
}

std::string_view SecureBytes::view() const {
  if (m_data == nullptr) return {};
  return {static_cast<const char*>(m_data.get()), m_size};
}

VaultLimits default_vault_limits() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

SecretVault::SecretVault(fs::path salt_file, VaultLimits limits)
    : m_salt_file(std::move(salt_file)), m_limits(limits) {}

// A first call makes the salt file, so later passwords hash against the same salt. Deleting or
// replacing that file changes every derived key, and existing vaults no longer open.
Result<SecureBytes> SecretVault::derive_key(std::string_view password) {
  QMX_TRY(start_sodium());
  auto salt_bytes = QMX_TRY(read_optional_file(m_salt_file));
  if (!salt_bytes) {
    std::string fresh(k_salt_file_size, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    // The salt's folder is made with ensure_private_folder before the salt is written with
    // replace_file.
    if (auto made = ensure_private_folder(m_salt_file.parent_path()); !made) {
      return fail(fmt::format(k_cannot_write, m_salt_file.string(), made.error()));
    }
    QMX_TRY(replace_file(m_salt_file, fresh));
    salt_bytes = std::move(fresh);
  }
  if (salt_bytes->size() != k_salt_file_size) {
    return fail(fmt::format(k_damaged_salt, m_salt_file.string(), salt_bytes->size()));
  }
  // Argon2id takes a 16-byte salt: the file's 32 bytes are hashed down to it.
  unsigned char salt[crypto_pwhash_SALTBYTES];
  // Unkeyed BLAKE2b (crypto_generichash) of all 32 bytes fills the 16-byte Argon2id salt.
  crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(salt_bytes->data()),
                     salt_bytes->size(), nullptr, 0);
  // The derived key is exactly the secretbox key size (32 bytes) and lives in guarded memory.
  SecureBytes key(crypto_secretbox_xchacha20poly1305_KEYBYTES);
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt, m_limits.ops,
                    m_limits.memory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // crypto_pwhash fails mainly when it cannot allocate the memory limit, so that is the message
    // given.
    return fail(std::string(k_out_of_memory));
  }
  return key;
}

// With no file at path, the vault starts with no clients. Initializing a path that is already open
// replaces its key, clients and loaded flags.
Status SecretVault::initialize(const std::string& path, std::string_view password) {
  std::lock_guard lock(m_mutex);
  OpenVault vault;
  vault.key = QMX_TRY(derive_key(password));
  auto file = QMX_TRY(read_optional_file(path));
  if (file) {
    const size_t header = k_magic.size() + crypto_secretbox_xchacha20poly1305_NONCEBYTES;
    // The smallest valid file is 9 + 24 + 16 = 49 bytes, magic plus nonce plus MAC, and it holds
    // an empty vault. Anything shorter, or with other leading bytes, is refused as unopenable.
    if (file->size() < header + crypto_secretbox_xchacha20poly1305_MACBYTES ||
        std::string_view(*file).substr(0, k_magic.size()) != k_magic) {
      return fail(fmt::format(k_cannot_open, path));
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(file->data() + k_magic.size());
    const auto* cipher = reinterpret_cast<const unsigned char*>(file->data() + header);
    const size_t cipher_size = file->size() - header;
    SecureBytes plain(cipher_size - crypto_secretbox_xchacha20poly1305_MACBYTES);
    // The MAC check fails the same way for a wrong password and for a changed file, so both report
    // one message.
    if (crypto_secretbox_xchacha20poly1305_open_easy(plain.data(), cipher, cipher_size, nonce,
                                                     vault.key.data()) != 0) {
      return fail(fmt::format(k_cannot_open, path));
    }
    auto clients = read_plain(plain.view());
    if (!clients) return fail(fmt::format(k_cannot_open, path));
    vault.clients = std::move(*clients);
  }
  m_vaults.insert_or_assign(path, std::move(vault));
  return {};
}

Result<OpenVault*> SecretVault::find_vault(const std::string& path) {
  auto it = m_vaults.find(path);
  if (it == m_vaults.end()) return fail(fmt::format(k_not_initialised, path));
  return &it->second;
}

// loaded[client] inserts a false entry for a name not seen before. A client is loaded only through
// create_client or load_client since this path was initialized.
Result<VaultClient*> SecretVault::find_client(const std::string& path, const std::string& client) {
  OpenVault* vault = QMX_TRY(find_vault(path));
  if (!vault->loaded[client]) return fail(fmt::format(k_client_not_loaded, client));
  // A loaded client always exists in clients, so this lookup finds it and creates nothing.
  return &vault->clients[client];
}

Status SecretVault::create_client(const std::string& path, const std::string& client) {
  std::lock_guard lock(m_mutex);
  OpenVault* vault = QMX_TRY(find_vault(path));
  if (vault->clients.count(client) != 0) return fail(fmt::format(k_client_exists, client));
  // operator[] creates the empty client that the count above showed is missing.
  vault->clients[client];
  vault->loaded[client] = true;
  return {};
}

// Only marks an existing client usable; nothing is read from disk here.
Status SecretVault::load_client(const std::string& path, const std::string& client) {
  std::lock_guard lock(m_mutex);
  OpenVault* vault = QMX_TRY(find_vault(path));
  if (vault->clients.count(client) == 0) return fail(fmt::format(k_client_not_found, client));
  vault->loaded[client] = true;
  return {};
}

Result<std::optional<std::string>> SecretVault::get_store_record(const std::string& path,
                                                                 const std::string& client,
                                                                 const std::string& key) {
  std::lock_guard lock(m_mutex);
  VaultClient* found = QMX_TRY(find_client(path, client));
  auto it = found->store.find(key);
  if (it == found->store.end()) return std::optional<std::string>{};
  // The value is copied out of guarded memory into an ordinary string for the caller.
  return std::optional<std::string>(std::string(it->second.view()));
}

Status SecretVault::insert_store_record(const std::string& path, const std::string& client,
                                        const std::string& key, std::string_view value) {
  std::lock_guard lock(m_mutex);
  VaultClient* found = QMX_TRY(find_client(path, client));
  // Overwrites any earlier value for the key. Nothing reaches disk until save.
  found->store.insert_or_assign(key, SecureBytes(value));
  return {};
}

Status SecretVault::remove_store_record(const std::string& path, const std::string& client,
                                        const std::string& key) {
  std::lock_guard lock(m_mutex);
  VaultClient* found = QMX_TRY(find_client(path, client));
  found->store.erase(key);
  return {};
}

Status SecretVault::save_secret(const std::string& path, const std::string& client,
                                const std::string& vault, const std::string& record,
                                std::string_view secret) {
  std::lock_guard lock(m_mutex);
  VaultClient* found = QMX_TRY(find_client(path, client));
  // The location is joined as "{vault}/{record}", the form read_secret_key looks up.
  found->secrets.insert_or_assign(vault + "/" + record, SecureBytes(secret));
  return {};
}

Result<Json> SecretVault::execute_procedure(const std::string& path, const std::string& client,
                                            const Json& procedure) {
  std::lock_guard lock(m_mutex);
  // sodium_init is called again before key generation and signing, which need libsodium started.
  QMX_TRY(start_sodium());
  VaultClient* found = QMX_TRY(find_client(path, client));
  QMX_TRY(expect_object(procedure, "struct Procedure"));
  const std::string type = QMX_TRY(read_text(procedure, "type"));
  if (type == "generate_ed25519") {
    const Json& output = *QMX_TRY(read_field(procedure, "output"));
    QMX_TRY(expect_object(output, "struct Location"));
    const std::string vault = QMX_TRY(read_text(output, "vault"));
    const std::string record = QMX_TRY(read_text(output, "record"));
    // The public half is thrown away. The "public_key" procedure derives it again from the stored
    // secret key.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    SecureBytes secret_key(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(public_key, secret_key.data());
    // Generating at an existing location overwrites the key there.
    found->secrets.insert_or_assign(vault + "/" + record, std::move(secret_key));
    return Json(nullptr);
  }
  if (type == "public_key") {
    const Json* location = QMX_TRY(read_field(procedure, "private_key"));
    SecureBytes key = QMX_TRY(read_secret_key(*found, *location));
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_ed25519_sk_to_pk(public_key, key.data());
    return bytes_json({reinterpret_cast<const char*>(public_key), sizeof public_key});
  }
  if (type == "sign") {
    const Json* location = QMX_TRY(read_field(procedure, "private_key"));
    SecureBytes key = QMX_TRY(read_secret_key(*found, *location));
    const Json* message_field = QMX_TRY(read_field(procedure, "message"));
    const std::string message = QMX_TRY(json_bytes(*message_field));
    unsigned char signature[crypto_sign_BYTES];
    // Detached signature: only the 64 signature bytes are returned, not the message.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.data());
    return bytes_json({reinterpret_cast<const char*>(signature), sizeof signature});
  }
  return fail(fmt::format(k_unknown_procedure, type));
}

Status SecretVault::save(const std::string& path) {
  std::lock_guard lock(m_mutex);
  QMX_TRY(start_sodium());
  OpenVault* vault = QMX_TRY(find_vault(path));
  // First pass only counts bytes; the second writes them into guarded memory of exactly that size.
  PlainWriter sizing(nullptr);
  write_plain(vault->clients, sizing);
  SecureBytes plain(sizing.size());
  PlainWriter writer(plain.data());
  write_plain(vault->clients, writer);

  const size_t header = k_magic.size() + crypto_secretbox_xchacha20poly1305_NONCEBYTES;
  // File layout: magic, then nonce, then ciphertext plus MAC. Its size is 49 bytes more than the
  // plain vault.
  std::string file(header + plain.size() + crypto_secretbox_xchacha20poly1305_MACBYTES, '\0');
  std::memcpy(file.data(), k_magic.data(), k_magic.size());
  auto* nonce = reinterpret_cast<unsigned char*>(file.data() + k_magic.size());
  // A fresh random nonce on every save, so the same key never encrypts twice under one nonce.
  randombytes_buf(nonce, crypto_secretbox_xchacha20poly1305_NONCEBYTES);
  crypto_secretbox_xchacha20poly1305_easy(reinterpret_cast<unsigned char*>(file.data() + header),
                                          plain.data(), plain.size(), nonce, vault->key.data());
  const fs::path target(path);
  if (auto made = ensure_private_folder(target.parent_path()); !made) {
    return fail(fmt::format(k_cannot_write, path, made.error()));
  }
  // replace_file writes the new file, which takes the place of the old one as a whole.
  return replace_file(target, file);
}

Result<std::string> json_bytes(const Json& value) {
  // Each element goes through json_count and must fall in 0..255; 256 fails with "u8".
  if (!value.is_array()) return fail(invalid_type(value, "a sequence of bytes"));
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    const uint64_t byte = QMX_TRY(json_count(element));
    if (byte > 255) return fail(invalid_type(element, "u8"));
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

// Each byte is widened as unsigned, so 0xFF becomes 255, not -1.
Json bytes_json(std::string_view bytes) {
  Json list = Json::array();
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

}  // namespace qmx
