// speech_consent: the Node-API module that tells the host whether speech recognition may be
// used. `requestSpeechRecognitionAuthorization(callback)` answers asynchronously with
// (null, status), status 3 (authorized) when an on-device recogniser model is installed and 2
// (restricted) otherwise; there is no system prompt to wait for.

#include <napi.h>

#include <exception>
#include <filesystem>

#include "SpeechModel.h"

namespace {

using mervane::speech::authorizationStatus;

class SpeechAuthWorker : public Napi::AsyncWorker {
 public:
  SpeechAuthWorker(const Napi::Function& callback, std::filesystem::path modelRoot)
      : Napi::AsyncWorker(callback, "speech_consent"), modelRoot_(std::move(modelRoot)) {}

  // On a thread of the runtime's worker pool.
  void Execute() override {
    try {
      status_ = static_cast<int>(authorizationStatus(modelRoot_));
    } catch (const std::exception& error) {
      SetError(error.what());
    }
  }

  void OnOK() override {
    Napi::Env env = Env();
    Callback().Call({env.Null(), Napi::Number::New(env, status_)});
  }

  void OnError(const Napi::Error& error) override {
    Callback().Call({error.Value(), Env().Undefined()});
  }

 private:
  const std::filesystem::path modelRoot_;
  int status_ = -1;
};

Napi::Value requestSpeechRecognitionAuthorization(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    Napi::TypeError::New(env, "Expected callback function").ThrowAsJavaScriptException();
    return env.Null();
  }
  // The environment is read here, on the JavaScript thread, where the host may also change it.
  auto* worker = new SpeechAuthWorker(info[0].As<Napi::Function>(),
                                      mervane::speech::SpeechSettings::fromEnvironment().modelRoot);
  worker->Queue();
  return env.Undefined();
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("requestSpeechRecognitionAuthorization",
              Napi::Function::New(env, requestSpeechRecognitionAuthorization,
                                  "requestSpeechRecognitionAuthorization"));
  return exports;
}

}  // namespace

NODE_API_MODULE(speech_consent, init)
