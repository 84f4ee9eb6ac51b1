#pragma once
// The little HTTP/1.1 the local hub speaks: one request per connection, read whole, and answers
// written with a Content-Length and "Connection: close".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel::testing {

struct WireRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names

  std::optional<std::string> header(const std::string& name) const;
};

// Reads a request head from a connected socket; nothing on a closed, silent or oversized one.
std::optional<WireRequest> readRequest(int fd);
// Writes all of `data`; false when the peer went away.
bool sendAll(int fd, std::string_view data);
// The path of a request target with its %XX escapes decoded; nothing when an escape is malformed.
std::optional<std::string> decodePercentEscapes(std::string_view path);
// Status line and headers of an answer with a body of `length` bytes.
std::string answerHead(int status, const std::vector<std::string>& headers, std::size_t length);

}  // namespace voxtrel::testing
