/*
 * Lists a hub repository's files through its paged tree API and keeps the entries an include rule
 * admits. listTree starts one Walk, a shared record of files, completeness and a page count, and
 * hands it to listFolder. listFolder fetches each page of one folder through fetchPage, follows
 * the Link header's next cursor, and only after its last page recurses into the subfolders it
 * collected. fetchPage streams one page through the HttpSession under a StallWatchdog and the
 * deadline. The anonymous helpers parse Link headers, compare URL origins and screen listed folder
 * paths.
 */
#include "VoxtrelAudio/Shared/Download/HFTreeLister.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <set>

#include "Common/TextTrim.h"
#include "VoxtrelAudio/Shared/Download/ArtifactValidation.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"
#include "VoxtrelAudio/Shared/Download/StallWatchdog.h"
#include "VoxtrelAudio/Shared/Download/UrlPath.h"

namespace voxtrel {

namespace {

// The target of the `rel="next"` entry of a Link header, resolved against the page's URL.
std::optional<std::string> nextPage(const std::optional<std::string>& link,
                                    const std::string& pageURL) {
  // With no Link header there is no next page; each entry that is not a well-formed rel="next"
  // entry is skipped, and running out of entries also gives nothing.
  if (!link) {
    return std::nullopt;
  }
  std::string_view rest = *link;
  while (!rest.empty()) {
    // Splits on the comma that begins the next "<...>" entry, so commas inside an entry's
    // parameters do not split it; the ",<" form is looked for before ", <".
    const auto comma =
        rest.find(",<") != std::string_view::npos ? rest.find(",<") : rest.find(", <");
    const std::string_view entry = mervane::trimWhitespace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto open = entry.find('<');
    const auto close = entry.find('>');
    // An entry must begin with '<' after trimming and contain a '>'; anything else is skipped
    // rather than treated as an error.
    if (open != 0 || close == std::string_view::npos) {
      continue;
    }
    const std::string_view params = entry.substr(close + 1);
    if (params.find("rel=\"next\"") == std::string_view::npos &&
        params.find("rel=next") == std::string_view::npos) {
      continue;
    }
    const std::string target(entry.substr(1, close - 1));
    // Setting the page URL first and then the target lets libcurl resolve a relative target
    // against it, so "<?cursor=x>; rel=\"next\"" on a page of /api/models/r/tree/main yields that
    // path with the new query.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    char* resolved = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, pageURL.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
      // Any URL that libcurl cannot parse or resolve ends the pagination as if there were no next
      // page.
      return std::nullopt;
    }
    std::string result(resolved);
    curl_free(resolved);
    return result;
  }
  return std::nullopt;
}

// "scheme://host:port" of a URL, empty when it does not parse.
std::string originOf(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  std::string origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return {};
    }
    origin += std::string(text) + "|";
    curl_free(text);
  }
  return origin;
}

// A folder entry the listing may descend into: strictly below the listed folder and free of ".."
// components, so that a hostile listing can neither loop nor leave the repository.
bool isSubfolder(const std::string& entry, const std::optional<std::string>& parent) {
  // With a parent "a", "a/b" passes while "ab/c", "a" and "a/" fail; with no parent (the root)
  // only the component check below applies.
  if (parent && !(entry.size() > parent->size() + 1 && entry.starts_with(*parent + "/"))) {
    return false;
  }
  std::string_view rest = entry;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Empty components reject a leading slash, a trailing slash and "a//b"; ".." rejects any step
    // upwards.
    if (rest.substr(0, slash) == ".." || rest.substr(0, slash).empty()) {
      return false;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

}  // namespace

HFTreeLister::HFTreeLister(HttpSession& session, const ModelRegistry& registry,
                           const DownloadConfig& config, const Deadline& deadline)
    : session_(session), registry_(registry), config_(config), deadline_(deadline) {}

// Checks the deadline before starting, then collects the body into page.body while the watchdog
// watches the flow of bytes.
HttpResponse HFTreeLister::fetchPage(const std::string& url, bool authorized,
                                     const std::string& label) const {
  throwIfPassed(deadline_, label);
  // Any byte is progress for a listing; a page silent for a whole window has stalled.
  StallWatchdog watchdog(config_.stallWindow, 1, [&] {
    logger_.warning("Listing of " + label + " stalled (no answer in " +
                    std::to_string(std::lround(config_.stallWindow)) + "s); cancelling.");
  });
  HttpResponse page;
  try {
    page.head = session_.stream(
        {url, {}, authorized, deadline_.bound(config_.timeout)}, {},
        [&](std::string_view data) {
          // The size check runs before appending, so the body never holds more than kMaxPageBytes;
          // the thrown error leaves the stream and propagates to the caller.
          if (page.body.size() + data.size() > kMaxPageBytes) {
            throw DownloadError::limitExceeded(
                label, "a page of the hub's listing is larger than " +
                           std::to_string(kMaxPageBytes / (1024 * 1024)) + " MiB");
          }
          page.body.append(data);
          watchdog.addBytes(static_cast<std::int64_t>(data.size()));
        },
        [&] { return watchdog.stalled(); });
  } catch (const NetworkError&) {
    // Stopping the watchdog first settles its state, so a stall is reported as such; otherwise a
    // passed deadline is reported, and only then the original network error.
    watchdog.stop();
    if (watchdog.stalled()) {
      throw DownloadError::stalled(label, config_.stallWindow);
    }
    throwIfPassed(deadline_, label);
    throw;
  }
  return page;
}

// complete may be null when the caller does not care whether a repeated cursor cut the listing
// short.
std::vector<RemoteFile> HFTreeLister::listTree(std::string_view remotePath,
                                               std::string_view revision,
                                               const std::optional<std::string>& startPath,
                                               const RepoIncludeRule& rule, bool* complete) const {
  Walk walk;
  listFolder(remotePath, revision, startPath, rule, 0, walk);
  if (complete) {
    *complete = walk.complete;
  }
  return std::move(walk.files);
}

void HFTreeLister::listFolder(std::string_view remotePath, std::string_view revision,
                              const std::optional<std::string>& path, const RepoIncludeRule& rule,
                              int depth, Walk& walk) const {
  // The label names the folder being listed, or the repository for the root, in every message and
  // error.
  const std::string label = path ? *path : std::string(remotePath);
  if (depth > kMaxDepth) {
    throw DownloadError::limitExceeded(
        label, "the hub's listing nests folders more than " + std::to_string(kMaxDepth) + " deep");
  }
  std::string pageURL = registry_.apiModels(remotePath, "tree/" + std::string(revision));
  if (path) {
    pageURL += "/" + encodeUrlPath(*path);
  }
  // Pages elsewhere than the hub (named by a Link header) are fetched without the token.
  const std::string hubOrigin = originOf(pageURL);
  // seen is per folder, so a cursor repeated within one folder is caught; pages are counted across
  // the whole walk through walk.pages.
  std::set<std::string> seen;
  std::vector<std::string> folders;
  while (true) {
    seen.insert(pageURL);
    if (++walk.pages > kMaxPages) {
      throw DownloadError::limitExceeded(
          label, "the hub's listing runs past " + std::to_string(kMaxPages) + " pages");
    }
    // The token is sent only when the page's origin matches the first page's; a Link cursor to
    // another host is fetched without it.
    const HttpResponse page = fetchPage(pageURL, originOf(pageURL) == hubOrigin, label);
    const long status = page.head.status;
    // Rate-limit statuses are checked before the generic range check so they carry the Retry-After
    // delay when the header parses.
    if (status == 429 || status == 503) {
      const std::string what = path ? "listing files in " + *path : "listing files";
      const auto retryAfter = page.head.header("retry-after");
      throw DownloadError::rateLimited(
          static_cast<int>(status),
          "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")",
          retryAfter ? parseRetryAfter(*retryAfter, std::chrono::system_clock::now())
                     : std::nullopt);
    }
    if (status == 404) {
      throw DownloadError::modelNotFound(label);
    }
    if (status < 200 || status > 299) {
      throw DownloadError::httpFailure(label, status);
    }
    // Only the first 512 bytes are inspected, after trimming, to tell an HTML error page from
    // JSON.
    const std::string_view head =
        mervane::trimWhitespace(std::string_view(page.body).substr(0, 512));
    if (head.starts_with("<") || looksLikeHtml(head)) {
      throw DownloadError::htmlErrorResponse(label, page.body.substr(0, 100));
    }
    // Parsing without exceptions yields a discarded value on malformed JSON, which fails the array
    // check and becomes invalidResponse.
    const auto entries = nlohmann::json::parse(page.body, nullptr, false);
    if (!entries.is_array()) {
      throw DownloadError(DownloadErrorCase::invalidResponse);
    }
    for (const auto& entry : entries) {
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
          (entry.contains("type") && !entry["type"].is_string())) {
        throw DownloadError(DownloadErrorCase::invalidResponse);
      }
      // An entry without a "type" gets an empty type and is neither a folder nor a file, so it is
      // skipped silently.
      const std::string entryPath = entry["path"];
      const std::string type = entry.value("type", "");
      if (type == "directory") {
        if (!isSubfolder(entryPath, path)) {
          logger_.warning("Ignoring listed folder outside " + label + ": " + entryPath);
        } else if (rule.descendsInto(entryPath)) {
          folders.push_back(entryPath);
        }
      } else if (type == "file" && rule.includesFile(entryPath)) {
        const auto size = entry.find("size");
        // A size that is absent or not an integer is stored as -1.
        walk.files.push_back({entryPath, size != entry.end() && size->is_number_integer()
                                             ? size->get<std::int64_t>()
                                             : -1});
      }
    }
    const auto next = nextPage(page.head.header("link"), pageURL);
    if (!next) {
      break;
    }
    // A repeated cursor would loop forever; the listing stops here with what it has and marks the
    // walk incomplete.
    if (seen.contains(*next)) {
      logger_.warning("Pagination cursor for " + (path ? *path : std::string("repo root")) +
                      " repeats " + *next + "; stopping after " + std::to_string(seen.size()) +
                      " page(s).");
      walk.complete = false;
      break;
    }
    pageURL = *next;
  }
  // Subfolders are listed after the folder's pages are done, each one level deeper, so the depth
  // limit counts nesting, not pages.
  for (const auto& folder : folders) {
    listFolder(remotePath, revision, folder, rule, depth + 1, walk);
  }
}

}  // namespace voxtrel
