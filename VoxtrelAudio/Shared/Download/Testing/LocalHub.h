#pragma once
// A model hub on 127.0.0.1 for tests and the demo. It serves a folder as hub repositories
// (root/<organisation>/<repository>/...):
//   GET /api/models/<org>/<repo>/tree/<revision>[/<path>][?cursor=N]  one folder's entries as a
//       JSON array of {"type", "path", "size"}, `pageSize` per page, the next page in a Link
//       header;
//   GET /<org>/<repo>/resolve/<revision>/<path>  the file, with ETag, Range and If-Range.
// The revision is accepted and recorded but not used. Faults make chosen requests misbehave.
// Starts serving in the constructor and stops in the destructor; thread-safe.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxtrel::testing {

enum class HubFault {
  rateLimited429,    // status 429 with Retry-After
  unavailable503,    // status 503 with Retry-After
  rangeRejected416,  // status 416 to a request carrying Range
  html200,           // an HTML page with status 200 and Content-Type text/html
  cutShort,          // the full Content-Length, then half the body and a closed connection
  stall,             // headers and a few bytes, then silence for `stallSeconds` (files, listings)
  wrongSize,         // the listing gives files 7 bytes more than they hold
  repeatingCursor,   // the listing's next-page link repeats from the second page on
  endlessBody,       // a body that never ends (files, listings)
  endlessPages,      // every listing page links a next one, with a new cursor each time
  endlessFolders,    // every listed folder holds a folder "d", at any depth
};

// "429", "503", "416", "html", "cut", "stall", "wrong-size", "repeat-cursor", "endless",
// "endless-pages", "endless-folders".
std::optional<HubFault> hubFaultNamed(const std::string& name);

struct HubFaultRule {
  HubFault fault = HubFault::rateLimited429;
  std::string pathContains;      // requests whose target contains this; empty for all
  int times = 1;                 // matching requests that misbehave; negative for every one
  std::string retryAfter = "1";  // Retry-After of 429 and 503 (seconds or an HTTP date)
  double stallSeconds = 30.0;
};

struct HubOptions {
  std::filesystem::path root;
  int port = 0;  // 0 picks a free port
  int pageSize = 100;
  // Answer file requests with a redirect to this base address (same path), when set.
  std::string redirectTo;
  // Wait before sending each file body, so that transfers overlap.
  double fileDelaySeconds = 0.0;
  // Extra file entries in every repository's root listing (hostile paths, for example).
  std::vector<std::string> extraListingPaths;
  std::vector<HubFaultRule> faults;
};

struct HubRequest {
  std::string target;  // path and query
  std::optional<std::string> range;
  std::optional<std::string> ifRange;
  bool authorized = false;  // an Authorization header arrived
  int status = 0;
};

class LocalHub {
 public:
  explicit LocalHub(HubOptions options);
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  void addFault(const HubFaultRule& rule);
  void setFileDelay(double seconds);
  void setPageSize(int entries);
  void setExtraListingPaths(std::vector<std::string> paths);
  void setRedirectTo(std::string baseURL);

  std::vector<HubRequest> requests() const;
  // The most file requests that were waiting for their answer at the same time (a request counts
  // from its arrival until its answer starts; set a file delay to make transfers overlap).
  int maxConcurrentFiles() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrel::testing
