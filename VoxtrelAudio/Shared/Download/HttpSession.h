#pragma once
// The one HTTP session of the download layer: a pool of reusable transfer handles (keeping their
// connections alive between requests), the proxies of the environment and the hub token.
// Thread-safe: any number of threads may run requests at once, each on its own pooled handle.
// The token is sent only to the host a request was made for, never after a redirect to another
// host, and is never logged.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"

namespace voxtrel {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  bool authorized = false;           // carry the hub token when one is set
  double timeoutSeconds = 0.0;       // whole request; 0 for none
};

// Status and headers of the final response (after redirects). Header names are lower case.
struct HttpResponseHead {
  long status = 0;
  std::map<std::string, std::string> headers;

  std::optional<std::string> header(std::string_view lowerCaseName) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

class HttpSession {
 public:
  explicit HttpSession(const DownloadEnvironment& environment);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Runs a request and keeps the whole body. Transport failures throw `NetworkError`.
  HttpResponse fetch(const HttpRequest& request);

  // Runs a request and streams the body. `onHead` is called once, before the first body bytes;
  // `onData` gets the body in pieces; `shouldCancel` is polled about once per second or more
  // often and ends the transfer with a cancelled `NetworkError` when it returns true. Exceptions
  // thrown by the callbacks end the transfer and are rethrown here.
  HttpResponseHead stream(const HttpRequest& request,
                          const std::function<void(const HttpResponseHead&)>& onHead,
                          const std::function<void(std::string_view)>& onData,
                          const std::function<bool()>& shouldCancel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrel
