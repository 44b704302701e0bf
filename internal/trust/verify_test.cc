// The rules of trust as tables: which signatures make a key document accepted, forged or
// unverifiable; versions that go back; the walk through missed versions; expiry; approvals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/trust/test_helpers.h"
#include "internal/trust/trust.h"

namespace trust {
namespace {

using ttest::Holder;
using ttest::MakeHolder;
using ttest::SignedBy;

struct Holders {
  Holder a = MakeHolder("a"), b = MakeHolder("b"), c = MakeHolder("c"), d = MakeHolder("d"),
         e = MakeHolder("e"), online = MakeHolder("online"), other = MakeHolder("other");
};

Anchor At(const Holders& h, int64_t version) {
  Anchor a;
  a.roots.keys = {h.a.key, h.b.key, h.c.key};
  a.roots.threshold = 2;
  a.version = version;
  return a;
}

const char* name(Verdict v) {
  switch (v) {
    case Verdict::kAccepted: return "accepted";
    case Verdict::kForged: return "forged";
    case Verdict::kUnverifiable: return "unverifiable";
  }
  return "?";
}

// Trusted: a, b, c with threshold 2. The next document keeps those roots, or names d and e
// beside a (threshold 2): then a threshold of the old and of the new must sign.
TEST(Judge, AThresholdOfTheTrustedKeysAndOfItsOwn) {
  Holders h;
  const Anchor trusted = At(h, 1);
  const KeyDocument same = ttest::Document(2, {&h.a, &h.b, &h.c}, 2, h.online);
  const KeyDocument changed = ttest::Document(2, {&h.a, &h.d, &h.e}, 2, h.online);
  struct Case {
    const char* what;
    const KeyDocument& doc;
    std::vector<const Holder*> signers;
    Verdict want;
  } cases[] = {
      {"two of three", same, {&h.a, &h.b}, Verdict::kAccepted},
      {"all three", same, {&h.a, &h.b, &h.c}, Verdict::kAccepted},
      {"one of three", same, {&h.c}, Verdict::kUnverifiable},
      {"one and a stranger", same, {&h.a, &h.other}, Verdict::kUnverifiable},
      {"none", same, {}, Verdict::kUnverifiable},
      {"new roots: two old, one new", changed, {&h.b, &h.c, &h.a}, Verdict::kUnverifiable},
      {"new roots: two old, two new", changed, {&h.b, &h.c, &h.d, &h.e}, Verdict::kAccepted},
      {"new roots: a counts on both sides", changed, {&h.a, &h.b, &h.d}, Verdict::kAccepted},
      {"new roots: only the new", changed, {&h.d, &h.e}, Verdict::kUnverifiable},
  };
  for (const Case& c : cases) {
    Judgement j = Judge(trusted, SignedBy(c.doc, c.signers));
    EXPECT_EQ(name(j.verdict), std::string(name(c.want))) << c.what << ": " << j.why;
  }

  Judgement j = Judge(trusted, SignedBy(same, {&h.c}));
  EXPECT_EQ(j.why,
            "key document version 2 is signed by 1 of the 3 root keys trusted (threshold 2) and 1 "
            "of its own 3 (threshold 2)");
}

// A signature by a root key either side knows that does not match the bytes is a forgery,
// however many good ones stand beside it; one by a stranger is no business of the launcher's.
TEST(Judge, ASignatureOfAKnownKeyThatDoesNotMatchIsAForgery) {
  Holders h;
  const Anchor trusted = At(h, 1);
  const KeyDocument doc = ttest::Document(2, {&h.a, &h.b, &h.c, &h.d}, 2, h.online);
  Signed good = SignedBy(doc, {&h.a, &h.b});
  for (const Holder* wrong : {&h.c, &h.d, &h.other}) {
    Signed s = good;
    Signature bad = *Sign(wrong->seed, "other bytes");
    s.sigs.push_back(bad);
    Judgement j = Judge(trusted, s);
    EXPECT_EQ(name(j.verdict), std::string(wrong == &h.other ? "accepted" : "forged"));
  }
  // Bytes changed under good signatures.
  Signed tampered = good;
  tampered.bytes.insert(tampered.bytes.size() - 2, 1, ' ');
  Judgement j = Judge(trusted, tampered);
  EXPECT_EQ(j.verdict, Verdict::kForged);
  EXPECT_EQ(j.why, "the signature of root key " + KeyHex(h.a.key).substr(0, 16) +
                       " does not match key document version 2");
}

// Version 1 names a, b, c; version 2 hands over to c, d, e; version 3 to d, e and "other". A
// launcher that holds version 1 reaches version 3 only through version 2.
class Walk : public ::testing::Test {
 protected:
  Walk() {
    v1 = SignedBy(ttest::Document(1, {&h.a, &h.b, &h.c}, 2, h.online), {&h.a, &h.b});
    v2 = SignedBy(ttest::Document(2, {&h.c, &h.d, &h.e}, 2, h.online), {&h.a, &h.b, &h.c, &h.d});
    v3 = SignedBy(ttest::Document(3, {&h.d, &h.e, &h.other}, 2, h.online), {&h.d, &h.e});
    history = [this](int64_t version) -> base::Result<Signed> {
      asked.push_back(version);
      auto it = published.find(version);
      if (it == published.end()) return base::Error::New("404");
      return it->second;
    };
  }

  Holders h;
  Signed v1, v2, v3;
  std::map<int64_t, Signed> published;
  std::vector<int64_t> asked;
  History history;
};

TEST_F(Walk, ReachesANewDocumentThroughTheVersionsBetween) {
  published = {{1, v1}, {2, v2}, {3, v3}};
  EXPECT_FALSE(Resolve(AnchorOf(v1), v2, history));
  EXPECT_TRUE(asked.empty()) << "accepted at once: nothing to walk";
  EXPECT_FALSE(Resolve(AnchorOf(v1), v3, history));
  EXPECT_EQ(asked, std::vector<int64_t>{2});
  // From the root keys of the build: version 1 and 2 are walked.
  asked.clear();
  EXPECT_FALSE(Resolve(Anchor{v1.doc.root, 0, ""}, v3, history));
  EXPECT_EQ(asked, (std::vector<int64_t>{1, 2}));
}

TEST_F(Walk, WithoutTheStepBetweenTheNewDocumentCannotBeVerified) {
  published = {{1, v1}, {3, v3}};
  base::Error err = Resolve(AnchorOf(v1), v3, history);
  ASSERT_TRUE(err.Is(ErrStaleTrust)) << err.message();
  EXPECT_EQ(err.message(),
            "trust data out of date: key document version 3 cannot be verified from version 1: "
            "key document version 3 is signed by 0 of the 3 root keys trusted (threshold 2) and 2 "
            "of its own 3 (threshold 2)");
  // A forged step, or one of another version under that name, is passed over alike.
  Signed bad = v2;
  bad.bytes += " ";
  for (const Signed& step : {bad, v3}) {
    published[2] = step;
    EXPECT_TRUE(Resolve(AnchorOf(v1), v3, history).Is(ErrStaleTrust));
  }
}

TEST_F(Walk, GoesBackAtMostkMaxWalkVersions) {
  // Versions 2 to 70 keep the roots of version 2; version 71 is signed by them. A launcher at
  // version 1 walks only 7 to 70, never meets version 2, and cannot verify 71.
  published = {{1, v1}, {2, v2}};
  for (int64_t v = 3; v <= 71; ++v) {
    published[v] = SignedBy(ttest::Document(v, {&h.c, &h.d, &h.e}, 2, h.online), {&h.c, &h.d});
  }
  EXPECT_TRUE(Resolve(AnchorOf(v1), published[71], history).Is(ErrStaleTrust));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 71 - kMaxWalk);
  EXPECT_EQ(asked.back(), 70);
  EXPECT_EQ(asked.size(), static_cast<size_t>(kMaxWalk));
  // From version 2 it is direct.
  EXPECT_FALSE(Resolve(AnchorOf(v2), published[71], history));
}

TEST_F(Walk, VersionsNeverGoBack) {
  const Anchor at2 = AnchorOf(v2);
  struct Case {
    const char* what;
    Signed next;
    std::string want;  // empty: accepted
  } cases[] = {
      {"the same document", v2, ""},
      {"an older one", v1,
       "untrusted key document: key document version 1 is older than version 2 already accepted"},
      {"another document under the same version",
       SignedBy(ttest::Document(2, {&h.c, &h.d, &h.e}, 1, h.online), {&h.c, &h.d}),
       "untrusted key document: key document version 2 is not the one already accepted under "
       "that version"},
  };
  for (const Case& c : cases) {
    base::Error err = Resolve(at2, c.next, history);
    EXPECT_EQ(err.message(), c.want) << c.what;
    EXPECT_EQ(err.Is(ErrUntrustedKeys), !c.want.empty()) << c.what;
  }
}

TEST(Fresh, UntilTheExpiryTime) {
  KeyDocument d;
  d.version = 4;
  d.expires = 1900000000;
  EXPECT_FALSE(Fresh(d, 1899999999));
  base::Error err = Fresh(d, 1900000000);
  ASSERT_TRUE(err.Is(ErrStaleTrust));
  EXPECT_EQ(err.message(),
            "trust data out of date: key document version 4 expired at 2030-03-17T17:46:40Z");
}

TEST(SignedByOneOf, OneValidSignatureOfAListedKeyIsEnough) {
  Holders h;
  const std::vector<Key> keys = {h.a.key, h.b.key};
  const std::string doc = "manifest bytes";
  struct Case {
    std::string sigs, want;
  } cases[] = {
      {ttest::SignaturesBy(doc, {&h.b}), ""},
      {ttest::SignaturesBy(doc, {&h.other, &h.a}), ""},
      {ttest::SignaturesBy("other bytes", {&h.b}),
       "signature of key " + KeyHex(h.b.key).substr(0, 16) + " is invalid"},
      {ttest::SignaturesBy(doc, {&h.other}), "no signature by an online key"},
      {"{}", "signatures: signatures document: no \"signatures\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignedByOneOf(keys, doc, c.sigs, "an online key").message(), c.want) << c.sigs;
  }
}

TEST(OpenApprovals, OnlyTheProgramKeySigns) {
  Holders h;
  Approvals a;
  a.version = 2;
  a.programs = {{std::string(64, 'a'), "client"}};
  const std::string text = EncodeApprovals(a);
  base::Result<Approvals> got = OpenApprovals(h.d.key, text, ttest::SignaturesBy(text, {&h.d}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, a);
  got = OpenApprovals(h.d.key, text, ttest::SignaturesBy(text, {&h.online}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "program approvals: no signature by the program key");
}

}  // namespace
}  // namespace trust
