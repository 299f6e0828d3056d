/*
 * Tests SecretVault, which derives a key from a password and a salt kept in its own file, and uses
 * it to hold clients, their store records and their secrets in one vault file that reveals nothing
 * in the clear and refuses any changed byte. The fixture gives each test a temporary folder, with
 * the salt and vault paths under a "data" subfolder that does not exist yet. save_sample runs the
 * order of calls the vault needs: initialize first, then create_client, then the writes, then
 * save. Two free tests check the JSON byte-list helpers and check_vault_path, which admits only
 * ".vault" files inside the data folder.
 */
#include "shell/vault.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// The lowest Argon2id limits keep each hashing quick; the derivation is the same.
VaultLimits quick() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

class VaultTest : public testing::Test {
 protected:
  // sodium_init answers 0 on the first call, 1 when already set up and -1 on failure, so ASSERT_GE
  // accepts every test after the first and stops only when libsodium cannot start.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // A vault with one client holding a store record and a secret, saved to `file`.
  void save_sample(SecretVault& vault) {
    ASSERT_TRUE(vault.initialize(file, "correct horse"));
    ASSERT_TRUE(vault.create_client(file, "studio"));
    ASSERT_TRUE(vault.insert_store_record(file, "studio", "api-key", "sk-PLAINTEXT-KEY-123"));
    ASSERT_TRUE(vault.save_secret(file, "studio", "keys", "signing", "SECRET-SEED-BYTES"));
    // The error text is streamed into the failure output, so a failed save shows why.
    auto saved = vault.save(file);
    ASSERT_TRUE(saved) << saved.error();
  }

  test::TempDir temp;
  // Neither "data" nor its files exist at the start, which lets the first test show who makes the
  // folder and the salt file.
  fs::path salt = temp.path() / "data" / "vault-salt.bin";
  std::string file = (temp.path() / "data" / "studio.vault").string();
};

// Before initialize the vault refuses work and does not touch the disk; initialize makes the salt
// but no vault file; a second vault on the same salt path must reuse the salt rather than replace
// it.
TEST_F(VaultTest, SaltFileIsMadeOnlyWhenAPasswordIsFirstHashed) {
  SecretVault vault(salt, quick());
  EXPECT_FALSE(fs::exists(salt));
  EXPECT_EQ(error_of(vault.create_client(file, "studio")),
            "The vault " + file + " is not initialised");
  EXPECT_FALSE(fs::exists(salt));

  ASSERT_TRUE(vault.initialize(file, "pw"));
  const std::string first = test::read_file(salt.string());
  // A salt file is exactly 32 bytes; the damaged-salt test below checks the same number.
  EXPECT_EQ(first.size(), 32u);
  // The vault may be the first to write into the data folder: it makes the folder private.
  EXPECT_EQ(fs::status(salt.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(file));  // initialising writes no vault file

  // Reading back the same salt is what lets a later vault derive the same key from the same
  // password.
  SecretVault again(salt, quick());
  ASSERT_TRUE(again.initialize(file, "pw"));
  EXPECT_EQ(test::read_file(salt.string()), first);
}

// A reopened vault knows no client until load_client; loading an absent client fails and creating
// a loaded one is refused as a duplicate.
TEST_F(VaultTest, SavedRecordsComeBackUnderTheSamePasswordOnly) {
  {
    SecretVault vault(salt, quick());
    save_sample(vault);
  }
  SecretVault reopened(salt, quick());
  ASSERT_TRUE(reopened.initialize(file, "correct horse"));
  // The client is in the file but not yet loaded into this instance, so reading from it fails.
  EXPECT_EQ(error_of(reopened.get_store_record(file, "studio", "api-key")),
            "Client studio is not loaded");
  EXPECT_EQ(error_of(reopened.load_client(file, "other")), "Client other not found");
  ASSERT_TRUE(reopened.load_client(file, "studio"));
  EXPECT_EQ(error_of(reopened.create_client(file, "studio")), "Client studio already exists");
  auto record = reopened.get_store_record(file, "studio", "api-key");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, std::optional<std::string>("sk-PLAINTEXT-KEY-123"));
  // An absent record is a success holding nullopt, not an error, so callers can tell "missing"
  // from "failed".
  EXPECT_EQ(*reopened.get_store_record(file, "studio", "missing"), std::nullopt);
  ASSERT_TRUE(reopened.remove_store_record(file, "studio", "api-key"));
  EXPECT_EQ(*reopened.get_store_record(file, "studio", "api-key"), std::nullopt);

  // The password differs only in the case of its first letter; the error joins wrong password and
  // damaged file into one message, so it does not say which happened.
  SecretVault wrong(salt, quick());
  EXPECT_EQ(error_of(wrong.initialize(file, "Correct horse")),
            "Could not open the vault " + file + ": wrong password or damaged file");
}

TEST_F(VaultTest, FileHoldsNothingInTheClearAndRefusesTampering) {
  SecretVault vault(salt, quick());
  save_sample(vault);
  const std::string bytes = test::read_file(file);
  // Neither the values, the password nor the names of the client, records or vaults may appear as
  // plain bytes.
  for (const char* plain : {"sk-PLAINTEXT-KEY-123", "SECRET-SEED-BYTES", "correct horse", "api-key",
                            "studio", "signing"}) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  }
  // Each save draws a fresh nonce: the same content never gives the same file.
  ASSERT_TRUE(vault.save(file));
  EXPECT_NE(test::read_file(file), bytes);

  const std::string message =
      "Could not open the vault " + file + ": wrong password or damaged file";
  // One flipped bit at the start, at byte 12, in the middle and at the end must each give the same
  // refusal.
  for (size_t at : {size_t{0}, size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
    std::string tampered = bytes;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    test::write_file(file, tampered);
    SecretVault reader(salt, quick());
    EXPECT_EQ(error_of(reader.initialize(file, "correct horse")), message) << "byte " << at;
  }
  // A file cut to its first 20 bytes is refused with the very same message.
  test::write_file(file, bytes.substr(0, 20));
  SecretVault reader(salt, quick());
  EXPECT_EQ(error_of(reader.initialize(file, "correct horse")), message);
}

TEST_F(VaultTest, DamagedSaltFileIsReported) {
  fs::create_directories(salt.parent_path());
  test::write_file(salt.string(), "short");
  SecretVault vault(salt, quick());
  // The message gives both the expected and the found size; "short" is 5 bytes.
  EXPECT_EQ(error_of(vault.initialize(file, "pw")),
            "The salt file " + salt.string() + " is damaged: expected 32 bytes, found 5");
}

// Procedures name secrets by vault and record; generate_ed25519 stores the new key there and
// answers null, so the private key never leaves the vault, while public_key and sign answer byte
// lists.
TEST_F(VaultTest, ProceduresKeepTheKeyInsideAndSignWithIt) {
  SecretVault vault(salt, quick());
  ASSERT_TRUE(vault.initialize(file, "pw"));
  ASSERT_TRUE(vault.create_client(file, "studio"));
  const Json location = {{"vault", "keys"}, {"record", "release"}};
  auto made = vault.execute_procedure(file, "studio",
                                      Json{{"type", "generate_ed25519"}, {"output", location}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->is_null());

  auto public_key = vault.execute_procedure(
      file, "studio", Json{{"type", "public_key"}, {"private_key", location}});
  ASSERT_TRUE(public_key) << public_key.error();
  const std::string pk = *json_bytes(*public_key);
  ASSERT_EQ(pk.size(), 32u);

  const Json message = bytes_json("release 0.4.0");
  auto signature = vault.execute_procedure(
      file, "studio", Json{{"type", "sign"}, {"private_key", location}, {"message", message}});
  ASSERT_TRUE(signature) << signature.error();
  const std::string sig = *json_bytes(*signature);
  ASSERT_EQ(sig.size(), 64u);
  // The message is 13 bytes long; libsodium answers 0 when the signature matches the public key.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>("release 0.4.0"), 13,
                                        reinterpret_cast<const unsigned char*>(pk.data())),
            0);

  EXPECT_EQ(
      error_of(vault.execute_procedure(
          file, "studio",
          Json{{"type", "public_key"}, {"private_key", {{"vault", "keys"}, {"record", "none"}}}})),
      "No secret at keys/none");
  // A 3-byte secret is stored without complaint but refused once a procedure uses it as a key.
  ASSERT_TRUE(vault.save_secret(file, "studio", "keys", "short", "abc"));
  EXPECT_EQ(error_of(vault.execute_procedure(
                file, "studio",
                Json{{"type", "sign"},
                     {"private_key", {{"vault", "keys"}, {"record", "short"}}},
                     {"message", message}})),
            "The secret at keys/short is not an Ed25519 key");
  // The unknown type is named in backticks in the message.
  EXPECT_EQ(error_of(vault.execute_procedure(file, "studio", Json{{"type", "export"}})),
            "Unknown procedure `export`");
}

TEST(VaultBytes, JsonByteListsAreChecked) {
  // A JSON array of integers 0 to 255 becomes a string of those bytes; 256 or a string is refused.
  EXPECT_EQ(*json_bytes(Json::parse("[0,127,255]")), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(error_of(json_bytes(Json::parse("[256]"))), "invalid type: integer `256`, expected u8");
  EXPECT_EQ(error_of(json_bytes(Json::parse("\"ab\""))),
            "invalid type: string \"ab\", expected a sequence of bytes");
  // bytes_json goes the other way, writing each byte as an unsigned number.
  EXPECT_EQ(to_compact_json(bytes_json(std::string("\x00\xff", 2))), "[0,255]");
}

// The page names the vault's file: only a vault file of the data folder, never another data file.
TEST(VaultPath, OnlyVaultFilesOfTheDataFolder) {
  test::TempDir temp;
  const std::string data = (temp.path() / "com.quillmarch.studio").string();
  std::filesystem::create_directories(data);
  test::write_file(data + "/approval-baselines.json", "[]");
  // The link has a ".vault" name but leads to a JSON data file, so the check must look at where
  // the link ends.
  std::filesystem::create_symlink(data + "/approval-baselines.json", data + "/baselines.vault");
  const std::string outside = "The vault file {} must lie inside the application's data folder";
  const std::string name = "The vault file {} must have a name ending in \".vault\"";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Nested folders are accepted; a bare ".vault" name, a file outside the data folder and the data
  // folder itself are not.
  const Case cases[] = {
      {data + "/studio.vault", ""},
      {data + "/vaults/team.vault", ""},
      {data + "/approval-baselines.json", name},
      {data + "/vault-salt.bin", name},
      {data + "/.vault", name},
      // The name says vault, the file it leads to is the approval store.
      {data + "/baselines.vault", name},
      {temp.path().string() + "/studio.vault", outside},
      {data, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = check_vault_path(data, c.path);
    if (c.error.empty()) {
      EXPECT_EQ(*checked, c.path);
    } else {
      // Each template marks the path's place with {}; the expected text splits the template there
      // and puts the path between the two halves.
      const auto at = c.error.find("{}");
      EXPECT_EQ(error_of(checked), c.error.substr(0, at) + c.path + c.error.substr(at + 2));
    }
  }
}

}  // namespace
}  // namespace qmx
