/*
 * Runs HTTP requests through libcurl easy handles taken from a mutex-guarded pool inside Impl.
 * stream builds the header list, acquires a handle, has Impl::configure set it up and point every
 * callback at a stack Transfer, runs the transfer and returns the handle to the pool before
 * reporting any failure. The callbacks collect headers, deliver the head once before the body,
 * pass body pieces on and poll for cancellation; an exception from a caller's callback is stored
 * in the Transfer and rethrown after the transfer ends. Curl codes become NetworkError kinds
 * through kindOf.
 */
#include "VoxtrelAudio/Shared/Download/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "Common/TextTrim.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"

namespace voxtrel {

namespace {

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// "host:port" of a proxy setting, or nothing when it does not parse.
std::string proxyHostAndPort(const std::optional<std::string>& setting) {
  if (!setting) {
    return {};
  }
  const std::string text =
      setting->find("://") == std::string::npos ? "http://" + *setting : *setting;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  char* port = nullptr;
  std::string result;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    result = host;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      result += std::string(":") + port;
    }
  }
  curl_free(host);
  curl_free(port);
  return result;
}

// Maps each libcurl failure to the transport kind callers distinguish; every code not listed is
// other.
NetworkErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkErrorKind::timedOut;
    case CURLE_COULDNT_CONNECT:
      return NetworkErrorKind::cannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetworkErrorKind::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkErrorKind::dnsFailure;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetworkErrorKind::connectionLost;
    case CURLE_SSL_CONNECT_ERROR:
      return NetworkErrorKind::secureConnectionFailed;
    case CURLE_AGAIN:
      return NetworkErrorKind::resourceUnavailable;
    case CURLE_ABORTED_BY_CALLBACK:
      return NetworkErrorKind::cancelled;
    default:
      return NetworkErrorKind::other;
  }
}

// State of one transfer, reached from libcurl's callbacks. Callbacks never let an exception
// cross into libcurl: they store it and stop the transfer.
struct Transfer {
  // The callback pointers refer to the std::function arguments of stream and are valid only while
  // it runs.
  CURL* handle = nullptr;
  const std::function<void(const HttpResponseHead&)>* onHead = nullptr;
  const std::function<void(std::string_view)>* onData = nullptr;
  const std::function<bool()>* shouldCancel = nullptr;
  HttpResponseHead head;
  bool headDelivered = false;
  std::exception_ptr failure;

  // Runs at most once: on the first body bytes, or after a successful transfer with an empty body;
  // the status is read from the handle at that moment, after any redirects.
  void deliverHead() {
    if (headDelivered) {
      return;
    }
    headDelivered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (onHead && *onHead) {
      (*onHead)(head);
    }
  }
};

// Each "HTTP/" status line starts a new response, so clearing the map keeps only the final
// response's headers after redirects. Names are trimmed and lower-cased; a repeated header keeps
// its last value, and lines without a colon, such as the blank end line, are ignored.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->head.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers[lowerCase(mervane::trimWhitespace(line.substr(0, colon)))] =
        std::string(mervane::trimWhitespace(line.substr(colon + 1)));
  }
  // Returning the full length tells libcurl to go on.
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->deliverHead();
    (*transfer->onData)(std::string_view(data, size * count));
    // Returning anything but the full length, here 0, makes libcurl abort the transfer; stream
    // then rethrows the stored exception.
    return size * count;
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which kindOf maps to
    // cancelled; an empty or absent shouldCancel never cancels.
    return transfer->shouldCancel && *transfer->shouldCancel && (*transfer->shouldCancel)() ? 1 : 0;
  } catch (...) {
    transfer->failure = std::current_exception();
    return 1;
  }
}

}  // namespace

// The lookup is exact: the name must already be lower case, as onHeaderLine stores it.
std::optional<std::string> HttpResponseHead::header(std::string_view lowerCaseName) const {
  const auto found = headers.find(std::string(lowerCaseName));
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

struct HttpSession::Impl {
  std::optional<std::string> token;
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  std::mutex mutex;
  std::vector<CURL*> idle;

  // Reuses an idle handle when there is one so its kept-alive connections serve the next request;
  // otherwise creates a new one.
  CURL* acquire() {
    std::scoped_lock lock(mutex);
    if (idle.empty()) {
      CURL* handle = curl_easy_init();
      if (!handle) {
        throw NetworkError(NetworkErrorKind::resourceUnavailable, "cannot create an HTTP handle");
      }
      return handle;
    }
    CURL* handle = idle.back();
    idle.pop_back();
    return handle;
  }

  void release(CURL* handle) {
    // curl_easy_reset clears the previous request's options and callback pointers, which refer to
    // a finished Transfer, before the handle can be reused; it runs outside the lock.
    curl_easy_reset(handle);
    std::scoped_lock lock(mutex);
    idle.push_back(handle);
  }

  void configure(CURL* handle, const HttpRequest& request, curl_slist* headers,
                 Transfer& transfer) const {
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // No signals, since several threads may run transfers at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Both the first request and every redirect are limited to http and https.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With 0, libcurl drops credentials when a redirect leads to another host.
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    // A negative timeout is clamped to 0, which libcurl reads as no limit; 2.5 seconds becomes
    // 2500 ms.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max(0.0, request.timeoutSeconds) * 1000.0));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "VoxtrelAudio");
    const bool secure = request.url.starts_with("https:");
    // The proxy follows the request's scheme; an empty proxy string disables proxying for that
    // request.
    curl_easy_setopt(handle, CURLOPT_PROXY, (secure ? httpsProxy : httpProxy).c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
    if (request.authorized && token) {
      // Bearer authentication rather than a raw header: libcurl then keeps the token from every
      // host but the one the request was made for.
      curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
      curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, token->c_str());
    }
    // The header list stays owned by stream and must outlive curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default; turning them on is what lets onProgress poll
    // shouldCancel.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
};

HttpSession::HttpSession(const DownloadEnvironment& environment) : impl_(std::make_unique<Impl>()) {
  // Global libcurl setup is paired with curl_global_cleanup in the destructor.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->token = environment.huggingFaceToken;
  impl_->httpsProxy = proxyHostAndPort(environment.httpsProxy);
  impl_->httpProxy = proxyHostAndPort(environment.httpProxy);
  impl_->noProxy = environment.noProxy.value_or("");
}

HttpSession::~HttpSession() {
  // Only idle handles are cleaned up here.
  for (CURL* handle : impl_->idle) {
    curl_easy_cleanup(handle);
  }
  curl_global_cleanup();
}

HttpResponse HttpSession::fetch(const HttpRequest& request) {
  HttpResponse response;
  response.head =
      stream(request, {}, [&](std::string_view data) { response.body.append(data); }, {});
  return response;
}

HttpResponseHead HttpSession::stream(const HttpRequest& request,
                                     const std::function<void(const HttpResponseHead&)>& onHead,
                                     const std::function<void(std::string_view)>& onData,
                                     const std::function<bool()>& shouldCancel) {
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& line : request.headers) {
    // On failure curl_slist_append leaves the old list intact, so it is still freed; on success
    // the returned head includes the old nodes, so ownership moves to it without freeing them.
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) {
      throw NetworkError(NetworkErrorKind::resourceUnavailable, "cannot build request headers");
    }
    headers.release();
    headers.reset(extended);
  }
  CURL* handle = impl_->acquire();
  Transfer transfer;
  transfer.handle = handle;
  transfer.onHead = &onHead;
  transfer.onData = &onData;
  transfer.shouldCancel = &shouldCancel;
  impl_->configure(handle, request, headers.get(), transfer);
  const CURLcode code = curl_easy_perform(handle);
  // After a successful transfer the head is delivered even if no body byte arrived, so onHead
  // always runs once on success.
  if (code == CURLE_OK) {
    try {
      transfer.deliverHead();
    } catch (...) {
      transfer.failure = std::current_exception();
    }
  }
  // The handle goes back to the pool before anything is thrown, so a failed request does not lose
  // it.
  impl_->release(handle);
  // A stored callback exception wins over the curl code, which in that case only reports the abort
  // the callback caused.
  if (transfer.failure) {
    std::rethrow_exception(transfer.failure);
  }
  if (code != CURLE_OK) {
    throw NetworkError(kindOf(code), curl_easy_strerror(code));
  }
  return transfer.head;
}

}  // namespace voxtrel
