/*
 * Tests the ZVECDH key agreement: two instances each make a public key, swap them, and must derive
 * the same shared secret, while a console sink records what was printed so the tests can check
 * that public keys appear and secrets never do. Bad peer keys, a missing local key and an unknown
 * curve name must each raise Error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/zvrk_ecdh.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

// Captures console lines for the life of the object.
class ConsoleCapture {
public:
    ConsoleCapture() {
        set_console_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // The sink lambda captures `this`, so it is cleared here before `lines` is destroyed.
    ~ConsoleCapture() { set_console_sink({}); }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
};

// An empty string passes, since find_first_not_of returns npos; uppercase digits fail.
bool is_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(ZVECDH, TwoPartiesAgreeOnOneSecretWhichIsNeverPrinted) {
    ConsoleCapture console;
    ZVECDH host;
    ZVECDH chip;
    const std::string host_pk = host.create_public_key();
    const std::string chip_pk = chip.create_public_key();

    // 128 hex digits are 64 bytes of key; the secret's 64 digits are 32 bytes.
    ASSERT_EQ(host_pk.size(), 128U);
    EXPECT_TRUE(is_lower_hex(host_pk));
    EXPECT_EQ(host.local_public_key, host_pk);
    EXPECT_NE(host_pk, chip_pk);

    const std::string s1 = host.create_shared_key(chip_pk);
    const std::string s2 = chip.create_shared_key(host_pk);
    EXPECT_EQ(s1.size(), 64U);
    EXPECT_TRUE(is_lower_hex(s1));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(host.sharedsecret, s1);

    // The public key is shown (it is not a secret); the shared secret is not.
    EXPECT_NE(console.all().find("local public key:" + host_pk), std::string::npos);
    // The secret must not occur anywhere in the captured output, not just on one labelled line.
    EXPECT_EQ(console.all().find(s1), std::string::npos);
}

TEST(ZVECDH, EachKeyIsFresh) {
    ConsoleCapture console;
    ZVECDH a;
    const std::string first = a.create_public_key();
    const std::string second = a.create_public_key();
    // A second call replaces the key, and local_public_key follows the latest one.
    EXPECT_NE(first, second);
    EXPECT_EQ(a.local_public_key, second);
}

TEST(ZVECDH, RejectsBadPeerKeys) {
    ConsoleCapture console;
    ZVECDH host;
    ZVECDH chip;
    host.create_public_key();
    const std::string good = chip.create_public_key();

    std::string off_curve = good;
    // Swapping between '0' and '1' always changes the digit, whatever it was.
    off_curve[127] = off_curve[127] == '0' ? '1' : '0';  // Y changed: no longer on the curve
    std::string not_hex = good;
    not_hex[10] = 'g';

    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"off the curve", off_curve},
        {"not hex", not_hex},
        {"too short", good.substr(0, 126)},
        {"with the 04 prefix", "04" + good},
        {"point at infinity", std::string(128, '0')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(host.create_shared_key(c.key), Error);
        // A rejected key must not leave a secret behind.
        EXPECT_TRUE(host.sharedsecret.empty());
    }
}

TEST(ZVECDH, SharedKeyNeedsALocalKeyFirst) {
    ConsoleCapture console;
    ZVECDH chip;
    ZVECDH host;
    const std::string pk = chip.create_public_key();
    // host never called create_public_key, so it has no private key to combine with.
    EXPECT_THROW(host.create_shared_key(pk), Error);
}

TEST(ZVECDH, UnknownCurveIsRefused) { EXPECT_THROW(ZVECDH("no-such-curve"), Error); }

}  // namespace
}  // namespace zvrk
