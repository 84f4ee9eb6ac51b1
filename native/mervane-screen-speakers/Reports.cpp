#include "Reports.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Common/JsonWriter.h"

namespace mervane::screen {

namespace {

constexpr std::size_t tagWidth = 5;
constexpr int maxDumpIndent = 40;

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) {
      text += separator;
    }
    text += name;
  }
  return text;
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((millis + 1000) % 1000));
  return text;
}

std::string logLine(std::string_view time, std::string_view tag, std::string_view message) {
  std::string field(tag.substr(0, tagWidth));
  field.resize(tagWidth, ' ');
  return "[" + std::string(time) + "] " + field + " " + std::string(message);
}

std::string startMessage(bool diffMode, bool contextMode) {
  std::string message = "watching Zoom + Google Meet (poll " + shortestDecimal(pollSeconds) + "s)";
  if (diffMode) {
    message += ", diff on";
  }
  if (contextMode) {
    message += ", context on";
  }
  return message + " — Ctrl-C to stop";
}

std::string foundMessage(std::string_view app, std::string_view title) {
  return "found " + std::string(app) + " window \"" + std::string(title) + "\"";
}

std::string lostMessage(std::string_view app) {
  return "lost " + std::string(app) + " window";
}

std::string contextMessage(std::string_view context) {
  return "🖥  " + std::string(context);
}

std::string speakerMessage(const std::vector<std::string>& names) {
  return "🎙  speaker: " + (names.empty() ? std::string("—") : joined(names, " + "));
}

std::string participantsMessage(const std::vector<std::string>& names) {
  return "👥 participants (" + std::to_string(names.size()) + "): " + joined(names, ", ");
}

std::string readyJson() {
  return *JsonWriter().beginObject().key("type").value("ready").endObject().finish();
}

std::optional<std::string> speakersJson(const std::vector<std::string>& names) {
  JsonWriter writer;
  writer.beginObject().key("type").value("speakers").key("names").beginArray();
  for (const auto& name : names) {
    writer.value(name);
  }
  return writer.endArray().endObject().finish();
}

std::string notTrustedJson() {
  return *JsonWriter()
              .beginObject()
              .key("type")
              .value("error")
              .key("error")
              .value("accessibility-not-trusted")
              .endObject()
              .finish();
}

std::string dumpHeader(std::string_view app, std::string_view title) {
  return "=== " + std::string(app) + ": " + std::string(title) + " ===";
}

std::optional<std::string> dumpLine(const Node& node) {
  if (node.texts.empty() && node.classes.empty()) {
    return std::nullopt;
  }
  std::string line(2 * static_cast<std::size_t>(std::clamp(node.depth, 0, maxDumpIndent)), ' ');
  line += node.role + " ";
  for (std::size_t i = 0; i < node.texts.size(); ++i) {
    line += (i == 0 ? "\"" : " \"") + node.texts[i] + "\"";
  }
  if (!node.classes.empty()) {
    line += " ." + node.classes;
  }
  return line;
}

}  // namespace mervane::screen
