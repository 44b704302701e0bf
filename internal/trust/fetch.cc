// The key document and the program approvals as a launcher fetches and keeps them.

#include "internal/trust/fetch.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/json/json.h"
#include "internal/platform/fs.h"

namespace trust {

namespace fs = platform::fs;

namespace {

using base::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The validators file holds two header values; anything larger is not one we wrote.
constexpr int64_t kValidatorsLimit = 64 * 1024;

const Headers& noCache() {
  static const Headers headers = {{"Cache-Control", "no-cache"}};
  return headers;
}

// A kept pair that decodes and that a threshold of its own root keys signed: damage or a stray
// file is no anchor of trust.
std::optional<Signed> loadSigned(const std::string& document, const std::string& signatures,
                                 int64_t limit) {
  base::Result<std::string> bytes = fs::ReadFile(document, limit);
  base::Result<std::string> sigs = fs::ReadFile(signatures, kSignaturesLimit);
  if (!bytes.ok() || !sigs.ok()) return std::nullopt;
  base::Result<Signed> s = Open(std::move(*bytes), std::move(*sigs));
  if (!s.ok()) return std::nullopt;
  if (CountSigned(s->doc.root.keys, s->sigs, s->bytes) < s->doc.root.threshold) return std::nullopt;
  return std::move(*s);
}

base::Error writeStaged(const std::string& path, std::string_view data) {
  base::Result<fs::StagedFile> file = fs::StagedFile::Create(path + ".part", 0644);
  if (!file.ok()) return file.error();
  if (base::Error err = file->Write(data)) return err;
  return file->Commit(path);
}

// One response to the request for a key document.
struct Response {
  std::string bytes;
  Validators validators;
  bool not_modified = false;
};

base::Result<Response> getDocument(const base::Context& ctx, http::Client& client,
                                   const std::string& url, const Validators* offer) {
  Headers headers = noCache();
  if (offer) {
    if (!offer->etag.empty()) headers.emplace_back("If-None-Match", offer->etag);
    if (!offer->last_modified.empty()) {
      headers.emplace_back("If-Modified-Since", offer->last_modified);
    }
  }
  base::Result<http::Response> resp = client.Get(ctx, url, headers);
  if (!resp.ok()) return resp.error();
  Response out;
  if (offer && resp->status() == 304) {
    out.not_modified = true;
    return out;
  }
  if (base::Error err = download::StatusError(*resp, url)) return err;
  out.validators = {resp->Header("ETag"), resp->Header("Last-Modified")};
  base::Result<std::string> body = download::ReadBody(*resp, url, kKeysLimit);
  if (!body.ok()) return body.error();
  out.bytes = std::move(*body);
  return out;
}

// A document and its signatures, fetched without condition; with param, each URL gets it in its
// query.
base::Result<std::pair<Response, std::string>> getPair(const base::Context& ctx,
                                                       http::Client& client, const std::string& url,
                                                       const std::string& param = "") {
  const std::string sigs_url = url + ".sigs";
  base::Result<Response> doc =
      getDocument(ctx, client, param.empty() ? url : http::WithParam(url, param), nullptr);
  if (!doc.ok()) return doc.error();
  base::Result<std::string> sigs =
      download::Body(ctx, client, param.empty() ? sigs_url : http::WithParam(sigs_url, param),
                     noCache(), kSignaturesLimit);
  if (!sigs.ok()) return sigs.error();
  return std::make_pair(std::move(*doc), std::move(*sigs));
}

}  // namespace

Validators LoadValidators(const std::string& path) {
  Validators v;
  base::Result<std::string> text = fs::ReadFile(path, kValidatorsLimit);
  if (!text.ok()) return v;
  json::Reader r(*text);
  if (r.Object("") != json::Reader::Open::kOpened) return {};
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "etag")) {
      r.String("etag", v.etag);
    } else if (json::KeyMatches(k, "last_modified")) {
      r.String("last_modified", v.last_modified);
    } else {
      r.Skip();
    }
  }
  if (r.Finish() || r.mismatch()) return {};
  return v;
}

base::Error WriteValidators(const std::string& path, const Validators& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("etag");
  w.String(v.etag);
  w.Key("last_modified");
  w.String(v.last_modified);
  w.EndObject();
  return writeStaged(path, w.str());
}

std::string HistoryURL(const std::string& url, int64_t version) {
  const size_t slash = url.rfind('/');
  return url.substr(0, slash == std::string::npos ? 0 : slash + 1) + "keys/" +
         std::to_string(version) + ".json";
}

base::Result<Current> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                            const Roots& roots, const KeptKeys* kept,
                            std::chrono::milliseconds refetch_pause) {
  std::optional<Signed> held =
      kept ? loadSigned(kept->document, kept->signatures, kKeysLimit) : std::nullopt;
  const Validators offer = held ? LoadValidators(kept->validators) : Validators{};
  const Anchor trusted = held ? AnchorOf(*held) : Anchor{roots, 0, ""};
  // A failed request leaves the kept document in use, as an unreachable server leaves the
  // installed files.
  auto unreachable = [&](const Error& err) -> base::Result<Current> {
    const Error why = err.Wrap("key document");
    if (!held) return why;
    return Current{std::move(*held), offer, false, why};
  };

  base::Result<Response> first = getDocument(ctx, client, url, offer.empty() ? nullptr : &offer);
  if (!first.ok()) return unreachable(first.error());
  if (first->not_modified) return Current{std::move(*held), offer, false, {}};
  // A server that ignores the condition sends the kept document again: nothing but its
  // validators may be new.
  if (held && first->bytes == held->bytes) {
    const bool changed = first->validators != offer;
    return Current{std::move(*held), std::move(first->validators), changed, {}};
  }
  base::Result<std::string> sigs =
      download::Body(ctx, client, url + ".sigs", noCache(), kSignaturesLimit);
  if (!sigs.ok()) return unreachable(sigs.error());

  // The walk's documents, fetched as it asks for them.
  const History history = [&](int64_t version) -> base::Result<Signed> {
    base::Result<std::pair<Response, std::string>> pair =
        getPair(ctx, client, HistoryURL(url, version));
    if (!pair.ok()) return pair.error();
    return Open(std::move(pair->first.bytes), std::move(pair->second));
  };
  auto judge = [&](Response doc, std::string signatures) -> base::Result<Current> {
    base::Result<Signed> s = Open(std::move(doc.bytes), std::move(signatures));
    if (!s.ok()) return s.error();
    if (Error err = Resolve(trusted, *s, history)) return err;
    return Current{std::move(*s), std::move(doc.validators), true, {}};
  };
  base::Result<Current> got = judge(std::move(*first), std::move(*sigs));
  if (got.ok() || !got.error().Is(ErrUntrustedKeys)) return got;

  // A document and the signatures of another publication look forged alike: the pair may have
  // been read while it was replaced, or a cache may hold one of the two from before.
  base::Sleep(ctx, refetch_pause);
  for (const std::string& param : {std::string(), http::NoCacheParam()}) {
    base::Result<std::pair<Response, std::string>> again = getPair(ctx, client, url, param);
    if (!again.ok()) continue;
    base::Result<Current> retried = judge(std::move(again->first), std::move(again->second));
    if (retried.ok() || !retried.error().Is(ErrUntrustedKeys)) return retried;
  }
  return got;
}

base::Error Keep(const KeptKeys& kept, const Current& c) {
  if (!c.changed) return {};
  base::Error removed = fs::Remove(kept.validators);
  if (removed && !removed.Is(fs::ErrNotExist)) return removed;
  if (base::Error err = writeStaged(kept.document, c.keys.bytes)) return err;
  if (base::Error err = writeStaged(kept.signatures, c.keys.signatures)) return err;
  return WriteValidators(kept.validators, c.validators);
}

base::Result<CurrentApprovals> FetchApprovals(const base::Context& ctx, http::Client& client,
                                              const std::string& url, const Key& program,
                                              const KeptApprovals* kept) {
  std::optional<CurrentApprovals> held;
  if (kept) {
    base::Result<std::string> bytes = fs::ReadFile(kept->document, kApprovalsLimit);
    base::Result<std::string> sigs = fs::ReadFile(kept->signatures, kSignaturesLimit);
    if (bytes.ok() && sigs.ok()) {
      if (base::Result<Approvals> a = OpenApprovals(program, *bytes, *sigs); a.ok()) {
        held = CurrentApprovals{std::move(*a), std::move(*bytes), std::move(*sigs), false, {}};
      }
    }
  }
  base::Result<std::string> bytes = download::Body(ctx, client, url, noCache(), kApprovalsLimit);
  base::Result<std::string> sigs =
      bytes.ok() ? download::Body(ctx, client, url + ".sigs", noCache(), kSignaturesLimit)
                 : bytes.error();
  if (!sigs.ok()) {
    // Nothing is approved by approvals that cannot be had; the caller tells the player so
    // rather than refuse what may well be approved.
    if (!held) held.emplace();
    held->unreachable = sigs.error().Wrap("program approvals");
    return std::move(*held);
  }
  base::Result<Approvals> fetched = OpenApprovals(program, *bytes, *sigs);
  if (held && (!fetched.ok() || fetched->version <= held->approvals.version)) {
    return std::move(*held);
  }
  if (!fetched.ok()) return fetched.error();
  return CurrentApprovals{std::move(*fetched), std::move(*bytes), std::move(*sigs), true, {}};
}

base::Error KeepApprovals(const KeptApprovals& kept, const CurrentApprovals& c) {
  if (!c.changed) return {};
  if (base::Error err = writeStaged(kept.document, c.bytes)) return err;
  return writeStaged(kept.signatures, c.signatures);
}

}  // namespace trust
