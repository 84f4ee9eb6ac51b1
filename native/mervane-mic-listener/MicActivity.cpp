/*
 * Builds the listener's report lines and decides when to print them. applicationName takes the
 * first non-empty of application id and binary, else "pid:" with the id or -1. attributionSuffix
 * joins each side's names in set order. MicPublisher::publish treats a missing or stopped snapshot
 * as idle. It holds back unnamed activity for up to ATTRIBUTION_RETRIES calls while the server
 * lists streams. Every line goes through emit, which drops a repeat of the last printed line.
 */
#include "MicActivity.h"

namespace mervane::mic {

namespace {

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ",") + name;
  }
  return text;
}

}  // namespace

std::string applicationName(std::optional<std::string_view> applicationId,
                            std::optional<std::string_view> processBinary,
                            std::optional<long long> processId) {
  if (applicationId && !applicationId->empty()) {
    return std::string(*applicationId);
  }
  if (processBinary && !processBinary->empty()) {
    return std::string(*processBinary);
  }
  return "pid:" + std::to_string(processId.value_or(-1));
}

std::string attributionSuffix(const AudioSnapshot& snapshot) {
  if (snapshot.inputApplications.empty() && snapshot.outputApplications.empty()) {
    return "";
  }
  return ":in=" + joined(snapshot.inputApplications) +
         "|out=" + joined(snapshot.outputApplications);
}

bool MicPublisher::publish(const std::optional<AudioSnapshot>& snapshot) {
  if (!snapshot || !snapshot->deviceRunning) {
    pendingAttributionRetries_ = 0;
    emit("mic:idle");
    return false;
  }
  const std::string suffix = attributionSuffix(*snapshot);
  if (suffix.empty() && snapshot->audioProcessCount > 0 &&
      pendingAttributionRetries_ < ATTRIBUTION_RETRIES) {
    ++pendingAttributionRetries_;
    return true;
  }
  pendingAttributionRetries_ = 0;
  emit("mic:active" + suffix);
  return false;
}

void MicPublisher::emit(const std::string& line) {
  if (line == lastLine_) {
    return;
  }
  lastLine_ = line;
  print_(line);
}

}  // namespace mervane::mic
