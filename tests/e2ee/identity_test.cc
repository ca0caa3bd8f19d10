#include "e2ee/e2ee_identity.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/time.h"
#include "support/temp_dir.h"

namespace qv::e2ee {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) { return core::read_file(path).value(); }

core::SecretKey key_from_hex(std::string_view hex) {
  core::Bytes bytes = core::from_hex(hex).value();
  core::SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.mutable_bytes().begin());
  return key;
}

// A valid file for a fixed key pair, with the two key texts replaceable.
struct FileParts {
  std::string schema = "\"schema_version\": 1";
  std::string secret;
  std::string pub;
  std::string created = "\"created_at\": \"2024-01-01T00:00:00Z\"";
  std::string extra;
  std::string after;

  std::string text() const {
    std::string out = "{\n";
    auto add = [&](const std::string& member) {
      if (member.empty()) return;
      if (out.size() > 2) out += ",\n";
      out += "  " + member;
    };
    add(schema);
    add("\"secret_key\": \"" + secret + "\"");
    add("\"public_key\": \"" + pub + "\"");
    add(created);
    add(extra);
    return out + "\n}" + after;
  }
};

class IdentityFileTest : public ::testing::Test {
 protected:
  IdentityFileTest() {
    E2eeIdentity identity;
    core::fill_random(identity.secret.mutable_bytes());
    identity.public_key = x25519_public_of(identity.secret);
    parts.secret = core::base64url_encode(identity.secret.view());
    parts.pub = core::base64url_encode(identity.public_key);
    expected = identity;
  }

  fs::path path() const { return dir.path() / kE2eeIdentityFileName; }

  TempDir dir;
  FileParts parts;
  E2eeIdentity expected;
};

TEST(E2eeIdentityPath, DataDirectoryOrNone) {
  EXPECT_EQ(e2ee_identity_path(fs::path("/home/u/.quillvane")).value(), "/home/u/.quillvane/e2ee_identity.json");
  auto none = e2ee_identity_path(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, E2eeError::Kind::NoConfigDir);
  EXPECT_EQ(none.error().message(), "could not resolve a config directory");
}

TEST(X25519PublicOf, Rfc7748KeyAndUnclampedSecrets) {
  // RFC 7748, section 6.1: Alice's key pair.
  EXPECT_EQ(core::to_hex(x25519_public_of(
                key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The bits that clamping sets or clears make no difference.
  for (int i = 0; i < 200; ++i) {
    core::SecretKey raw(core::random_array<32>());
    raw.mutable_bytes()[0] |= static_cast<std::uint8_t>(i & 7);
    raw.mutable_bytes()[31] |= 0x80;
    core::SecretKey clamped = raw;
    clamped.mutable_bytes()[0] &= 248;
    clamped.mutable_bytes()[31] = (clamped.bytes()[31] & 127) | 64;
    EXPECT_EQ(x25519_public_of(raw), x25519_public_of(clamped));
  }
}

TEST_F(IdentityFileTest, MissingFileIsNoIdentityAndCreatesNothing) {
  auto loaded = load_e2ee_identity(path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto deeper = load_e2ee_identity(dir.path() / "absent" / kE2eeIdentityFileName);
  ASSERT_TRUE(deeper);
  EXPECT_FALSE(deeper->has_value());
}

TEST_F(IdentityFileTest, LoadsTheKeyPair) {
  struct Case {
    const char* name;
    std::function<void(FileParts&)> change;
  };
  const Case cases[] = {
      {"as written", [](FileParts&) {}},
      {"white space around the keys", [](FileParts& p) { p.secret = " \\t" + p.secret + "\\n "; p.pub = "\\r\\n" + p.pub + "  "; }},
      {"schema version 2", [](FileParts& p) { p.schema = "\"schema_version\": 2"; }},
      {"extra keys", [](FileParts& p) { p.extra = "\"comment\": {\"any\": [1, 2]}"; }},
      {"white space after the brace", [](FileParts& p) { p.after = "\n\t \n"; }},
  };
  for (const Case& c : cases) {
    FileParts p = parts;
    c.change(p);
    write(path(), p.text());
    auto loaded = load_e2ee_identity(path());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    ASSERT_TRUE(loaded->has_value()) << c.name;
    EXPECT_EQ((*loaded)->secret.bytes(), expected.secret.bytes()) << c.name;
    EXPECT_EQ((*loaded)->public_key, expected.public_key) << c.name;
  }
}

TEST_F(IdentityFileTest, RefusesBadFilesAndLeavesThemUntouched) {
  const std::string other_pub = core::base64url_encode(x25519_public_of(core::SecretKey(core::random_array<32>())));
  const std::string key31 = core::base64url_encode(core::random_array<31>());
  const std::string key33 = core::base64url_encode(core::random_array<33>());
  struct Case {
    const char* name;
    std::function<void(FileParts&)> change;
    E2eeError::Kind kind;
    std::string text_starts;  // the carried error text
  };
  std::vector<Case> cases = {
      {"padded secret", [](FileParts& p) { p.secret = core::base64_encode(core::random_array<32>()); },
       E2eeError::Kind::IdentityParse, "secret_key: "},
      {"padded public key", [](FileParts& p) { p.pub += "="; }, E2eeError::Kind::IdentityParse, "public_key: "},
      {"character outside the alphabet", [](FileParts& p) { p.secret[5] = '+'; }, E2eeError::Kind::IdentityParse,
       "secret_key: "},
      {"odd last bits", [](FileParts& p) { p.pub.back() = 'B'; },
       E2eeError::Kind::IdentityParse, "public_key: "},
      {"31 bytes", [&](FileParts& p) { p.secret = key31; }, E2eeError::Kind::IdentityParse,
       "secret_key: expected 32 bytes, got 31"},
      {"33 bytes", [&](FileParts& p) { p.pub = key33; }, E2eeError::Kind::IdentityParse,
       "public_key: expected 32 bytes, got 33"},
      {"mismatched pair", [&](FileParts& p) { p.pub = other_pub; }, E2eeError::Kind::IdentityInconsistent, ""},
      {"trailing text", [](FileParts& p) { p.after = "\nx"; }, E2eeError::Kind::IdentityParse, "trailing characters"},
      {"no schema_version", [](FileParts& p) { p.schema.clear(); }, E2eeError::Kind::IdentityParse,
       "missing field `schema_version`"},
      {"no created_at", [](FileParts& p) { p.created.clear(); }, E2eeError::Kind::IdentityParse,
       "missing field `created_at`"},
      {"schema_version as text", [](FileParts& p) { p.schema = "\"schema_version\": \"1\""; },
       E2eeError::Kind::IdentityParse, ""},
      {"not UTF-8", [](FileParts& p) { p.extra = "\"note\": \"\xff\""; }, E2eeError::Kind::IdentityIo,
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    FileParts p = parts;
    c.change(p);
    const std::string text = p.text();
    write(path(), text);
    auto loaded = load_e2ee_identity(path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded.error().path, path()) << c.name;
    EXPECT_TRUE(loaded.error().detail.starts_with(c.text_starts)) << c.name << ": " << loaded.error().detail;
    EXPECT_EQ(read(path()), text) << c.name;
    EXPECT_TRUE(std::none_of(fs::directory_iterator(dir.path()), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; })) << c.name;
  }
}

TEST_F(IdentityFileTest, ParseErrorTextCarriesTheReadersPosition) {
  write(path(), "{\"schema_version\": 1, \"public_key\": \"" + parts.pub + "\", \"created_at\": \"x\"}");
  auto loaded = load_e2ee_identity(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, E2eeError::Kind::IdentityParse);
  const std::string text = loaded.error().message();
  EXPECT_TRUE(text.starts_with("e2ee identity parse error at " + path().string() +
                               " (missing field `secret_key` at line 1 column "))
      << text;
  EXPECT_TRUE(text.ends_with(
      "); refusing to regenerate (delete the file to reset this daemon's E2EE identity and re-enroll devices)"))
      << text;
}

TEST_F(IdentityFileTest, OnlyAnAbsentFileIsNoIdentity) {
  // A directory where the file should be, and a link that loops: both exist
  // in some form, so they are errors, never "no identity" (which would let a
  // ceremony mint over them).
  fs::create_directory(path());
  auto directory = load_e2ee_identity(path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, E2eeError::Kind::IdentityIo);
  fs::remove(path());

  fs::create_symlink(path(), path());
  auto loop = load_e2ee_identity(path());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, E2eeError::Kind::IdentityIo) << loop.error().message();
  EXPECT_TRUE(loop.error().message().starts_with("e2ee identity io error at " + path().string() + ": "));
}

TEST_F(IdentityFileTest, MintCreatesThePrivateFolderAndAPrivateFile) {
  const fs::path data = dir.path() / "new" / ".quillvane";
  const fs::path file = data / kE2eeIdentityFileName;
  auto minted = mint_e2ee_identity(file);
  ASSERT_TRUE(minted) << minted.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::none_of(fs::directory_iterator(data), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }));

  const std::string text = read(file);
  const std::regex shape(
      "\\{\n  \"schema_version\": 1,\n  \"secret_key\": \"([A-Za-z0-9_-]{43})\",\n  \"public_key\": "
      "\"([A-Za-z0-9_-]{43})\",\n  \"created_at\": \"([^\"]+)\"\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(core::base64url_decode(m[1].str()).value(), core::Bytes(minted->secret.bytes().begin(), minted->secret.bytes().end()));
  EXPECT_EQ(m[2].str(), core::base64url_encode(minted->public_key));
  EXPECT_TRUE(core::parse_rfc3339(m[3].str())) << m[3];
  EXPECT_TRUE(m[3].str().ends_with("Z"));

  auto loaded = load_e2ee_identity(file);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->secret.bytes(), minted->secret.bytes());
  EXPECT_EQ((*loaded)->public_key, minted->public_key);
}

TEST_F(IdentityFileTest, MintReplacesAnExistingFileEvenAnUnreadableOne) {
  write(path(), "not an identity");
  auto minted = mint_e2ee_identity(path());
  ASSERT_TRUE(minted);
  auto loaded = load_e2ee_identity(path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->public_key, minted->public_key);
  auto again = mint_e2ee_identity(path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->public_key, minted->public_key);
  EXPECT_EQ((*load_e2ee_identity(path()))->public_key, again->public_key);
}

TEST_F(IdentityFileTest, WrittenSecretIsTheUnclampedValue) {
  E2eeIdentity identity;
  identity.secret = core::SecretKey(core::random_array<32>());
  identity.secret.mutable_bytes()[0] |= 7;
  identity.secret.mutable_bytes()[31] |= 0x80;
  identity.public_key = x25519_public_of(identity.secret);
  write(path(), e2ee_identity_file_text(identity, "2024-05-06T07:08:09.5Z"));
  auto loaded = load_e2ee_identity(path());
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().message());
  EXPECT_EQ((*loaded)->secret.bytes(), identity.secret.bytes());
  EXPECT_EQ((*loaded)->public_key, identity.public_key);
}

TEST_F(IdentityFileTest, MintFailsOnAFolderInTheWay) {
  write(dir.path() / "file", "x");
  auto minted = mint_e2ee_identity(dir.path() / "file" / kE2eeIdentityFileName);
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().kind, E2eeError::Kind::IdentityIo);
  EXPECT_EQ(minted.error().path, dir.path() / "file");
  fs::create_directory(path());  // a directory where the file goes: the rename fails
  auto over_dir = mint_e2ee_identity(path());
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, E2eeError::Kind::IdentityIo);
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(IdentityFileTest, ConcurrentMintsLeaveOneWholeIdentity) {
  std::vector<std::thread> threads;
  std::vector<std::optional<E2eeIdentity>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto minted = mint_e2ee_identity(path());
      if (minted) results[i] = std::move(*minted);
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = load_e2ee_identity(path());
  ASSERT_TRUE(loaded && loaded->has_value());
  int matches = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << "every mint succeeds";
    matches += r->public_key == (*loaded)->public_key;
  }
  EXPECT_EQ(matches, 1);
  EXPECT_TRUE(std::none_of(fs::directory_iterator(dir.path()), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }));
}

}  // namespace
}  // namespace qv::e2ee
