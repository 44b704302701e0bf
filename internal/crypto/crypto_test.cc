/*
 * Checks hex, base64, SHA-256 and Ed25519 against fixed vectors, exact error texts and round
 * trips. Keys, messages and signatures written as hex go in through HexDecode, and many results
 * are compared as HexLower text, so a fault in the hex code can surface as Ed25519 or SHA-256
 * failures. The Ed25519 tests share one vector table, pick entries by index and alter decoded
 * copies, leaving the table itself constant. The base64 and hex tables hold either the expected
 * output or the full error text, so rewording an error in the library means editing them too.
 */
#include "internal/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace crypto {
namespace {

// Bad hex records a non-fatal failure and yields empty bytes, because EXPECT_TRUE, unlike
// ASSERT_TRUE, can be used in a function that returns a value. The calling test therefore runs on
// with an empty buffer.
Bytes mustHex(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex << ": " << r.error().message();
  return r.ok() ? *r : Bytes{};
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  // All four fields are hex text; the seed is the 32-byte private key from which the public key is
  // derived.
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
// Order matters, since tests below index this table: entry 0 has an empty message, and entry 2 has
// a two-byte one whose first byte can be flipped.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    Bytes seed = mustHex(v.seed), pub = mustHex(v.public_key), msg = mustHex(v.message),
          sig = mustHex(v.signature);

    auto pair = Ed25519FromSeed(seed);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(HexLower(pair->public_key), v.public_key);
    EXPECT_EQ(HexLower(pair->seed), v.seed);

    // Pure Ed25519 signing is deterministic, so the signature can be compared byte for byte
    // instead of only being verified.
    auto signed_ = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signed_.ok()) << signed_.error().message();
    EXPECT_EQ(HexLower(*signed_), v.signature);

    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  }
}

TEST(Ed25519, TamperedInputsAreRejected) {
  const Vector& v = kVectors[2];
  Bytes pub = mustHex(v.public_key), msg = mustHex(v.message), sig = mustHex(v.signature);
  // The unaltered triple must verify first; otherwise a verifier that refused everything would
  // pass the rest of this test.
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  Bytes msg2 = msg;
  msg2[0] ^= 0x01;
  EXPECT_FALSE(Ed25519Verify(pub, msg2, sig)) << "flipped message byte";

  Bytes longer = msg;
  longer.push_back('\n');
  EXPECT_FALSE(Ed25519Verify(pub, longer, sig)) << "line end added";

  // Bytes 0 and 31 are the ends of the R half, 32 and 63 the ends of the S half. At 63 the flip
  // turns 0x0a into 0x4a, which puts S above the group order, whose top byte is 0x10.
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    Bytes sig2 = sig;
    sig2[at] ^= 0x40;
    EXPECT_FALSE(Ed25519Verify(pub, msg, sig2)) << "flipped signature byte " << at;
  }

  Bytes other_key = mustHex(kVectors[1].public_key);
  EXPECT_FALSE(Ed25519Verify(other_key, msg, sig)) << "other key";
}

// S and S + L satisfy the same equation; only the range check tells them apart.
TEST(Ed25519, SignatureWithSPlusGroupOrderIsRejected) {
  // The group order L, least significant byte first, in the same byte order as S in the signature.
  const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  const Vector& v = kVectors[0];
  Bytes pub = mustHex(v.public_key), sig = mustHex(v.signature);
  unsigned carry = 0;
  // Adds L to S in place with a byte-wise carry, leaving R in the first 32 bytes alone. The first
  // step is 0x5f + 0xed = 0x14c: 0x4c is stored and 1 carried.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // The top byte becomes 0x0b + 0x10 = 0x1b, so the sum still fits 32 bytes. A carry out would
  // mean the signature no longer holds S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(pub, {}, sig));
}

TEST(Ed25519, WrongSizesAndNonPointKey) {
  const Vector& v = kVectors[1];
  Bytes pub = mustHex(v.public_key), msg = mustHex(v.message), sig = mustHex(v.signature);

  Bytes key31(pub.begin(), pub.end() - 1);
  // The 33-byte key and the 65-byte signature begin with the valid bytes, so they would pass if
  // the verifier merely ignored the excess.
  Bytes key33 = pub;
  key33.push_back(0);
  EXPECT_FALSE(Ed25519Verify(key31, msg, sig));
  EXPECT_FALSE(Ed25519Verify(key33, msg, sig));
  EXPECT_FALSE(Ed25519Verify({}, msg, sig));

  Bytes sig63(sig.begin(), sig.end() - 1);
  Bytes sig65 = sig;
  sig65.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig63));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig65));
  EXPECT_FALSE(Ed25519Verify(pub, msg, {}));

  // y = 2 has no x on the curve: (y^2 - 1) / (d y^2 + 1) is not a square mod 2^255 - 19.
  Bytes not_a_point(32, 0);
  // This key has the right length, so it gets past the size check and is refused only when OpenSSL
  // handles it.
  not_a_point[0] = 2;
  EXPECT_FALSE(Ed25519Verify(not_a_point, msg, sig));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(a->seed, b->seed);

  // The seed alone must be enough to rebuild the pair, as Ed25519Sign is given nothing else of the
  // key.
  auto again = Ed25519FromSeed(a->seed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, a->public_key);

  Bytes msg = bytesOf("{\"format\":1}\n");
  auto sig = Ed25519Sign(a->seed, msg);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(Ed25519Verify(a->public_key, msg, *sig));
  EXPECT_FALSE(Ed25519Verify(b->public_key, msg, *sig));
}

TEST(Ed25519, BadSeedLength) {
  // Lengths 31 and 33 sit on either side of the required 32. Key derivation and signing share one
  // seed check, hence the same message.
  Bytes seed(31, 7);
  auto pair = Ed25519FromSeed(seed);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message(), "ed25519: bad seed length: 31");
  auto sig = Ed25519Sign(Bytes(33, 7), bytesOf("x"));
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().message(), "ed25519: bad seed length: 33");
}

TEST(Base64, Decode) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text when err is set
    bool err = false;
  };
  // Error offsets for truncated groups count back from the end: "QUJDQQ" stops at 6 with two
  // characters held, giving 4, while "QQ\n" stops at 3 and gives 1, because the line break is not
  // subtracted. A lone pad in "QQ=" reports the end of input, 3, but "QQ=A" reports the pad
  // itself, 2.
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QR==", "A"},  // leftover bits need not be zero
      {"QUJ=", "AB"},
      {"QU\nJD\r\n", "ABC"},
      {"Q\r\nQ\n=\r\n=", "A"},
      {"QQ==\n", "A"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ=", "illegal base64 data at input byte 3", true},
      {"QQ", "illegal base64 data at input byte 0", true},
      {"Q", "illegal base64 data at input byte 0", true},
      {"QUJDQQ", "illegal base64 data at input byte 4", true},
      {"QQ\n", "illegal base64 data at input byte 1", true},
      {"QQ==QQ==", "illegal base64 data at input byte 4", true},
      {"QQ==\nQ", "illegal base64 data at input byte 5", true},
      {"Q Q==", "illegal base64 data at input byte 1", true},
      {" QQ==", "illegal base64 data at input byte 0", true},
      {"QQ== ", "illegal base64 data at input byte 4", true},
      {"QQ=A", "illegal base64 data at input byte 2", true},
      {"=QQQ", "illegal base64 data at input byte 0", true},
      {"Q===", "illegal base64 data at input byte 1", true},
      {"QUJDQ===", "illegal base64 data at input byte 5", true},
      {"QUJD-_==", "illegal base64 data at input byte 4", true},
      {"QUI=\xc3\xa9", "illegal base64 data at input byte 4", true},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << base::Quote(c.in);
      EXPECT_EQ(r.error().message(), c.want) << base::Quote(c.in);
    } else {
      ASSERT_TRUE(r.ok()) << base::Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << base::Quote(c.in);
    }
  }
}

TEST(Base64, EncodeAndDecodeRoundTripWithCrlfLines) {
  Bytes data;
  // Multiplying by 7, which is odd, makes the values run through all 256 bytes before repeating,
  // so 300 entries include every byte value.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(i * 7 + 3));
  // The sizes cover the three remainders modulo 3: none, one byte (two pads) and two bytes (one
  // pad). Of these, 64 and 300 encode to 88 and 400 characters, enough to wrap onto several lines.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{64}, size_t{300}}) {
    Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);

    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    for (const std::string& in : {text, wrapped}) {
      auto back = Base64Decode(in);
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().message();
      EXPECT_EQ(*back, part) << n;
    }
  }
  EXPECT_EQ(Base64Encode(bytesOf("A")), "QQ==");
  EXPECT_EQ(Base64Encode(bytesOf("AB")), "QUI=");
  EXPECT_EQ(Base64Encode(bytesOf("\xfb\xff\xbf")), "+/+/");
}

TEST(Hex, DecodeAndEncode) {
  struct Case {
    std::string in;
    std::string want;  // lower-case hex of the result, or the error text
    bool err = false;
  };
  // Success rows are re-encoded with HexLower, so upper-case input comes back in lower case. An
  // offending byte is shown as a code point, not as part of a UTF-8 sequence: 0xc3 prints as
  // U+00C3, whose own UTF-8 form is c3 83.
  const Case cases[] = {
      {"", ""},
      {"00ff", "00ff"},
      {"DEADbeef", "deadbeef"},
      {"0123456789abcdefABCDEF", "0123456789abcdefabcdef"},
      {"abc", "encoding/hex: odd length hex string", true},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'", true},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'", true},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'", true},  // the byte before the length
      {"0x12", "encoding/hex: invalid byte: U+0078 'x'", true},
      {"a b ", "encoding/hex: invalid byte: U+0020 ' '", true},
      {"ab\n", "encoding/hex: invalid byte: U+000A", true},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'", true},
      {"\xad\x30", "encoding/hex: invalid byte: U+00AD", true},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << base::Quote(c.in);
      EXPECT_EQ(r.error().message(), c.want) << base::Quote(c.in);
    } else {
      ASSERT_TRUE(r.ok()) << base::Quote(c.in) << ": " << r.error().message();
      EXPECT_EQ(HexLower(*r), c.want) << base::Quote(c.in);
    }
  }
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(HexLower(Sha256Of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256Of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31 + i / 7));
  Digest whole = Sha256Of(data);
  Sha256 h;
  size_t at = 0;
  // The pieces exercise the 64-byte block boundary: 1 + 63 fills a block exactly, 64 is a whole
  // block, 65 leaves one byte over, and 4096 then starts off the boundary. The zero-length piece
  // must change nothing.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
    h.Update(data.data() + at, piece);
    at += piece;
  }
  // The pieces above total 4289 bytes; the remaining 95711 go in at once, so the stream covers the
  // same data as the one-shot digest.
  h.Update(data.data() + at, data.size() - at);
  EXPECT_EQ(h.Finish(), whole);
}

}  // namespace
}  // namespace crypto
