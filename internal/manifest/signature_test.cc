// Verify and ParsePublicKey: the signature over the exact bytes, and the key text.
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/test_helpers.h"
#include "internal/testing/testing.h"

namespace manifest {
namespace {

using namespace mtest;

// Turns a hex literal of a test vector into bytes. A literal that does not decode is reported as a
// failure and gives an empty vector, so the failed result is never dereferenced and the calling
// test runs on.
std::vector<uint8_t> hex(std::string_view s) {
  auto r = crypto::HexDecode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// ---- Verify -------------------------------------------------------------------------------------

constexpr char kInvalid[] = "manifest signature is invalid";

// Verify takes the signature as base64 text, not raw bytes, so raw signatures go through this
// first.
std::string base64(std::span<const uint8_t> b) { return crypto::Base64Encode(b); }

// Each vector must verify as given and fail once the document grows by one byte. The last check
// pairs the first vector's signature and empty message with the second vector's key, so that only
// the key is wrong.
TEST(Verify, Rfc8032Vectors) {
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = hex(c.key);
    std::vector<uint8_t> msg = hex(c.message);
    std::string sig = base64(hex(c.signature));
    // The document is taken as raw bytes: the first message is empty, and the third, af 82, is not
    // valid UTF-8.
    std::string document(msg.begin(), msg.end());
    EXPECT_TRUE(Verify(key, document, sig).ok()) << c.key;
    EXPECT_EQ(Verify(key, document + "x", sig).message(), kInvalid) << c.key;
  }
  // Each signature belongs to its own key.
  EXPECT_EQ(Verify(hex(cases[1].key), "", base64(hex(cases[0].signature))).message(), kInvalid);
}

// One signature is checked against a document altered in content, then in length, and then against
// another key. Each must fail at the signature check itself, since the key keeps its 32 bytes and
// the signature still decodes.
TEST(Verify, ExactBytesOfTheManifest) {
  const std::string document = doc();
  const std::string sig = ztest::SignWithTestKey(document);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  EXPECT_TRUE(Verify(key, document, sig).ok());

  std::string changed = document;
  // Flipping one bit in the middle keeps the length, so only the content differs.
  changed[document.size() / 2] ^= 0x01;
  EXPECT_EQ(Verify(key, changed, sig).message(), kInvalid);
  // White space around the signature text is trimmed, but the document is not: one added line feed
  // must break the signature.
  EXPECT_EQ(Verify(key, document + "\n", sig).message(), kInvalid);
  EXPECT_EQ(Verify(key, document.substr(0, document.size() - 1), sig).message(), kInvalid);

  std::array<uint8_t, 32> other = key;
  other[0] ^= 0x01;
  EXPECT_EQ(Verify(other, document, sig).message(), kInvalid);
}

// S + L, with L the order of the group, satisfies the verification equation but is not the
// canonical encoding and must be refused.
TEST(Verify, SNotBelowTheOrder) {
  const std::string document = "signed";
  // The signature is decoded because the change is made on its raw bytes: 32 bytes of R, then 32
  // bytes of S.
  auto sig = crypto::Base64Decode(ztest::SignWithTestKey(document));
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  // Least significant byte first, the order in which S is stored and in which the loop below adds.
  constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::vector<uint8_t> bumped = *sig;
  unsigned carry = 0;
  // Adds L to S in place, byte by byte. A sum of 0x10d stores 0x0d and carries 1 into the next
  // byte; the largest possible sum, 255 + 255 + 1 = 511, still carries only 1.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = bumped[32 + i] + kOrder[i] + carry;
    bumped[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits in 32 bytes
  EXPECT_EQ(Verify(ztest::TestPublicKey(), document, base64(bumped)).message(), kInvalid);
}

// Verify looks at the key's size before it decodes the signature, so a wrong size gives the same
// message whether the signature is good, undecodable or empty.
TEST(Verify, KeySizeIsCheckedFirst) {
  const std::string document = doc();
  const std::string good = ztest::SignWithTestKey(document);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  std::vector<uint8_t> k31(key.begin(), key.end() - 1);
  std::vector<uint8_t> k33(key.begin(), key.end());
  // The first 32 bytes are the right key, so this case would verify if a longer key were cut to
  // size.
  k33.push_back(0);
  for (const std::vector<uint8_t>& k : {k31, k33, std::vector<uint8_t>{}}) {
    for (const std::string& sig : {good, std::string("not base64 at all!"), std::string()}) {
      EXPECT_EQ(Verify(k, document, sig).message(), "no valid public key embedded")
          << k.size() << " " << sig;
    }
  }
}

TEST(Verify, SignatureDocumentText) {
  // 2 KB of manifest; the signature text is 88 characters whatever the document's size.
  std::string document = doc(R"(, "pad": ")" + std::string(2048, 'x') + "\"");
  const std::string sig = ztest::SignWithTestKey(document);
  // 64 bytes are 21 groups of three and one byte over: 21 * 4 = 84 characters, then two characters
  // and "==".
  ASSERT_EQ(sig.size(), 88u);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  // When inner is set, the test expects the decoding error and does not look at want.
  struct Case {
    std::string name;
    std::string signature;
    std::string want;   // empty: verifies
    std::string inner;  // the decoder's error, for "signature is not base64"
  };
  // Drops the "==". The incomplete last group starts at character 84, the offset the decoder
  // reports.
  const std::string unpadded = sig.substr(0, 86);
  // Line breaks inside the text are skipped, while a space or tab there is an error at its own
  // offset. Text that is empty after trimming decodes to no bytes without an error, so it fails as
  // an invalid signature, as do 63 and 65 bytes.
  const Case cases[] = {
      {"as signed", sig, "", ""},
      {"final line feed", sig + "\n", "", ""},
      {"white space around", " \t\r\n" + sig + "\r\n\v\f \xc2\xa0", "", ""},
      {"CRLF lines of 76", sig.substr(0, 76) + "\r\n" + sig.substr(76) + "\r\n", "", ""},
      {"line feed inside", sig.substr(0, 40) + "\n" + sig.substr(40), "", ""},
      {"space inside", sig.substr(0, 10) + " " + sig.substr(10), "",
       "illegal base64 data at input byte 10"},
      {"tab inside", sig.substr(0, 3) + "\t" + sig.substr(3), "",
       "illegal base64 data at input byte 3"},
      {"padding missing", unpadded, "", "illegal base64 data at input byte 84"},
      // The offset counts in the trimmed text.
      {"padding missing, leading space", "  " + unpadded + "\n", "",
       "illegal base64 data at input byte 84"},
      {"one pad missing", sig.substr(0, 87), "", "illegal base64 data at input byte 87"},
      {"data after padding", sig + "AAAA", "", "illegal base64 data at input byte 88"},
      {"url alphabet", "-_" + sig.substr(2), "", "illegal base64 data at input byte 0"},
      {"empty", "", kInvalid, ""},
      {"white space only", " \r\n\t", kInvalid, ""},
      {"63 bytes", base64(std::vector<uint8_t>(63, 7)), kInvalid, ""},
      {"65 bytes", base64(std::vector<uint8_t>(65, 7)), kInvalid, ""},
      {"64 zero bytes", base64(std::vector<uint8_t>(64, 0)), kInvalid, ""},
  };
  for (const Case& c : cases) {
    base::Error err = Verify(key, document, c.signature);
    if (!c.inner.empty()) {
      // The wrapped error shows both texts joined by ": ", and Unwrap must still give the
      // decoder's own error alone.
      EXPECT_EQ(err.message(), "signature is not base64: " + c.inner) << c.name;
      EXPECT_EQ(err.Unwrap().message(), c.inner) << c.name;
    } else {
      // A successful Verify has an empty message, so an empty want stands for success here.
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
  }
}

// ---- ParsePublicKey -----------------------------------------------------------------------------

TEST(ParsePublicKey, Table) {
  const std::string kHex(ztest::kTestPublicKeyHex);
  std::string upper = kHex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::array<uint8_t, 32> want = ztest::TestPublicKey();
  const std::string kBad = "public key must be 64 hex characters";
  struct Case {
    std::string text;
    bool ok;
  };
  // White space is accepted only at the ends. The refused texts cover both conditions of
  // ParsePublicKey: 62 digits decode but give 31 bytes, while an "x", a "g", an inner space or an
  // odd number of digits does not decode.
  const Case cases[] = {
      {kHex, true},
      {kHex + "\n", true},
      {" \t\r\n" + kHex + " \n\v\f", true},
      {"\xe3\x80\x80" + kHex + "\xc2\x85", true},  // ideographic space, next line
      {upper, true},
      {"", false},
      {"\n", false},
      {kHex.substr(0, 62), false},
      {kHex + "00", false},
      {kHex.substr(0, 63), false},
      {kHex + "0", false},
      {"0x" + kHex.substr(2), false},
      {"0x" + kHex, false},
      {kHex.substr(0, 32) + " " + kHex.substr(32), false},
      {kHex.substr(0, 63) + "g", false},
  };
  for (const Case& c : cases) {
    auto got = ParsePublicKey(c.text);
    if (c.ok) {
      // ASSERT rather than EXPECT, as the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << base::Quote(c.text) << ": " << got.error().message();
      EXPECT_EQ(*got, std::vector<uint8_t>(want.begin(), want.end())) << base::Quote(c.text);
    } else {
      // Bad digits and a wrong length share one message, so the decoder's own error does not show.
      EXPECT_EQ(got.error().message(), kBad) << base::Quote(c.text);
    }
  }
}

}  // namespace
}  // namespace manifest
