// The documents of trust: what the strict decoders take and refuse, with the whole message, and
// that what the writers write reads back as the same record.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/trust/test_helpers.h"
#include "internal/trust/trust.h"

namespace trust {
namespace {

using ttest::Holder;
using ttest::MakeHolder;

// Feeds hand-built JSON and settings text to the decoders and compares the whole error message, so
// a reworded error breaks a test here. Four holders, built once on the first call and then shared,
// supply the keys: in the text that Members() builds, 0 and 1 are the root keys, 2 is the online
// key, and 3 is left free for a program key. Refusals mostly sit in tables of cases run by one
// loop, while the writers are checked by decoding what they wrote. The index is not checked, so it
// must be 0 to 3.
const Holder& H(int i) {
  static const Holder holders[] = {MakeHolder("a"), MakeHolder("b"), MakeHolder("c"),
                                   MakeHolder("d")};
  return holders[i];
}
std::string Hex(int i) { return KeyHex(H(i).key); }

// A key document with the members given, written on one line: `members` is the text between
// the braces.
std::string KeysText(const std::string& members) { return "{" + members + "}"; }

// An empty argument selects the default list, so this cannot produce an empty key list. `roots`
// and `online` replace what stands between the brackets and need their own quotes; `extra` lands
// after the last bracket and must begin with its own comma. The threshold stays 2 whatever roots
// are given, which is how a single root leads to a threshold error.
std::string Members(const std::string& extra = "", const std::string& roots = "",
                    const std::string& online = "") {
  return R"("type": "zelka-keys", "format": 1, "version": 2, "expires": 1900000000, )"
         R"("root_keys": [)" +
         (roots.empty() ? "\"" + Hex(0) + "\", \"" + Hex(1) + "\"" : roots) +
         R"(], "root_threshold": 2, "online_keys": [)" +
         (online.empty() ? "\"" + Hex(2) + "\"" : online) + "]" + extra;
}

TEST(DecodeKeys, AcceptsAWholeDocumentAndSkipsMembersItDoesNotKnow) {
  // No extra member, then an optional one the decoder knows, then an unknown one whose value is
  // nested, so that skipping has to pass over a whole array and the object inside it.
  for (const std::string& extra : {std::string(), ", \"program_key\": \"" + Hex(3) + "\"",
                                   std::string(", \"note\": [1, {}]")}) {
    base::Result<KeyDocument> d = DecodeKeys(KeysText(Members(extra)));
    ASSERT_TRUE(d.ok()) << extra << ": " << d.error().message();
    EXPECT_EQ(d->version, 2);
    EXPECT_EQ(d->expires, 1900000000);
    EXPECT_EQ(d->root, (Roots{{H(0).key, H(1).key}, 2}));
    EXPECT_EQ(d->online, std::vector<Key>{H(2).key});
    // Only the pass whose extra text names program_key may yield a program key.
    EXPECT_EQ(d->program.has_value(), extra.find("program_key") != std::string::npos);
  }
  // Keys in upper case name the same keys.
  std::string upper = Hex(2);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  base::Result<KeyDocument> d = DecodeKeys(KeysText(Members("", "", "\"" + upper + "\"")));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->online, std::vector<Key>{H(2).key});
}

TEST(DecodeKeys, RefusesWhatIsNotExactlyAKeyDocument) {
  const std::string k0 = "\"" + Hex(0) + "\"", k2 = "\"" + Hex(2) + "\"";
  const std::string whole = KeysText(Members());
  // Works on a copy, so `whole` stays intact for the other cases. The 12 is the length of
  // `"version": 2`, which must match the spacing in Members() exactly: if the text were not found,
  // replace() would throw.
  auto withVersion = [&](const std::string& value) {
    std::string text = whole;
    return text.replace(text.find("\"version\": 2"), 12, "\"version\": " + value);
  };
  // The short documents also pin the order of the checks. The one holding only `"format": 1` lacks
  // a version too, yet the error is about the type; with type alone the error is about the format,
  // and only with both does the missing version show.
  struct Case {
    std::string text, want;  // want empty: accepted
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"[]", "key document: want an object"},
      {whole + "x", base::Format("json: invalid character 'x' after top-level value at offset %zu",
                                 whole.size())},
      {KeysText(Members(", \"version\": 3")), "key document: member \"version\" appears twice"},
      {KeysText(Members(", \"online_keys\": []")),
       "key document: member \"online_keys\" appears twice"},
      // Members are spelt exactly: another spelling is a member this launcher does not know.
      {KeysText(Members(", \"Version\": 3")), ""},
      {KeysText(R"("type": "zelka-programs", "format": 1)"),
       R"(type "zelka-programs", want "zelka-keys")"},
      {KeysText(R"("format": 1)"), R"(type "", want "zelka-keys")"},
      {KeysText(R"("type": "zelka-keys")"), "no format"},
      {KeysText(R"("type": "zelka-keys", "format": 1)"), "no version"},
      {withVersion("\"2\""), "version: want a whole number"},
      {withVersion("2.0"), "version: want a whole number"},
      {withVersion("null"), "version: want a whole number"},
      {withVersion("0"), "version must be 1 or more"},
      {withVersion("99999999999999999999"), "version: want a whole number"},
      {KeysText(Members("", k0 + ", \"abc\"")), "root_keys: a key is 64 hexadecimal digits"},
      {KeysText(Members("", k0 + ", 7")), "root_keys: want a string"},
      {KeysText(Members("", k0 + ", " + k0)), "a root key is listed twice"},
      {KeysText(Members("", k0)), "root threshold 2: want 1 to 1, the number of root keys"},
      {KeysText(Members("", "", k2 + ", " + k2)), "an online key is listed twice"},
      {KeysText(Members("", "", k0)), "online key " + Hex(0) + " is a root key"},
      {KeysText(Members(", \"program_key\": " + k2)),
       "program key " + Hex(2) + " is an online key"},
      {KeysText(Members(", \"program_key\": null")), "program_key: want a string"},
  };
  for (const Case& c : cases) {
    base::Result<KeyDocument> d = DecodeKeys(c.text);
    // Accepted cases end here, since there is no error to compare.
    if (c.want.empty()) {
      EXPECT_TRUE(d.ok()) << c.text << ": " << d.error().message();
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.want) << c.text;
    // ErrStaleTrust is what an unsupported format number yields, so a malformed document must not
    // be reported as that kind.
    EXPECT_FALSE(d.error().Is(ErrStaleTrust)) << c.text;
  }
}

TEST(DecodeKeys, BoundsItsListsAndItsSize) {
  std::string many;
  // The `<=` makes one key more than the limit: 17 for a limit of 16. Each holder gets its own
  // name so that the refusal is for the count and not for a repeated key.
  for (int i = 0; i <= static_cast<int>(kMaxKeys); ++i) {
    many += (i ? ", \"" : "\"") + KeyHex(MakeHolder("root " + std::to_string(i)).key) + "\"";
  }
  base::Result<KeyDocument> d = DecodeKeys(KeysText(Members("", many)));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "root_keys: more than 16 entries");

  // The padding alone is as long as the limit, so the members around it push the document over. An
  // unknown member would otherwise be skipped, which leaves size as the only ground for refusal.
  const std::string big = KeysText(Members(", \"pad\": \"" + std::string(kKeysLimit, 'x') + "\""));
  d = DecodeKeys(big);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), base::Format("key document of %zu bytes is over the limit of "
                                              "65536 bytes",
                                              big.size()));
}

// A document of a format this launcher does not know is no forgery: a newer launcher reads it.
TEST(DecodeKeys, AnotherFormatIsForANewerLauncher) {
  std::string text = KeysText(Members());
  // The 11 is the length of `"format": 1`. The rest of the document stays valid, so the format
  // number alone causes the error.
  text.replace(text.find("\"format\": 1"), 11, "\"format\": 2");
  base::Result<KeyDocument> d = DecodeKeys(text);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrStaleTrust));
  EXPECT_EQ(d.error().message(), "format 2 not supported (want 1)");
}

TEST(EncodeKeys, ReadsBackAsTheSameRecord) {
  KeyDocument d = ttest::Document(7, {&H(0), &H(1), &H(2)}, 2, H(3));
  // Both passes use the same record, first without and then with a program key. Nothing clears the
  // key again, so the order false, true matters.
  for (bool program : {false, true}) {
    if (program) d.program = MakeHolder("program").key;
    const std::string text = EncodeKeys(d);
    base::Result<KeyDocument> back = DecodeKeys(text);
    ASSERT_TRUE(back.ok()) << text << back.error().message();
    EXPECT_EQ(*back, d);
    // Writing the decoded record again must give the same bytes, not merely an equivalent
    // document.
    EXPECT_EQ(EncodeKeys(*back), text);
  }
}

TEST(DecodeSignatures, TakesDistinctKeysWithSignaturesOf64Bytes) {
  const Signature s = *Sign(H(0).seed, "doc");
  const std::string sig = crypto::Base64Encode(s.sig);
  const std::string entry = R"({"key": ")" + Hex(0) + R"(", "sig": ")" + sig + R"("})";
  // The unknown member "later" beside the list must not stop the decoding.
  base::Result<std::vector<Signature>> got =
      DecodeSignatures(R"({"signatures": [)" + entry + R"(], "later": true})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].key, H(0).key);
  // Decoding is given no signed text, so it cannot tell whether a signature fits; Verifies()
  // decides that, and the same entry fails for a text differing in one letter.
  EXPECT_TRUE(Verifies((*got)[0], "doc"));
  EXPECT_FALSE(Verifies((*got)[0], "dog"));

  // "AAAA" is well-formed base64 but holds only 3 bytes, while "not base64!" does not decode at
  // all; both get the same message.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{}", "signatures document: no \"signatures\""},
      {R"({"signatures": {}})", "signatures: want an array"},
      {R"({"signatures": [)" + entry + ", " + entry + "]}",
       "key " + Hex(0) + " signs more than once"},
      {R"({"signatures": [{"key": ")" + Hex(0) + R"("}]})",
       "signature: want both \"key\" and \"sig\""},
      {R"({"signatures": [{"key": ")" + Hex(0) + R"(", "sig": "AAAA"}]})",
       "signature sig: want the base64 text of 64 bytes"},
      {R"({"signatures": [{"key": ")" + Hex(0) + R"(", "sig": "not base64!"}]})",
       "signature sig: want the base64 text of 64 bytes"},
      {R"({"signatures": [{"key": ")" + Hex(0) + R"(", "key": ")" + Hex(1) + R"(", "sig": ")" +
           sig + R"("}]})",
       "signature: member \"key\" appears twice"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Signature>> d = DecodeSignatures(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.want) << c.text;
  }

  std::vector<Signature> sigs;
  // Runs one past the limit, giving 65 signatures by different signers.
  for (int i = 0; i <= static_cast<int>(kMaxSignatures); ++i) {
    sigs.push_back(*Sign(MakeHolder("signer " + std::to_string(i)).seed, "doc"));
  }
  // The encoder writes the overlong list without complaint; the decoder is what enforces the
  // limit.
  base::Result<std::vector<Signature>> d = DecodeSignatures(EncodeSignatures(sigs));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "signatures: more than 64 entries");
  // Dropping one leaves exactly 64, which shows that the limit itself is still accepted.
  sigs.pop_back();
  d = DecodeSignatures(EncodeSignatures(sigs));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->size(), kMaxSignatures);
}

TEST(ParseRoots, TakesTheBuildSettings) {
  const std::string a = Hex(0), b = Hex(1);
  // `count` is read only for accepted rows, so refused rows just carry 0. The rows show that
  // semicolons and commas both separate keys and that spaces and line breaks around a key are
  // ignored. No keys with threshold 0 is a valid setting, but no keys with threshold 1 is not.
  struct Case {
    std::string keys;
    int64_t threshold;
    std::string want;  // the error; empty: accepted
    size_t count;
  } cases[] = {
      {"", 0, "", 0},
      {a, 1, "", 1},
      {a + ";" + b, 2, "", 2},
      {" " + a + " ,\n" + b + " ", 1, "", 2},
      {"", 1, "a root threshold without root keys", 0},
      {a + ";" + b, 0, "root threshold 0: want 1 to 2, the number of root keys", 0},
      {a + ";" + b, 3, "root threshold 3: want 1 to 2, the number of root keys", 0},
      {a + ";" + a, 1, "a root key is named twice", 0},
      {a + ";xyz", 1, "root key \"xyz\": a key is 64 hexadecimal digits", 0},
  };
  for (const Case& c : cases) {
    base::Result<Roots> r = ParseRoots(c.keys, c.threshold);
    if (!c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.keys;
      EXPECT_EQ(r.error().message(), c.want) << c.keys;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.keys << ": " << r.error().message();
    EXPECT_EQ(r->keys.size(), c.count) << c.keys;
    EXPECT_EQ(r->threshold, c.threshold) << c.keys;
  }
}

TEST(DecodeApprovals, ListsDigestsInLowerCaseOnce) {
  // 'A' and 'b' are hexadecimal digits, so 64 of them form a well-formed digest. One is in upper
  // case to show the folding.
  const std::string d1(64, 'A'), d2(64, 'b');
  // The second program has no name, which the decoder accepts.
  const std::string good = R"({"type": "zelka-programs", "format": 1, "version": 4,
      "programs": [{"sha256": ")" +
                           d1 + R"(", "name": "client/cuo"}, {"sha256": ")" + d2 + R"("}]})";
  base::Result<Approvals> a = DecodeApprovals(good);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->version, 4);
  ASSERT_EQ(a->programs.size(), 2u);
  EXPECT_EQ(a->programs[0], (Program{std::string(64, 'a'), "client/cuo"}));
  // The question is folded as well as the list: d1 is asked in upper case though it is stored in
  // lower case, and 'B' finds the digest that was listed as 'b'.
  EXPECT_TRUE(a->Approves(d1));
  EXPECT_TRUE(a->Approves(std::string(64, 'a')));
  EXPECT_TRUE(a->Approves(std::string(64, 'B')));
  EXPECT_FALSE(a->Approves(std::string(64, 'c')));
  base::Result<Approvals> back = DecodeApprovals(EncodeApprovals(*a));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);

  // A missing version reads here as one below 1, unlike in a key document, where it has a message
  // of its own. In the last case 64 'A' and 64 'a' are the same digest once folded, so the second
  // counts as a repeat and is named in lower case.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"type": "zelka-keys", "format": 1, "version": 1, "programs": []})",
       R"(type "zelka-keys", want "zelka-programs")"},
      {R"({"type": "zelka-programs", "format": 1, "programs": []})", "version must be 1 or more"},
      {R"({"type": "zelka-programs", "format": 1, "version": 1})", "no programs"},
      {R"({"type": "zelka-programs", "format": 1, "version": 1, "programs": [{"sha256": "ab"}]})",
       "program sha256: want 64 hexadecimal digits"},
      {R"({"type": "zelka-programs", "format": 1, "version": 1, "programs": [{"sha256": ")" + d1 +
           R"("}, {"sha256": ")" + std::string(64, 'a') + R"("}]})",
       "program " + std::string(64, 'a') + " is listed twice"},
  };
  for (const Case& c : cases) {
    base::Result<Approvals> got = DecodeApprovals(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace trust
