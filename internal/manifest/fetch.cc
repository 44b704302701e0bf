// Retrieval and authentication of the signed manifest: what a launcher accepts, and the copy of
// the last accepted manifest that lets the next retrieval ask whether it changed.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"

namespace manifest {

namespace fs = platform::fs;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers& noCache() {
  static const Headers headers = {{"Cache-Control", "no-cache"}};
  return headers;
}

// A trust failure: the cause is kept as text only, so callers can identify the untrusted
// manifest but never the decoding or signature error behind it.
base::Error untrusted(const base::Error& cause) {
  return base::Error::WrapText(ErrUntrustedManifest.message() + ": " + cause.message(),
                               ErrUntrustedManifest);
}

// A manifest document as one request brought it.
struct Document {
  Bytes bytes;
  Validators validators;
  bool not_modified = false;  // a 304 answer: bytes are the kept ones
};

// The kept pair, when both files can be read and there is something to ask with.
std::optional<Document> loadKept(const Kept& kept) {
  Document d;
  d.validators = trust::LoadValidators(kept.validators);
  if (d.validators.empty()) return std::nullopt;
  // Mapped rather than read: on a run with nothing to do, the kept document is most of what
  // the run would otherwise copy and fault into memory of its own.
  base::Result<fs::MappedFile> bytes = fs::MappedFile::Open(kept.document, kManifestLimit);
  if (!bytes.ok()) return std::nullopt;
  d.bytes = Bytes(std::move(*bytes));
  return d;
}

// One GET of the manifest under its size limit. With offer the request is conditional, and a
// 304 answer hands back the offered document (moved out of offer).
base::Result<Document> getDocument(const base::Context& ctx, http::Client& client,
                                   const std::string& url, std::optional<Document>* offer) {
  Headers headers = noCache();
  if (offer && *offer) {
    const Validators& v = (*offer)->validators;
    if (!v.etag.empty()) headers.emplace_back("If-None-Match", v.etag);
    if (!v.last_modified.empty()) headers.emplace_back("If-Modified-Since", v.last_modified);
  }
  base::Result<http::Response> resp = client.Get(ctx, url, headers);
  if (!resp.ok()) return resp.error();
  if (offer && *offer && resp->status() == 304) {
    Document d = std::move(**offer);
    offer->reset();
    d.not_modified = true;
    return d;
  }
  if (base::Error err = download::StatusError(*resp, url)) return err;
  Document d;
  d.validators = {resp->Header("ETag"), resp->Header("Last-Modified")};
  base::Result<std::string> body = download::ReadBody(*resp, url, kManifestLimit);
  if (!body.ok()) return body.error();
  d.bytes = Bytes(std::move(*body));
  return d;
}

// The two documents, each under its size limit; the signature only once the manifest is in hand.
// The signature lives at url + signers.Suffix(); with param, each URL gets it added to its query.
base::Result<std::pair<Document, std::string>> fetchPair(
    const base::Context& ctx, http::Client& client, const std::string& url, const Signers& signers,
    std::optional<Document>* offer, const std::string& param = "") {
  const std::string sig_url = url + std::string(signers.Suffix());
  base::Result<Document> document =
      getDocument(ctx, client, param.empty() ? url : http::WithParam(url, param), offer);
  if (!document.ok()) return document.error().Wrap("manifest");
  base::Result<std::string> signature =
      download::Body(ctx, client, param.empty() ? sig_url : http::WithParam(sig_url, param),
                     noCache(), signers.Limit());
  if (!signature.ok()) return signature.error().Wrap("manifest signature");
  return std::make_pair(std::move(*document), std::move(*signature));
}

// Writes data to path through a staging file beside it.
base::Error writeStaged(const std::string& path, std::string_view data) {
  base::Result<fs::StagedFile> file = fs::StagedFile::Create(path + ".part", 0644);
  if (!file.ok()) return file.error();
  if (base::Error err = file->Write(data)) return err;
  return file->Commit(path);
}

}  // namespace

base::Result<Manifest> Authenticate(const Signers& signers, std::string_view document,
                                    std::string_view signature_document) {
  if (base::Error err = Verify(signers, document, signature_document)) return untrusted(err);
  base::Result<Manifest> parsed = Parse(document);
  if (!parsed.ok()) return untrusted(parsed.error());
  return parsed;
}

base::Result<Manifest> Authenticate(std::span<const uint8_t> public_key, std::string_view document,
                                    std::string_view signature_document) {
  return Authenticate(Signers{{public_key.begin(), public_key.end()}, {}}, document,
                      signature_document);
}

base::Result<Signed> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                           std::span<const uint8_t> public_key,
                           std::chrono::milliseconds refetch_pause, const Kept* kept) {
  return Fetch(ctx, client, url, Signers{{public_key.begin(), public_key.end()}, {}}, refetch_pause,
               kept);
}

base::Result<Signed> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                           const Signers& signers, std::chrono::milliseconds refetch_pause,
                           const Kept* kept) {
  // The offer stays in hand until a 304 takes it.
  std::optional<Document> offer = kept ? loadKept(*kept) : std::nullopt;
  base::Result<std::pair<Document, std::string>> pair =
      fetchPair(ctx, client, url, signers, &offer);
  if (!pair.ok()) return pair.error();
  base::Error mismatch = Verify(signers, pair->first.bytes.view(), pair->second);
  if (mismatch && pair->first.not_modified) {
    // The kept bytes are not what the server signed: a weak or time-based validator that names
    // two versions, a damaged kept file, or a publication between the two requests. The
    // server's own document decides, against the signature already in hand.
    base::Result<Document> fresh = getDocument(ctx, client, url, nullptr);
    if (!fresh.ok()) return fresh.error().Wrap("manifest");
    pair->first = std::move(*fresh);
    mismatch = Verify(signers, pair->first.bytes.view(), pair->second);
  }
  // A key of the wrong length fails every pair alike; only a signature can be caught mid-upload.
  if (mismatch && (!signers.online.empty() || signers.key.size() == 32)) {
    base::Sleep(ctx, refetch_pause);
    pair = fetchPair(ctx, client, url, signers, nullptr);
    if (!pair.ok()) return pair.error();
    mismatch = Verify(signers, pair->first.bytes.view(), pair->second);
    // The same mixed pair twice: a cache may hold one of the two documents from an older
    // publication and ignore "no-cache". URLs it has never seen must reach the origin.
    // A server that refuses or fails these requests leaves the verdict of the second look.
    if (mismatch) {
      auto origin = fetchPair(ctx, client, url, signers, nullptr, http::NoCacheParam());
      if (origin.ok() && !Verify(signers, origin->first.bytes.view(), origin->second)) {
        pair = std::move(origin);
        mismatch = {};
      }
    }
  }
  if (mismatch) return untrusted(mismatch);
  Document& d = pair->first;
  base::Result<Manifest> m = Parse(d.bytes.view());
  if (!m.ok()) return untrusted(m.error());
  // A server that ignores the condition sends the kept document again: nothing to write.
  const bool unchanged = d.not_modified || (offer && offer->validators == d.validators &&
                                            offer->bytes.view() == d.bytes.view());
  return Signed{std::move(*m), std::move(d.bytes), std::move(d.validators), unchanged};
}

base::Error Keep(const Kept& kept, const Signed& s) {
  if (s.unchanged) return {};
  base::Error removed = fs::Remove(kept.validators);
  if (removed && !removed.Is(fs::ErrNotExist)) return removed;
  if (s.validators.empty()) {
    base::Error err = fs::Remove(kept.document);
    return err && !err.Is(fs::ErrNotExist) ? err : base::Error{};
  }
  if (base::Error err = writeStaged(kept.document, s.document.view())) return err;
  return trust::WriteValidators(kept.validators, s.validators);
}

}  // namespace manifest
