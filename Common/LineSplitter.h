#pragma once
// Splits a byte stream into lines at each line feed, however the bytes arrive: a line split over
// several reads comes out once, several lines in one read come out one by one. Bytes after the
// last line feed wait in `pending()`; what a protocol does with an unterminated last line is the
// caller's choice. A line longer than the splitter's limit is not kept whole: it comes out cut to
// limit + 1 bytes (so the caller can tell it was too long), and the rest of it is dropped as it
// arrives, so memory stays bounded whatever the input. Not thread-safe; one reader owns one
// splitter.

#include <optional>
#include <string>
#include <string_view>

namespace mervane {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLineBytes = std::string::npos)
      : cutAt_(maxLineBytes == std::string::npos ? maxLineBytes : maxLineBytes + 1) {}
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line without its line feed.
  std::optional<std::string> nextLine();
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t searched_ = 0;
  std::size_t cutAt_;
};

}  // namespace mervane
