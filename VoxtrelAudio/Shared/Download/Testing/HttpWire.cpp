/*
 * Minimal HTTP/1.1 helpers for the local hub. readRequest gathers bytes until the blank line that
 * ends the request head, then parses the request line and headers into a WireRequest with
 * lower-cased names. It never reads a body. sendAll repeats partial sends until everything is
 * written, and answerHead builds the status line and headers. decodePercentEscapes turns %XX
 * escapes in a path back into bytes.
 */
#include "VoxtrelAudio/Shared/Download/Testing/HttpWire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Common/TextTrim.h"

namespace voxtrel::testing {

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Unlisted codes still get a reason phrase, so the status line always has three parts.
std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Names must be passed in lower case, because readRequest stores them lower-cased.
std::optional<std::string> WireRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::nullopt : std::optional(found->second);
}

std::optional<WireRequest> readRequest(int fd) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed, and a negative value an error or receive timeout. The size limit
    // is checked before appending, so a head can reach about 64 KiB plus one buffer before being
    // refused.
    if (n <= 0 || data.size() > 65536) {
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // The head is split at newlines. The trailing carriage return on the request line is skipped by
  // the >> extractions, since it counts as whitespace.
  std::istringstream lines(data.substr(0, data.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);
  std::istringstream requestLine(line);
  std::string method;
  WireRequest request;
  // The method is read and discarded; every method is answered the same way.
  requestLine >> method >> request.target;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    // Lines without a colon are skipped. A repeated header keeps its last value.
    if (colon != std::string::npos) {
      request.headers[lowerCase(std::string(mervane::trimWhitespace(line.substr(0, colon))))] =
          std::string(mervane::trimWhitespace(line.substr(colon + 1)));
    }
  }
  return request;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer return an error instead of raising SIGPIPE in the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Every answer states its length and closes the connection, so clients never reuse a socket.
std::string answerHead(int status, const std::vector<std::string>& headers, std::size_t length) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  for (const auto& header : headers) {
    text += header + "\r\n";
  }
  return text + "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Decodes "a%2Fb" to "a/b". A '%' without two hex digits after it, as in "%4" at the end or "%zz",
// gives nothing. A '+' is kept as is.
std::optional<std::string> decodePercentEscapes(std::string_view path) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // For "%41" (size 3, i = 0), i + 2 = 2 is still inside, so the escape is read.
    if (i + 2 >= path.size() || digit(path[i + 1]) < 0 || digit(path[i + 2]) < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(digit(path[i + 1]) * 16 + digit(path[i + 2]));
    i += 2;
  }
  return decoded;
}

}  // namespace voxtrel::testing
