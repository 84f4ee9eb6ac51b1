// Test client: records from one named source and never lets the server move the stream, so a
// test can change the default source while this recording stays where it is.
// Usage: PinnedRecorder SOURCE

#include <pulse/pulseaudio.h>

#include <cstdio>

namespace {

void onRead(pa_stream* stream, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t size = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &size) == 0) {
    pa_stream_drop(stream);
  }
}

void onState(pa_context* context, void* source) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
  pa_stream* stream = pa_stream_new(context, "pinned", &format, nullptr);
  pa_stream_set_read_callback(stream, &onRead, nullptr);
  pa_stream_connect_record(stream, static_cast<const char*>(source), nullptr, PA_STREAM_DONT_MOVE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: PinnedRecorder SOURCE\n");
    return 2;
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "PinnedRecorder");
  pa_context_set_state_callback(context, &onState, argv[1]);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
  int status = 0;
  pa_mainloop_run(loop, &status);
  return status;
}
