/*
 * A loopback HTTP server that imitates a model hub from a folder on disk. It answers paginated
 * JSON listings under /api/models/<repo>/tree/<revision>/<path> and file downloads under
 * /<repo>/resolve/<revision>/<path>. The constructor binds and starts an acceptor thread, which
 * polls and gives each connection its own thread; that thread reads one request, decodes it,
 * dispatches it and closes. Fault rules given in the options or added later make matching requests
 * misbehave, each use consuming one count. A single mutex guards the options, the request log, the
 * counters and the stopping flag. The destructor sets that flag, wakes paused handlers and joins
 * every thread.
 */
#include "VoxtrelAudio/Shared/Download/Testing/LocalHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "VoxtrelAudio/Shared/Download/Testing/HttpWire.h"

namespace voxtrel::testing {

namespace fs = std::filesystem;

namespace {

// Read in binary mode so bytes are served unchanged.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// "org/repo" and the rest of a target below a fixed marker ("/tree/" or "/resolve/").
struct Split {
  std::string repo;
  std::string revision;
  std::string path;

  // Repository or path with a ".." that could reach above the served folder.
  bool leavesRoot() const {
    // Any ".." substring is refused, including inside names such as "a..b".
    return repo.find("..") != std::string::npos || path.find("..") != std::string::npos;
  }
};

// With marker "/resolve/", "org/repo/resolve/main/a/b.bin" splits into repo "org/repo", revision
// "main" and path "a/b.bin". Without a slash after the revision, the path is empty. Only the first
// occurrence of the marker counts.
std::optional<Split> splitTarget(const std::string& target, const std::string& marker) {
  const auto at = target.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  Split split;
  split.repo = target.substr(0, at);
  const std::string rest = target.substr(at + marker.size());
  const auto slash = rest.find('/');
  split.revision = rest.substr(0, slash);
  split.path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  return split;
}

// Whether `path` (after every symbolic link in it is followed) lies inside `root`.
bool staysInside(const fs::path& root, const fs::path& path) {
  // canonical needs root to exist; weakly_canonical lets the target's tail be missing, which is
  // rejected later by the file-type checks.
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  const fs::path target = error ? fs::path() : fs::weakly_canonical(path, error);
  if (error) {
    return false;
  }
  // Compares whole path components, so with root /srv the path /srv/x is inside but /srvx is not.
  return std::mismatch(base.begin(), base.end(), target.begin(), target.end()).first == base.end();
}

// Body of the html200 rule: a 200 answer that is neither the expected JSON nor the file.
constexpr const char* kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Too busy</title></head><body>Try later</body></html>\n";

}  // namespace

// Maps the textual names of fault rules to their kinds; an unknown name gives nothing.
std::optional<HubFault> hubFaultNamed(const std::string& name) {
  static const std::map<std::string, HubFault> kNames = {
      {"429", HubFault::rateLimited429},
      {"503", HubFault::unavailable503},
      {"416", HubFault::rangeRejected416},
      {"html", HubFault::html200},
      {"cut", HubFault::cutShort},
      {"stall", HubFault::stall},
      {"wrong-size", HubFault::wrongSize},
      {"repeat-cursor", HubFault::repeatingCursor},
      {"endless", HubFault::endlessBody},
      {"endless-pages", HubFault::endlessPages},
      {"endless-folders", HubFault::endlessFolders}};
  const auto found = kNames.find(name);
  return found == kNames.end() ? std::nullopt : std::optional(found->second);
}

struct LocalHub::Impl {
  HubOptions options;
  int listenFd = -1;
  int port = 0;
  // Guards options, log, activeFiles, maxActiveFiles, stopping and connections.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<HubRequest> log;
  // activeFiles counts file answers from logging to the end of their delay; maxActiveFiles keeps
  // the highest count seen, for maxConcurrentFiles.
  int activeFiles = 0;
  int maxActiveFiles = 0;
  // Connection threads with a flag each sets when it is done, so that finished ones are joined
  // while the hub keeps running.
  struct Connection {
    std::thread thread;
    // Shared between the list entry and the thread, so the flag stays alive whichever is released
    // first.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections;
  std::thread acceptor;

  // The first rule of `kind` that matches and still has uses left; uses one.
  std::optional<HubFaultRule> takeFault(HubFault kind, const std::string& target) {
    // A rule matches while times is not zero. A negative times is never decremented, so it applies
    // indefinitely. An empty pathContains matches every target. Earlier rules win, and a copy is
    // returned.
    std::scoped_lock lock(mutex);
    for (auto& rule : options.faults) {
      if (rule.fault == kind && rule.times != 0 &&
          target.find(rule.pathContains) != std::string::npos) {
        if (rule.times > 0) {
          --rule.times;
        }
        return rule;
      }
    }
    return std::nullopt;
  }

  // Returns as soon as stopping is set, so the destructor never waits out a long delay or stall.
  void pause(double seconds) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping; });
  }

  // Stores only whether an authorization header was present, not its value.
  void record(const WireRequest& request, int status) {
    std::scoped_lock lock(mutex);
    log.push_back({request.target, request.header("range"), request.header("if-range"),
                   request.header("authorization").has_value(), status});
  }

  bool answer(int fd, const WireRequest& request, int status,
              const std::vector<std::string>& headers, const std::string& body) {
    // Logged before sending, so a request appears in the log even if the peer has gone.
    record(request, status);
    return sendAll(fd, answerHead(status, headers, body.size()) + body);
  }

  // A head announcing a body far larger than any file, then `piece` again and again until the
  // client goes away or the hub stops.
  void answerEndlessly(int fd, const std::vector<std::string>& headers, std::string_view first,
                       std::string_view piece) {
    // The announced length is 2^40 bytes. The loop ends when a send fails or the hub is stopping,
    // checking the flag once per piece.
    if (!sendAll(fd, answerHead(200, headers, std::size_t{1} << 40)) || !sendAll(fd, first)) {
      return;
    }
    while (sendAll(fd, piece)) {
      std::scoped_lock lock(mutex);
      if (stopping) {
        return;
      }
    }
  }

  // Headers and the first bytes of a body, then silence.
  void answerThenStall(int fd, int status, const std::vector<std::string>& headers,
                       std::string_view body, double seconds) {
    if (sendAll(fd, answerHead(status, headers, body.size()))) {
      // Sends half the body but at most 16 bytes: 5 bytes of a 10-byte body, 16 of a 100-byte one.
      // The connection is closed only after the pause.
      sendAll(fd, body.substr(0, std::min<std::size_t>(body.size() / 2, 16)));
      pause(seconds);
    }
  }

  // 429, 503 or an HTML page, when a rule says so.
  bool misbehaved(int fd, const WireRequest& request) {
    // A 429 rule is checked before a 503 rule, and one rule handles the whole request. The
    // Retry-After value is copied from the rule verbatim.
    for (auto kind : {HubFault::rateLimited429, HubFault::unavailable503}) {
      if (auto rule = takeFault(kind, request.target)) {
        const int status = kind == HubFault::rateLimited429 ? 429 : 503;
        answer(fd, request, status, {"Retry-After: " + rule->retryAfter}, "{\"error\":\"busy\"}");
        return true;
      }
    }
    if (takeFault(HubFault::html200, request.target)) {
      answer(fd, request, 200, {"Content-Type: text/html; charset=utf-8"}, kHtmlPage);
      return true;
    }
    return false;
  }

  void serveTree(int fd, const WireRequest& request, const Split& split, const std::string& query) {
    const std::vector<std::string> json = {"Content-Type: application/json"};
    if (takeFault(HubFault::endlessBody, request.target)) {
      record(request, 200);
      // Opens a JSON array and then repeats one file entry without ever closing it.
      answerEndlessly(fd, json, "[", R"({"type":"file","path":"x.json","size":2},)");
      return;
    }
    if (takeFault(HubFault::endlessFolders, request.target)) {
      // Each listing returns one directory a level deeper: "" gives "d", and "d" gives "d/d".
      const std::string deeper = (split.path.empty() ? "" : split.path + "/") + "d";
      answer(
          fd, request, 200, json,
          nlohmann::json::array({{{"type", "directory"}, {"path", deeper}, {"size", 0}}}).dump());
      return;
    }
    const fs::path folder = options.root / split.repo / split.path;
    // Paths that leave the root, resolve outside it or are not directories all get the same 404.
    if (split.leavesRoot() || !staysInside(options.root, folder) || !fs::is_directory(folder)) {
      answer(fd, request, 404, {}, "{\"error\":\"not found\"}");
      return;
    }
    nlohmann::json entries = nlohmann::json::array();
    std::vector<fs::directory_entry> children(fs::directory_iterator(folder), {});
    // Sorting by path makes the listing order, and so each page, independent of the filesystem.
    std::sort(children.begin(), children.end());
    // One use of the rule adds 7 to every file size in this listing.
    const bool wrongSize = takeFault(HubFault::wrongSize, request.target).has_value();
    for (const auto& child : children) {
      // Skips entries, such as symbolic links, that resolve outside the root.
      if (!staysInside(options.root, child.path())) {
        continue;
      }
      const std::string path =
          (split.path.empty() ? "" : split.path + "/") + child.path().filename().string();
      if (child.is_directory()) {
        entries.push_back({{"type", "directory"}, {"path", path}, {"size", 0}});
      } else {
        const auto size = static_cast<std::int64_t>(child.file_size()) + (wrongSize ? 7 : 0);
        entries.push_back({{"type", "file"}, {"path", path}, {"size", size}});
      }
    }
    // Extra paths appear only in the repository's top-level listing, each with size 10, whether or
    // not a file exists behind them.
    if (split.path.empty()) {
      std::scoped_lock lock(mutex);
      for (const auto& extra : options.extraListingPaths) {
        entries.push_back({{"type", "file"}, {"path", extra}, {"size", 10}});
      }
    }
    int pageSize = 1;
    {
      std::scoped_lock lock(mutex);
      pageSize = std::max(1, options.pageSize);
    }
    // A non-numeric cursor makes stoi throw, which serve answers with 400. With page size 2,
    // cursor 3 starts at entry 6.
    const int cursor = query.starts_with("cursor=") ? std::stoi(query.substr(7)) : 0;
    const auto first = static_cast<std::size_t>(cursor * pageSize);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = first; i < entries.size() && i < first + pageSize; ++i) {
      page.push_back(entries[i]);
    }
    std::vector<std::string> headers = json;
    const bool endless = takeFault(HubFault::endlessPages, request.target).has_value();
    // A next link is added while entries remain, or on every page under endlessPages, even past
    // the end where the page is empty. The link reuses the raw target path with the hub's own
    // port.
    if (first + pageSize < entries.size() || endless) {
      const bool repeat =
          cursor >= 1 && takeFault(HubFault::repeatingCursor, request.target).has_value();
      const std::string path = request.target.substr(0, request.target.find('?'));
      headers.push_back("Link: <http://127.0.0.1:" + std::to_string(port) + path + "?cursor=" +
                        std::to_string(repeat ? cursor : cursor + 1) + ">; rel=\"next\"");
    }
    // The listing's status and headers go out, then part of the page and silence.
    if (const auto stall = takeFault(HubFault::stall, request.target)) {
      record(request, 200);
      answerThenStall(fd, 200, headers, page.dump(), stall->stallSeconds);
      return;
    }
    answer(fd, request, 200, headers, page.dump());
  }

  void serveFile(int fd, const WireRequest& request, const Split& split) {
    std::string redirect;
    {
      std::scoped_lock lock(mutex);
      redirect = options.redirectTo;
    }
    // With a redirect base set, every file request gets a 302 to that base plus the full target,
    // before any existence or range check.
    if (!redirect.empty()) {
      answer(fd, request, 302, {"Location: " + redirect + request.target}, "");
      return;
    }
    const fs::path file = options.root / split.repo / split.path;
    if (split.leavesRoot() || !staysInside(options.root, file) || !fs::is_regular_file(file)) {
      answer(fd, request, 404, {}, "Entry not found");
      return;
    }
    const std::string bytes = readFile(file);
    // The ETag is built from the size and std::hash of the content, so it is stable within one run
    // for unchanged bytes.
    const std::string etag = "\"" + std::to_string(bytes.size()) + "-" +
                             std::to_string(std::hash<std::string>{}(bytes)) + "\"";
    const auto range = request.header("range");
    // The range-rejection rule is used only by requests that carry a Range header.
    if (range && takeFault(HubFault::rangeRejected416, request.target)) {
      answer(fd, request, 416, {"Content-Range: bytes */" + std::to_string(bytes.size())}, "");
      return;
    }
    std::size_t offset = 0;
    const auto ifRange = request.header("if-range");
    // Only "bytes=N-" is understood: stoull reads the leading digits, so "bytes=100-199" still
    // sends from 100 to the end. A mismatched If-Range ignores the range and sends the whole file
    // with 200. Offset 0 also gives 200.
    if (range && range->starts_with("bytes=") && (!ifRange || *ifRange == etag)) {
      offset = std::stoull(range->substr(6));
      // An offset at or past the end gets 416, naming the full size.
      if (offset >= bytes.size()) {
        answer(fd, request, 416, {"Content-Range: bytes */" + std::to_string(bytes.size())}, "");
        return;
      }
    }
    const int status = offset > 0 ? 206 : 200;
    std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: " + etag};
    if (offset > 0) {
      // For a 1000-byte file from offset 400 this gives "bytes 400-999/1000".
      headers.push_back("Content-Range: bytes " + std::to_string(offset) + "-" +
                        std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
    }
    const std::string_view body = std::string_view(bytes).substr(offset);
    record(request, status);
    double delay = 0;
    {
      std::scoped_lock lock(mutex);
      // Raised before the delay and lowered after it, so overlapping delayed requests show up in
      // maxActiveFiles.
      maxActiveFiles = std::max(maxActiveFiles, ++activeFiles);
      delay = options.fileDelaySeconds;
    }
    pause(delay);
    {
      // Counted until the answer starts: a client cannot start another request on the same
      // worker before it has received this one.
      std::scoped_lock lock(mutex);
      --activeFiles;
    }
    if (takeFault(HubFault::endlessBody, request.target)) {
      // Sends the real body and then 64 KiB chunks of 'e' beyond the announced size.
      answerEndlessly(fd, headers, body, std::string(65536, 'e'));
      return;
    }
    if (const auto stall = takeFault(HubFault::stall, request.target)) {
      answerThenStall(fd, status, headers, body, stall->stallSeconds);
      return;
    }
    // Under this rule the full length is announced but only half is sent before closing: 2048 of
    // 4096 bytes.
    const auto cut = takeFault(HubFault::cutShort, request.target);
    if (sendAll(fd, answerHead(status, headers, body.size()))) {
      sendAll(fd, cut ? body.substr(0, body.size() / 2) : body);
    }
  }

  void dispatch(int fd, const WireRequest& request, const std::string& path,
                const std::string& query) {
    // Rate limits and the HTML page apply to any target before routing.
    if (misbehaved(fd, request)) {
      return;
    }
    if (path.starts_with("/api/models/")) {
      // Strips the 12-character "/api/models/" prefix; an API path without "/tree/" gets 404.
      if (const auto split = splitTarget(path.substr(12), "/tree/")) {
        serveTree(fd, request, *split, query);
      } else {
        answer(fd, request, 404, {}, "{}");
      }
    } else if (const auto split = splitTarget(path.substr(1), "/resolve/")) {
      serveFile(fd, request, *split);
    } else {
      answer(fd, request, 404, {}, "Not found");
    }
  }

  void serve(int fd) {
    // A 5 s receive timeout lets a silent client end readRequest, and with it this thread.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (const auto request = readRequest(fd)) {
      const std::string target = request->target;
      // Only the path is percent-decoded; the query is kept raw for the cursor.
      const auto path = decodePercentEscapes(target.substr(0, target.find('?')));
      const std::string query =
          target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
      try {
        if (!path) {
          throw std::invalid_argument("malformed escape");
        }
        dispatch(fd, *request, *path, query);
      } catch (const std::exception&) {
        // A malformed target, cursor or range; nothing was sent yet.
        answer(fd, *request, 400, {}, "Bad request");
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void acceptLoop() {
    // Checks stopping every pass; the 50 ms poll timeout bounds how long the destructor waits for
    // this loop to end.
    while (true) {
      {
        std::scoped_lock lock(mutex);
        if (stopping) {
          return;
        }
      }
      pollfd listening{listenFd, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      std::scoped_lock lock(mutex);
      // Finished connection threads are joined and dropped here, so the list does not grow over a
      // long test.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back({std::thread([this, fd, done] {
                               // done is set only after serve has closed the socket, so joining a
                               // thread whose flag is set does not block.
                               serve(fd);
                               *done = true;
                             }),
                             done});
    }
  }
};

// Listens only on loopback, on options.port or on a port the system picks when that is 0;
// getsockname reads back the port actually bound. SO_REUSEADDR allows a fixed port to be rebound
// right after a previous hub closed it.
LocalHub::LocalHub(HubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(impl_->options.port));
  socklen_t length = sizeof address;
  if (impl_->listenFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (impl_->listenFd >= 0) {
      ::close(impl_->listenFd);
    }
    // The socket is closed before throwing; no thread has been started yet.
    throw std::runtime_error("local hub: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  // Started last, after the port is known.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// The acceptor is joined before the connections, so no new connection can be appended while they
// are joined. The listening socket is closed last.
LocalHub::~LocalHub() {
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->acceptor.join();
  for (auto& connection : impl_->connections) {
    connection.thread.join();
  }
  ::close(impl_->listenFd);
}

int LocalHub::port() const {
  return impl_->port;
}

std::string LocalHub::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Rules may be added while the hub runs; the next matching request uses them.
void LocalHub::addFault(const HubFaultRule& rule) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.faults.push_back(rule);
}

// Read under the lock by each file request, so a change affects only later requests.
void LocalHub::setFileDelay(double seconds) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.fileDelaySeconds = seconds;
}

void LocalHub::setPageSize(int entries) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.pageSize = entries;
}

void LocalHub::setExtraListingPaths(std::vector<std::string> paths) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.extraListingPaths = std::move(paths);
}

void LocalHub::setRedirectTo(std::string baseURL) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.redirectTo = std::move(baseURL);
}

// Returns a copy, in the order the answers were logged.
std::vector<HubRequest> LocalHub::requests() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->log;
}

int LocalHub::maxConcurrentFiles() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->maxActiveFiles;
}

}  // namespace voxtrel::testing
