/*
 * Updater is tested against a loopback HTTP server. check fetches a manifest from the filled
 * endpoint, and download_and_install fetches the file, verifies its minisign signature against the
 * configured public key and replaces the program at install_path. TestKey makes a fresh Ed25519
 * pair with libsodium and writes public keys and signatures in minisign's text format. It can sign
 * the data itself or its hash, under any trusted comment, so the cases can build valid, mismatched
 * and altered signatures. UpdateServer serves whatever manifest and payload a test sets, and
 * counts requests and Authorization headers. Calls go in order: check, then download or
 * download_and_install; install without a download fails.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/json.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// sodium_base64_ENCODED_LEN counts the terminating NUL, so the last byte is dropped after
// encoding; the padded original alphabet is used.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made for the test, and signatures in minisign's file format.
struct TestKey {
  // The key id follows the algorithm tag both in the public key file and in each signature; a
  // mismatch gives the "another key" error.
  std::string key_id = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() { crypto_sign_keypair(pk, sk); }
  // Lets a test make a key with a different id, as the other-key case needs.
  explicit TestKey(std::string id) : key_id(std::move(id)) { crypto_sign_keypair(pk, sk); }

  // Line one is a comment line. Line two is base64 of "Ed", the 8-byte id and the raw public key.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" +
           base64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
  }

  // With "ED" the signature covers a 64-byte BLAKE2b hash of the data (crypto_generichash at
  // BYTES_MAX, no key); any other tag signs the data itself. The second, global signature covers
  // the first signature's bytes followed by the trusted comment, which ties the comment to the
  // file.
  std::string sign(
      std::string_view data, std::string_view algorithm = "ED",
      const std::string& trusted = "timestamp:1765000000\tfile:update.bin\tversion:0.4.0") const {
    std::string message(data);
    if (algorithm == "ED") {
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
    const std::string global_message = sig_bytes + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    // Four lines: comment, base64 of tag, id and signature, the trusted comment, then base64 of
    // the global signature.
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(algorithm) + key_id + sig_bytes) + "\ntrusted comment: " + trusted +
           "\n" + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
};

// A loopback update server: the manifest at /{target}/{arch}/{version}, the file at /update.bin.
class UpdateServer {
 public:
  UpdateServer() {
    // Any three-segment path returns the manifest. An empty manifest gives 204, which check reads
    // as no update.
    m_server.Get(R"(/([^/]+)/([^/]+)/([^/]+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   ++requests;
                   if (request.has_header("Authorization")) ++authorized;
                   last_path = request.path;
                   if (manifest.empty()) {
                     response.status = 204;
                   } else {
                     response.set_content(manifest, "application/json");
                   }
                 });
    m_server.Get("/update.bin",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   ++requests;
                   if (request.has_header("Authorization")) ++authorized;
                   response.set_content(payload, "application/octet-stream");
                 });
    // Binds a free loopback port, listens on its own thread, and waits up to 30 seconds for
    // is_running before any request is made.
    port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // A server that cannot listen never runs: give up with a message rather than wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_server.is_running()) ADD_FAILURE() << "the update server did not start";
  }
  // stop ends listen_after_bind, so the join can finish.
  ~UpdateServer() {
    m_server.stop();
    m_thread.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  std::string manifest;
  std::string payload;
  std::string last_path;
  // Atomic because the server thread increments them while the test thread reads them.
  std::atomic<int> requests{0};
  std::atomic<int> authorized{0};  // requests that carried an Authorization header
  int port = 0;

 private:
  httplib::Server m_server;
  std::thread m_thread;
};

class UpdaterTest : public testing::Test {
 protected:
  // The program starts at owner-only 0700, so the 0755 seen after install comes from the install
  // itself.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    test::write_file(program.string(), "old program");
    fs::permissions(program, fs::perms::owner_all);
  }

  // The endpoint is a template with double-braced placeholders. Plain http is used here on
  // loopback only; the other-host test shows such addresses refused elsewhere.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server.url("/{{target}}/{{arch}}/{{current_version}}")};
    s.public_key = key.public_key_file();
    s.current_version = "0.3.0";
    s.arch = "x86_64";
    s.install_path = program;
    return s;
  }

  // The default version 0.4.0 matches the version in sign's default trusted comment, which the
  // version check requires.
  void offer(const std::string& payload, const std::string& signature,
             const std::string& version = "0.4.0") {
    server.payload = payload;
    server.manifest = Json{
        {"version", version},
        {"notes", "Faster batches"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"url", server.url("/update.bin")},
        {"signature",
         signature}}.dump();
  }

  TestKey key;
  UpdateServer server;
  test::TempDir temp;
  fs::path program = temp.path() / "quillmarch-studio";
};

TEST_F(UpdaterTest, ChecksTheFilledEndpointAndInstallsAVerifiedUpdate) {
  offer("new program", key.sign("new program"));
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  // {{target}} became "linux", followed by the arch and the current version.
  EXPECT_EQ(server.last_path, "/linux/x86_64/0.3.0");
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->notes, "Faster batches");

  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(program.string()), "new program");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, fs::perms(0755));
  // The update server is not the OpenAI API: no credentials of any kind go there.
  EXPECT_EQ(server.requests, 2);
  EXPECT_EQ(server.authorized, 0);
  // A successful download_and_install consumes the download, so a second install has nothing.
  EXPECT_EQ(error_of(updater.install()), "No downloaded update to install");
  // Nothing is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// Both tags are tried, with the signature and the public key each supplied as base64 of the whole
// text.
TEST_F(UpdaterTest, AcceptsBothSignatureFormsAndBase64Texts) {
  for (std::string algorithm : {"Ed", "ED"}) {
    SCOPED_TRACE(algorithm);
    offer("new " + algorithm, base64(key.sign("new " + algorithm, algorithm)));
    auto s = settings();
    s.public_key = base64(key.public_key_file());
    Updater updater(s);
    ASSERT_TRUE(updater.check());
    auto installed = updater.download_and_install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(program.string()), "new " + algorithm);
  }
}

TEST_F(UpdaterTest, InstallsNothingWithoutAValidSignature) {
  TestKey other(std::string("\xfe\xdc\xba\x98\x76\x54\x32\x10", 8));
  // Same id as the configured key but different key material: it passes the id check and fails at
  // the signature itself.
  TestKey same_id;  // another key that claims the configured key's id
  const std::string good = key.sign("new program");
  std::string forged_comment = good;
  // Replaces the 15 characters "file:update.bin" on the trusted comment line. The file signature
  // stays valid, but the global signature no longer matches.
  forged_comment.replace(forged_comment.find("file:update.bin"), 15, "file:other.bin");
  struct Case {
    std::string name;
    std::string payload;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"tampered file", "new programX", good,
       "Invalid update signature: the signature does not match the file"},
      {"missing signature", "new program", "", "The update has no signature"},
      {"other key", "new program", other.sign("new program"),
       "Invalid update signature: it was made with another key"},
      {"other key with the same id", "new program", same_id.sign("new program"),
       "Invalid update signature: the signature does not match the file"},
      {"forged trusted comment", "new program", forged_comment,
       "Invalid update signature: the trusted comment's signature does not match"},
      {"not minisign", "new program", "c2lnbmF0dXJl",
       "Invalid update signature: it is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.payload, c.signature);
    Updater updater(settings());
    ASSERT_TRUE(updater.check());
    EXPECT_EQ(error_of(updater.download_and_install()), c.error);
    // After a failed verification nothing is held for install, and the program keeps its old
    // contents.
    EXPECT_EQ(error_of(updater.install()), "No downloaded update to install");
    EXPECT_EQ(test::read_file(program.string()), "old program");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// An older build keeps its valid signature; served under a manifest that claims a newer version
// it must still be refused, since the signature names the version it was made for.
TEST_F(UpdaterTest, RefusesABuildSignedForAnotherVersion) {
  struct Case {
    std::string name;
    std::string trusted;
    std::string error;
  };
  const Case cases[] = {
      {"older build as 9.9.9", "timestamp:1700000000\tfile:update.bin\tversion:0.2.0",
       "Invalid update signature: it is signed for version 0.2.0 but the manifest offers 9.9.9"},
      {"the running build as 9.9.9", "version:0.3.0 file:update.bin",
       "Invalid update signature: it is signed for version 0.3.0 but the manifest offers 9.9.9"},
      {"a longer version that starts alike", "version:9.9.9.1",
       "Invalid update signature: it is signed for version 9.9.9.1 but the manifest offers 9.9.9"},
      {"no version signed", "timestamp:1700000000\tfile:update.bin",
       "Invalid update signature: its trusted comment names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("old program, validly signed", key.sign("old program, validly signed", "ED", c.trusted),
          "9.9.9");
    Updater updater(settings());
    ASSERT_TRUE(updater.check());
    EXPECT_EQ(error_of(updater.download_and_install()), c.error);
    EXPECT_EQ(test::read_file(program.string()), "old program");
  }
  // The same flow passes once the signed version matches the manifest's.
  offer("new program", key.sign("new program", "ED", "file:update.bin\tversion:9.9.9"), "9.9.9");
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(program.string()), "new program");
}

// With an empty manifest the server answers 204, so check finds nothing and download refuses to
// run before a check has found an update.
TEST_F(UpdaterTest, NoUpdateWhenTheServerHasNoneOrNothingNewer) {
  Updater updater(settings());
  auto none = updater.check();  // 204
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(error_of(updater.download()), "No update to download: check first");

  // Equal or older versions give no update; "0.3" counts as equal to "0.3.0".
  for (const char* version : {"0.3.0", "0.2.9", "0.3"}) {
    offer("x", key.sign("x"), version);
    auto same = updater.check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->has_value()) << version;
  }
  // A suffix such as "-beta" makes the version invalid, and a manifest without url fails with the
  // missing field named.
  offer("x", key.sign("x"), "0.4.0-beta");
  EXPECT_EQ(error_of(updater.check()), "Invalid update version `0.4.0-beta`");
  server.manifest = "{\"version\":\"0.5.0\"}";
  EXPECT_EQ(error_of(updater.check()), "Invalid update manifest: missing field `url`");
}

// The key is parsed before any request, so a malformed key fails with the server untouched.
TEST_F(UpdaterTest, BuiltInPlaceholderKeyFailsBeforeAnyRequest) {
  auto s = settings();
  s.public_key = "REPLACE-WITH-THE-RELEASE-SIGNING-PUBLIC-KEY";
  Updater updater(s);
  EXPECT_EQ(error_of(updater.check()),
            "Invalid updater public key: it is not a minisign Ed25519 public key");
  EXPECT_EQ(server.requests, 0);
}

// The error names the endpoint after filling, with {{target}} already replaced.
TEST_F(UpdaterTest, RefusesPlainHttpToOtherHosts) {
  auto s = settings();
  s.endpoints = {"http://updates.example.com/{{target}}"};
  Updater updater(s);
  EXPECT_EQ(error_of(updater.check()),
            "The update endpoint http://updates.example.com/linux is not a secure (https) address");
}

TEST(UpdaterVersions, ComparesDottedNumbers) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const Case& c : {Case{"0.4.0", "0.3.0", true}, Case{"0.10.0", "0.9.9", true},
                        Case{"1.0", "0.99.99", true}, Case{"0.3.0.1", "0.3.0", true},
                        Case{"0.3.0", "0.3.0", false}, Case{"0.3", "0.3.0", false}}) {
    EXPECT_EQ(*is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " " << c.current;
  }
  EXPECT_EQ(error_of(is_newer_version("", "0.3.0")), "Invalid update version ``");
  EXPECT_EQ(error_of(is_newer_version("1..0", "0.3.0")), "Invalid update version `1..0`");
}

// Every occurrence is replaced, the repeated {{current_version}} included.
TEST(UpdaterEndpoint, FillsEveryPlaceholder) {
  UpdaterSettings s;
  s.current_version = "0.3.0";
  s.arch = "aarch64";
  EXPECT_EQ(
      fill_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", s),
      "https://u/linux/aarch64/0.3.0?v=0.3.0");
  EXPECT_FALSE(current_arch().empty());
}

}  // namespace
}  // namespace qmx
