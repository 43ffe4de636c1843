#include <openssl/evp.h>

#include <functional>

#include "module_client.h"

namespace tavrin::test {
namespace {

// Re-seals a changed envelope, so that only the change itself can be refused.
void Reseal(Bytes& b) {
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size() - 32, b.data() + b.size() - 32, &n, EVP_sha256(), nullptr);
}

Bytes WithPayload(const std::string& json) {
    Bytes b = EncodeToken(Token{});
    b.resize(16);
    uint32_t n = static_cast<uint32_t>(json.size());
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (8 * i));
    b.insert(b.end(), json.begin(), json.end());
    b.resize(b.size() + 32);
    Reseal(b);
    return b;
}

TEST(TokenFile, RoundTripKeepsEverything) {
    Token t = MakeToken({.signPin = "5555"});
    t.firmwareMajor = 10;
    t.firmwareMinor = 2;
    Object o;
    o.uid = t.nextUid++;
    o.attributes[CKA_LABEL] = {'x', 0, 0xFF};
    o.attributes[CKA_ID] = {};
    t.objects.push_back(o);
    Token back;
    std::string error;
    ASSERT_TRUE(DecodeToken(EncodeToken(t), back, error)) << error;
    EXPECT_EQ(EncodeToken(back), EncodeToken(t));
    EXPECT_EQ(back.objects.at(0).attributes, o.attributes);
    EXPECT_TRUE(PinMatches(back.sign->current, (const uint8_t*)"5555", 4));
}

TEST(TokenFile, DamagedFilesAreRefusedWhole) {
    const Bytes good = EncodeToken(MakeToken({}));
    struct Damage {
        const char* what;
        std::function<Bytes()> make;
    } cases[] = {
        {"empty", [] { return Bytes{}; }},
        {"cut short", [&] { return Bytes(good.begin(), good.end() - 1); }},
        {"trailing byte",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }},
        {"payload byte flipped",
         [&] {
             Bytes b = good;
             b[40] ^= 1;
             return b;
         }},
        {"checksum byte flipped",
         [&] {
             Bytes b = good;
             b.back() ^= 0x80;
             return b;
         }},
        {"other magic",
         [&] {
             Bytes b = good;
             b[0] = 'X';
             Reseal(b);
             return b;
         }},
        {"newer version",
         [&] {
             Bytes b = good;
             b[8] = 2;
             Reseal(b);
             return b;
         }},
        {"length beyond the file",
         [&] {
             Bytes b = good;
             b[14] = 1;
             Reseal(b);
             return b;
         }},
        {"not JSON", [] { return WithPayload("{label"); }},
        {"field missing", [] { return WithPayload(R"({"label":"x"})"); }},
        {"PIN hash that would take hours",
         [&] {
             std::string json(good.begin() + 16, good.end() - 32);
             auto at = json.find("\"iterations\":10000");
             EXPECT_NE(at, std::string::npos);
             json.replace(at, 18, "\"iterations\":2000000000");
             return WithPayload(json);
         }},
        {"object numbered past nextUid",
         [] {
             return WithPayload(R"({"label":"","serial":"","model":"","firmware":[1,0],)"
                                R"("loginRequired":true,"pinpad":false,"bio":false,"nextUid":1,)"
                                R"("objects":[{"uid":5,"attributes":[]}]})");
         }},
    };
    for (const auto& c : cases) {
        Token t;
        t.label = "untouched";
        std::string error;
        EXPECT_FALSE(DecodeToken(c.make(), t, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(t.label, "untouched") << c.what << ": half-read";
    }
}

}  // namespace
}  // namespace tavrin::test
