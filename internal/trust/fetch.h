// The documents of trust as a launcher gets them: the key document from the update server,
// checked against what the launcher trusts and kept in the install folder for the next run, and
// the program approvals.
//
// Touches only the files it is given (the kept documents); speaks only through its results.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/trust/trust.h"

namespace trust {

// The HTTP validators of the response a document came in, as the server sent them.
struct Validators {
  std::string etag;
  std::string last_modified;

  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool operator==(const Validators&) const = default;
};

// The validators kept at path ({"etag": ..., "last_modified": ...}); none when the file is
// missing or is not one WriteValidators wrote.
Validators LoadValidators(const std::string& path);
// Writes v to path through a staging file (path + ".part").
base::Error WriteValidators(const std::string& path, const Validators& v);

// Where a launcher keeps the key document it accepted last: its exact bytes, its signatures
// document, and the validators of the response it came in ({"etag": ..., "last_modified": ...}).
// The kept document is what the launcher trusts from then on; it is used only when it decodes
// and a threshold of its own root keys signed it.
struct KeptKeys {
  std::string document;
  std::string signatures;
  std::string validators;
};

// The key document a run goes on with.
struct Current {
  Signed keys;
  Validators validators;
  bool changed = false;     // not the kept document (or not with these validators): Keep it
  base::Error unreachable;  // the kept document stands in for one that could not be fetched
};

// How long Fetch waits before it fetches a key document that looks forged once more.
inline constexpr std::chrono::milliseconds kRefetchPause{3000};

// The URL of the key document of version v beside the one at url: "keys/<v>.json" in its
// folder, with its signatures at that URL + ".sigs".
std::string HistoryURL(const std::string& url, int64_t version);

// GETs the key document at url (conditional on the kept one's validators: a 304 stands for the
// kept document) and, when it is new, its signatures at url + ".sigs", each with
// "Cache-Control: no-cache" and under its size limit, and decides by Resolve whether it takes the
// place of what is trusted: the kept document, or without one the root keys of the build. Walks
// go through HistoryURL.
//
// A document that looks forged may be one of a pair read while it was being replaced: the pair
// is fetched once more after refetch_pause, then once more at once past any cache
// (http::NoCacheParam), before it is refused. Errors wrap ErrUntrustedKeys (forged, damaged,
// rolled back) or ErrStaleTrust (cannot be reached from what is trusted, or of a newer format).
// A request that fails ("key document: <error>") leaves the kept document in use, with the
// error in Current::unreachable; without one, the error is returned. Expiry is the caller's
// (Fresh).
base::Result<Current> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                            const Roots& roots, const KeptKeys* kept,
                            std::chrono::milliseconds refetch_pause = kRefetchPause);

// Keeps c for the next Fetch when it changed: the validators file is removed first and written
// last, the documents through staging files (name + ".part").
base::Error Keep(const KeptKeys& kept, const Current& c);

// Where a launcher keeps the program approvals it used last: their exact bytes and signatures.
struct KeptApprovals {
  std::string document;
  std::string signatures;
};

// The program approvals a run judges with.
struct CurrentApprovals {
  Approvals approvals;
  std::string bytes;
  std::string signatures;
  bool changed = false;     // not the kept ones: KeepApprovals
  base::Error unreachable;  // the kept ones stand in for ones that could not be fetched
};

// GETs the approvals at url and their signatures at url + ".sigs" (no-cache, under their size
// limits); they must be signed by program. The kept ones, when they are signed by program too,
// are taken instead of fetched ones of a lower version (a replay cannot bring back a program
// withdrawn since) or of the same version, and instead of fetched ones that are not signed by
// program. A failed request ("program approvals: <error>", in CurrentApprovals::unreachable)
// leaves the kept ones in use, or without them none approved. The error: approvals that are
// not signed by program, when nothing kept stands in.
base::Result<CurrentApprovals> FetchApprovals(const base::Context& ctx, http::Client& client,
                                              const std::string& url, const Key& program,
                                              const KeptApprovals* kept);

// Keeps c when it changed, through staging files.
base::Error KeepApprovals(const KeptApprovals& kept, const CurrentApprovals& c);

}  // namespace trust
