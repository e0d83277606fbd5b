/*
 * Exercises EncryptionService through its public calls: texts must survive a round trip, damaged
 * tokens must be refused with one fixed message, and unusable keys or texts must raise the fitting
 * EncryptionError subtype. Failure cases go through message_of, which turns the expected exception
 * into a string to compare. forge builds tokens without the service, so that a valid MAC can cover
 * content encrypt would not produce. The fixture near the end covers get_encryption_service, which
 * keeps one instance for the process and takes its key from the settings, so the surroundings are
 * prepared before each test body.
 */
#include "services/encryption.hpp"

#include "core/config.hpp"
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

extern char** environ;

namespace qv::services {
namespace {
namespace fs = std::filesystem;
using core::Bytes;

const std::string kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

Bytes iv_0_to_15() {
    Bytes iv(16);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
    return iv;
}

// The message of the EncryptionError subtype Err thrown by f, or "(no throw)".
template <class Err>
std::string message_of(const std::function<void()>& f) {
    // An exception that is not an Err passes through uncaught and GoogleTest fails the test with
    // it, so a wrong type cannot be mistaken for a wrong message.
    try {
        f();
    } catch (const Err& e) {
        return e.what();
    }
    return "(no throw)";
}

// A token assembled by hand under the vector key, with a valid MAC over
// whatever it carries, to reach the checks that come after the MAC.
std::string forge(std::uint8_t version, const Bytes& plaintext, bool pad = true) {
    // The decoded key is 32 bytes in two halves: bytes 0 to 15 sign and bytes 16 to 31 encrypt.
    // Hence key.data() + 16 for AES below, and a length of 16 for the HMAC.
    const Bytes key = *core::base64url_decode(kVectorKey);
    const Bytes iv = iv_0_to_15();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), key.data() + 16, iv.data(), 1, nullptr);
    // Without padding the plaintext must be a multiple of 16 bytes. In return its last block
    // reaches the decryptor as written, so a caller can choose what stands where the padding
    // should be.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // CBC padding adds 1 to 16 bytes, so one spare block is always enough: 16 bytes of text give
    // 32 of cipher, 9 bytes give 16.
    Bytes cipher(plaintext.size() + 16);
    int len = 0, tail = 0;
    EVP_CipherUpdate(ctx, cipher.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_CipherFinal_ex(ctx, cipher.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<std::size_t>(len + tail));

    // The header is the version byte followed by the time as eight big-endian bytes, here one
    // second after the start of 1970.
    Bytes token{version, 0, 0, 0, 0, 0, 0, 0, 1};
    token.insert(token.end(), iv.begin(), iv.end());
    token.insert(token.end(), cipher.begin(), cipher.end());
    Bytes mac(32);
    std::size_t mac_len = 0;
    // The MAC covers version, time, IV and cipher, so it has to be computed before its own 32
    // bytes are appended to token.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), 16, token.data(), token.size(), mac.data(),
              mac.size(), &mac_len);
    token.insert(token.end(), mac.begin(), mac.end());
    return core::base64url_encode(token);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(EncryptionService, ReproducesThePublishedVector) {
    EncryptionService svc(kVectorKey);
    EXPECT_EQ(svc.decrypt(kVectorToken), "hello");
    // Fixing the time and the IV makes the output repeatable, which is what allows an exact
    // comparison. encrypt gives a different token on each call and can only be checked by
    // decrypting.
    EXPECT_EQ(svc.encrypt_at("hello", 499162800, iv_0_to_15()), kVectorToken);
}

TEST(EncryptionService, RoundTripsAnyText) {
    EncryptionService svc(EncryptionService::generate_key());
    // The lengths and bytes matter: an empty text still fills a whole padding block, the
    // sixteen-character text gains a second block, and the text with a NUL needs its length of 10
    // given, since construction from a C string would stop after "nul".
    const std::string texts[] = {"",
                                 "hello",
                                 "exactly sixteen!",
                                 "Grüße – 日本語 🙂 ñ",
                                 std::string("nul\0inside", 10),
                                 std::string(5000, 'x')};
    for (const auto& t : texts) {
        const std::string token = svc.encrypt(t);
        for (char c : token)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=');
        EXPECT_EQ(svc.decrypt(token), t);
    }
}

TEST(EncryptionService, SameTextGivesDifferentTokens) {
    EncryptionService svc(kVectorKey);
    const auto a = svc.encrypt("secret"), b = svc.encrypt("secret");
    EXPECT_NE(a, b);
    EXPECT_EQ(svc.decrypt(a), "secret");
    EXPECT_EQ(svc.decrypt(b), "secret");
}

TEST(EncryptionService, OldTokensNeverExpire) {
    EncryptionService svc(kVectorKey);
    // Decryption applies no age limit to the time in the token. This one lies in 2012, and the
    // forged one below is dated one second into 1970.
    EXPECT_EQ(svc.decrypt(svc.encrypt_at("from 2012", 1'330'000'000, core::random_bytes(16))), "from 2012");
    EXPECT_EQ(svc.decrypt(forge(0x80, bytes_of("from 1970"))), "from 1970");
}

TEST(EncryptionService, RejectsTokensThatFailTheCheck) {
    EncryptionService svc(kVectorKey);
    // These 22 bytes pad to 32, so the token is 1 + 8 + 16 + 32 + 32 = 89 bytes, or 120 characters
    // with a single '=' at the end. The "padding dropped" case relies on that '='; a token length
    // divisible by three would have none.
    const std::string good = svc.encrypt("a secret worth keeping");
    // The forged entries carry a correct MAC and so get past it: 0x81 must fail on the version,
    // and sixteen zero bytes on the padding, whose last byte has to lie between 1 and 16.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"other key", EncryptionService(EncryptionService::generate_key()).encrypt("a secret worth keeping")},
        {"empty", ""},
        {"not base64", "this is not a token!"},
        {"too short", core::base64url_encode(Bytes{0x80, 1, 2, 3})},
        {"truncated", good.substr(0, good.size() - 4)},
        {"trailing newline", good + "\n"},
        {"padding dropped", good.substr(0, good.find('='))},
        {"appended block",
         [&] {
             // The sixteen extra bytes shift the end of the token, so its last 32 bytes are no
             // longer the MAC that was computed.
             Bytes raw = *core::base64url_decode(good);
             raw.insert(raw.end(), 16, 0);
             return core::base64url_encode(raw);
         }()},
        {"wrong version", forge(0x81, bytes_of("x"))},
        {"bad padding", forge(0x80, Bytes(16, 0x00), false)},
    };
    // Any single character changed.
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string t = good;
        // The character before '=' holds only four bits of data. If it is 'A', changing it to 'B'
        // touches just the two unused bits and a lenient decoder would return the same bytes, yet
        // the token must still be refused.
        t[i] = t[i] == 'A' ? 'B' : 'A';
        cases.emplace_back("changed at " + std::to_string(i), t);
    }
    // One message serves all these causes, so the caller learns nothing about which step refused
    // the token.
    for (const auto& c : cases)
        EXPECT_EQ(message_of<DecryptionError>([&] { svc.decrypt(c.second); }), "Invalid or corrupted encrypted data")
            << c.first;
}

TEST(EncryptionService, AuthenticContentThatIsNoUtf8) {
    EncryptionService svc(kVectorKey);
    // MAC and padding are both correct here; only the byte 0xff, which cannot occur in UTF-8, is
    // wrong. That gets a message of its own.
    EXPECT_EQ(message_of<DecryptionError>([&] {
                  svc.decrypt(forge(0x80, Bytes{'a', 0xff, 'b'}));
              }),
              "Decryption failed: decrypted data is not valid UTF-8");
}

TEST(EncryptionService, RefusesToEncryptWhatItCouldNotDecrypt) {
    EncryptionService svc(kVectorKey);
    // In order: a byte that is never valid, a two-byte sequence cut short, an encoded surrogate
    // (U+D800) and an overlong '/'. Comparing rfind(prefix, 0) with 0 tests that the message
    // starts with the prefix.
    for (std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"})
        EXPECT_EQ(message_of<EncryptionError>([&] { svc.encrypt(bad); }).rfind("Encryption failed: ", 0), 0u);
    EXPECT_EQ(message_of<EncryptionError>([&] { svc.encrypt_at("x", 1, Bytes(8)); }),
              "Encryption failed: IV must be 16 bytes");
}

TEST(EncryptionService, JsonRoundTripAndErrors) {
    EncryptionService svc(kVectorKey);
    const nlohmann::json creds = {{"token", "ya29.x"},
                                  {"refresh_token", nullptr},
                                  {"scopes", {"a", "b", {{"nested", {1, 2.5, true}}}}},
                                  {"expiry", {{"at", "2030-01-01T00:00:00Z"}, {"n", -3}}}};
    EXPECT_EQ(svc.decrypt_json(svc.encrypt_json(creds)), creds);
    EXPECT_EQ(svc.decrypt_json(svc.encrypt_json(nlohmann::json::array({1, "é"}))), nlohmann::json::array({1, "é"}));

    // The token is authentic and decrypts to abc, so the failure comes from the JSON parser alone.
    const std::string abc = svc.encrypt("abc");
    EXPECT_EQ(message_of<DecryptionError>([&] {
                  svc.decrypt_json(abc);
              }).rfind("Failed to parse decrypted data as JSON: ", 0),
              0u);
    // Errors of decrypt pass through unchanged.
    EXPECT_EQ(message_of<DecryptionError>([&] { svc.decrypt_json("garbage"); }), "Invalid or corrupted encrypted data");
    EXPECT_EQ(message_of<EncryptionError>([&] {
                  svc.encrypt_json(nlohmann::json{{"k", "\xff"}});
              }).rfind("Failed to serialize data to JSON: ", 0),
              0u);
}

TEST(EncryptionService, KeyChecks) {
    EXPECT_EQ(message_of<EncryptionKeyError>([] { EncryptionService s(""); }), "Encryption key is required");
    // Random keys of 31 and 33 bytes also encode to 44 characters, just like a proper 32-byte key.
    // Looking at the string length is therefore not enough: the decoded length has to be checked.
    const std::string bad_keys[] = {
        "short",
        core::base64url_encode(core::random_bytes(31)),
        core::base64url_encode(core::random_bytes(33)),
        core::base64_encode(Bytes(32, 0xfb)),  // standard alphabet: '+' and '/'
        kVectorKey + " ",
        "not a key at all, but it is forty-four long",
    };
    for (const auto& k : bad_keys)
        EXPECT_EQ(message_of<EncryptionKeyError>([&] { EncryptionService s(k); }).rfind("Invalid encryption key: ", 0),
                  0u)
            << k;

    const std::string k1 = EncryptionService::generate_key(), k2 = EncryptionService::generate_key();
    EXPECT_EQ(k1.size(), 44u);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(EncryptionService(k1).decrypt(EncryptionService(k1).encrypt("x")), "x");
    // Callers may catch EncryptionError for key and decryption failures alike.
    static_assert(std::is_base_of_v<EncryptionError, EncryptionKeyError> &&
                  std::is_base_of_v<EncryptionError, DecryptionError> &&
                  std::is_base_of_v<std::runtime_error, EncryptionError>);
}

TEST(EncryptionService, OneInstanceServesManyThreads) {
    const EncryptionService svc(kVectorKey);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock. They are read after
    // the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                if (svc.decrypt(svc.encrypt(text)) != text) ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The process-wide service reads the configuration: each test runs with an
// empty HOME and working directory and no ENCRYPTION_KEY in the environment.
class EncryptionServiceSingleton : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-encryption-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer it is given, so tmpl must be
        // writable and holds the real directory name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::current_path(root_);
        ::setenv("HOME", root_.c_str(), 1);
        std::vector<std::string> names;
        // Names are collected first and removed in a second loop, because unsetenv alters the
        // array being walked. The comparison ignores case, so a variable such as Encryption_Key is
        // removed too.
        for (char** e = environ; *e; ++e) {
            std::string name(*e, std::strchr(*e, '=') - *e);
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper == "ENCRYPTION_KEY") names.push_back(name);
        }
        for (const auto& n : names) ::unsetenv(n.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        // The working directory is moved out of root_ before root_ is deleted. The error_code
        // overloads keep a failed cleanup from throwing.
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(root_, ec);
    }
    void configure_key(const std::string& key) {
        // Starting from the current settings leaves the other fields as they were when the whole
        // object is replaced.
        core::QuorvellaConfig c = core::get_settings();
        c.encryption_key = key;
        core::replace_settings(c);
    }
    fs::path root_;
};

TEST_F(EncryptionServiceSingleton, MissingKeyFailsUntilConfigured) {
    // The second attempt shows that a failure is not remembered as a result. The same holds after
    // the unusable key: the next call reads the settings again and succeeds.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(message_of<EncryptionKeyError>([] { get_encryption_service(); }),
                  "Encryption key not configured. Set ENCRYPTION_KEY in .env");
    configure_key("unusable");
    EXPECT_EQ(message_of<EncryptionKeyError>([] { get_encryption_service(); }).rfind("Invalid encryption key: ", 0),
              0u);
    configure_key(kVectorKey);
    EncryptionService& svc = get_encryption_service();
    EXPECT_EQ(svc.decrypt(kVectorToken), "hello");
    EXPECT_EQ(&get_encryption_service(), &svc);
}

TEST_F(EncryptionServiceSingleton, KeyFromTheEnvironmentAtStart) {
    ::setenv("ENCRYPTION_KEY", kVectorKey.c_str(), 1);
    // Four threads race for the first call, each storing the address it got in its own slot. A set
    // of size one means that they all received the same instance.
    std::vector<EncryptionService*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &get_encryption_service(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<EncryptionService*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0]->decrypt(kVectorToken), "hello");
}

}  // namespace
}  // namespace qv::services
