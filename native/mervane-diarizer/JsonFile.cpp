/*
 * Loads a diarizer input file as JSON. readCapped pulls the whole file in through POSIX reads
 * under a size cap. readJsonFile parses that text with exceptions off and turns a failed parse
 * into JsonFileError. jsonInteger narrows an already parsed value to a signed 64-bit integer, or
 * to nothing.
 */
#include "JsonFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace mervane::diarizer {

namespace {

// At most one byte more than the limit, so that an endless source costs no more than that.
std::string readCapped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw JsonFileError("cannot read " + path.string() + ": " +
                        std::generic_category().message(errno));
  }
  std::string text;
  char buffer[1 << 16];
  // The loop keeps reading while the text is within the cap and stops after the read that pushes
  // it past. The check after the loop then refuses the file.
  while (text.size() <= kJsonFileMaxBytes) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried rather than reported.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      throw JsonFileError("cannot read " + path.string() + ": " +
                          std::generic_category().message(error));
    }
    // A zero count is end of file, the only normal way out below the cap.
    if (count == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (text.size() > kJsonFileMaxBytes) {
    throw JsonFileError(path.string() + " is larger than " +
                        std::to_string(kJsonFileMaxBytes >> 20) + " MiB");
  }
  return text;
}

}  // namespace

nlohmann::json readJsonFile(const std::filesystem::path& path) {
  // With no callback and exceptions off, bad text gives a discarded value instead of throwing, so
  // every failure here surfaces as JsonFileError.
  auto parsed = nlohmann::json::parse(readCapped(path), nullptr, false);
  if (parsed.is_discarded()) {
    throw JsonFileError(path.string() + " is not JSON");
  }
  return parsed;
}

std::optional<std::int64_t> jsonInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, gives nullopt instead of wrapping
    // negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace mervane::diarizer
