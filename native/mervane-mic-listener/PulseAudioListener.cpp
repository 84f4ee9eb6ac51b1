#include "PulseAudioListener.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "MicActivity.h"

namespace mervane::mic {

namespace {

constexpr pa_usec_t kPollIntervalUsec = 1'000'000;
constexpr auto kRetryDelayUsec = static_cast<pa_usec_t>(ATTRIBUTION_RETRY_DELAY * 1'000'000);
constexpr pa_usec_t kFirstReconnectDelayUsec = 250'000;
constexpr pa_usec_t kLongestReconnectDelayUsec = 4'000'000;
constexpr int kNoDeviceStatus = 1;

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  bool isMonitor = false;
};

struct StreamInfo {
  std::string application;
  std::uint32_t source = PA_INVALID_INDEX;  // recording streams only
  bool corked = false;
};

// Everything one publish needs, gathered by four requests that run side by side.
struct Query {
  int pending = 0;
  bool failed = false;
  std::string defaultSource;
  std::map<std::string, SourceInfo> sources;
  std::vector<StreamInfo> recordings;
  std::vector<StreamInfo> playbacks;
};

std::optional<std::string_view> property(const pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

std::string streamApplication(const pa_proplist* properties) {
  std::optional<long long> processId;
  if (const auto text = property(properties, PA_PROP_APPLICATION_PROCESS_ID)) {
    long long value = 0;
    const auto result = std::from_chars(text->data(), text->data() + text->size(), value);
    if (result.ec == std::errc() && result.ptr == text->data() + text->size()) {
      processId = value;
    }
  }
  return applicationName(property(properties, PA_PROP_APPLICATION_ID),
                         property(properties, PA_PROP_APPLICATION_PROCESS_BINARY), processId);
}

pa_usec_t nextDelay(pa_usec_t delay) {
  return std::min(delay * 2, kLongestReconnectDelayUsec);
}

}  // namespace

class PulseAudioListener::Impl {
 public:
  explicit Impl(std::function<void(const std::string&)> print)
      : print_(print), publisher_(std::move(print)) {
    loop_ = pa_mainloop_new();
    api_ = pa_mainloop_get_api(loop_);
  }

  ~Impl() {
    dropContext();
    for (pa_time_event* timer : {pollTimer_, retryTimer_, reconnectTimer_}) {
      if (timer) {
        api_->time_free(timer);
      }
    }
    pa_mainloop_free(loop_);
  }

  int run() {
    if (!connect()) {
      onLost();
    }
    int status = 0;
    pa_mainloop_run(loop_, &status);
    return status;
  }

 private:
  int noDevice() {
    print_("mic:error:no-device");
    return kNoDeviceStatus;
  }

  // False when the caller still has to handle the failure. A refused connection is usually
  // reported through the state callback before pa_context_connect returns; handling it twice
  // would double the reconnect delay twice per attempt.
  bool connect() {
    context_ = pa_context_new(api_, "MervaneMicListener");
    if (!context_) {
      return false;
    }
    pa_context_set_state_callback(context_, &Impl::onState, this);
    pa_context_set_subscribe_callback(context_, &Impl::onEvent, this);
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 || !context_;
  }

  void dropContext() {
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    queryRunning_ = false;
    queryAgain_ = false;
  }

  static void onState(pa_context* context, void* self) {
    auto* impl = static_cast<Impl*>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        impl->onReady();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        impl->onLost();
        break;
      default:
        break;
    }
  }

  void onReady() {
    reconnectDelay_ = kFirstReconnectDelayUsec;
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    requestPublish();
  }

  void onLost() {
    dropContext();
    if (!started_) {
      pa_mainloop_quit(loop_, noDevice());
      return;
    }
    publisher_.publish(std::nullopt);
    arm(reconnectTimer_, reconnectDelay_, &Impl::onReconnectTimer);
    reconnectDelay_ = nextDelay(reconnectDelay_);
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<Impl*>(self)->requestPublish();
  }

  // Publishing is serialised: a request during a running query runs one more query after it.
  void requestPublish() {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return;
    }
    if (queryRunning_) {
      queryAgain_ = true;
      return;
    }
    queryRunning_ = true;
    query_ = Query{};
    query_.pending = 4;
    track(pa_context_get_server_info(context_, &Impl::onServer, this));
    track(pa_context_get_source_info_list(context_, &Impl::onSource, this));
    track(pa_context_get_source_output_info_list(context_, &Impl::onRecording, this));
    track(pa_context_get_sink_input_info_list(context_, &Impl::onPlayback, this));
  }

  void track(pa_operation* operation) {
    if (operation) {
      pa_operation_unref(operation);
    } else {
      query_.failed = true;
      partDone();
    }
  }

  static void onServer(pa_context*, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (info && info->default_source_name) {
      impl->query_.defaultSource = info->default_source_name;
    }
    impl->partDone();
  }

  // List callbacks: one call per entry, then one with eol > 0 (end) or eol < 0 (failure).
  static bool listEnded(Impl* impl, int eol) {
    if (eol < 0) {
      impl->query_.failed = true;
    }
    if (eol != 0) {
      impl->partDone();
    }
    return eol != 0;
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!listEnded(impl, eol) && info && info->name) {
      impl->query_.sources[info->name] = {info->index, info->monitor_of_sink != PA_INVALID_INDEX};
    }
  }

  static void onRecording(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!listEnded(impl, eol) && info) {
      impl->query_.recordings.push_back(
          {streamApplication(info->proplist), info->source, info->corked != 0});
    }
  }

  static void onPlayback(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!listEnded(impl, eol) && info) {
      impl->query_.playbacks.push_back(
          {streamApplication(info->proplist), PA_INVALID_INDEX, info->corked != 0});
    }
  }

  void partDone() {
    if (--query_.pending > 0) {
      return;
    }
    queryRunning_ = false;
    decide();
    if (queryAgain_) {
      queryAgain_ = false;
      requestPublish();
    }
  }

  // A default source that is missing or a monitor is never watched.
  bool watchable(const std::string& name) const {
    const auto source = query_.sources.find(name);
    return !name.empty() && source != query_.sources.end() && !source->second.isMonitor;
  }

  void decide() {
    if (!started_) {
      if (query_.failed || !watchable(query_.defaultSource)) {
        pa_mainloop_quit(loop_, noDevice());
        return;
      }
      started_ = true;
      arm(pollTimer_, kPollIntervalUsec, &Impl::onPollTimer);
    }
    if (!query_.failed && query_.defaultSource != currentSource_ &&
        watchable(query_.defaultSource)) {
      currentSource_ = query_.defaultSource;
    }
    if (publisher_.publish(snapshot())) {
      arm(retryTimer_, kRetryDelayUsec, &Impl::onRetryTimer);
    }
  }

  std::optional<AudioSnapshot> snapshot() const {
    const auto watched = query_.sources.find(currentSource_);
    if (query_.failed || watched == query_.sources.end()) {
      return std::nullopt;
    }
    AudioSnapshot snapshot;
    snapshot.audioProcessCount = query_.recordings.size() + query_.playbacks.size();
    for (const auto& stream : query_.recordings) {
      if (stream.corked) {
        continue;
      }
      snapshot.deviceRunning |= stream.source == watched->second.index;
      const bool fromMonitor =
          std::any_of(query_.sources.begin(), query_.sources.end(), [&](const auto& entry) {
            return entry.second.index == stream.source && entry.second.isMonitor;
          });
      if (!fromMonitor) {
        snapshot.inputApplications.insert(stream.application);
      }
    }
    for (const auto& stream : query_.playbacks) {
      if (!stream.corked) {
        snapshot.outputApplications.insert(stream.application);
      }
    }
    return snapshot;
  }

  using TimerCallback = void (*)(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*);

  void arm(pa_time_event*& timer, pa_usec_t delay, TimerCallback callback) {
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), delay);
    if (timer) {
      api_->time_restart(timer, &when);
    } else {
      timer = api_->time_new(api_, &when, callback, this);
    }
  }

  static void onPollTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->arm(impl->pollTimer_, kPollIntervalUsec, &Impl::onPollTimer);
    impl->requestPublish();
  }

  static void onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Impl*>(self)->requestPublish();
  }

  static void onReconnectTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                               void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->connect()) {
      impl->onLost();
    }
  }

  std::function<void(const std::string&)> print_;
  MicPublisher publisher_;
  pa_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* pollTimer_ = nullptr;
  pa_time_event* retryTimer_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  pa_usec_t reconnectDelay_ = kFirstReconnectDelayUsec;
  bool started_ = false;
  bool queryRunning_ = false;
  bool queryAgain_ = false;
  Query query_;
  std::string currentSource_;
};

PulseAudioListener::PulseAudioListener(std::function<void(const std::string&)> print)
    : impl_(std::make_unique<Impl>(std::move(print))) {}

PulseAudioListener::~PulseAudioListener() = default;

int PulseAudioListener::run() {
  return impl_->run();
}

}  // namespace mervane::mic
