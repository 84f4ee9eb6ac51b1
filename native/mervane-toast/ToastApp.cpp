#include "ToastApp.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <mutex>

#include "Common/LineWriter.h"
#include "GtkPanelHost.h"
#include "MervaneToastPanelController.h"
#include "MervaneToastStdioBridge.h"

namespace mervane::toast {

namespace {

// Hands what the reader thread decodes to the main loop, in order. The end of input arrives as
// an empty entry and ends the main loop.
class MainThreadInbox {
 public:
  void attach(MervaneToastPanelController& controller) { controller_ = &controller; }
  ~MainThreadInbox() {
    std::scoped_lock lock(mutex_);
    if (source_ != 0) {
      g_source_remove(source_);
    }
  }

  void post(std::optional<BridgeMessage> entry) {
    std::scoped_lock lock(mutex_);
    entries_.push_back(std::move(entry));
    if (source_ == 0) {
      source_ = g_idle_add(onIdle, this);
    }
  }

 private:
  static int onIdle(void* self) {
    auto* inbox = static_cast<MainThreadInbox*>(self);
    std::deque<std::optional<BridgeMessage>> entries;
    {
      std::scoped_lock lock(inbox->mutex_);
      entries.swap(inbox->entries_);
      inbox->source_ = 0;
    }
    for (const auto& entry : entries) {
      if (!entry) {
        gtk_main_quit();
        break;
      }
      try {
        inbox->controller_->mervaneBridgeDidReceive(*entry);
      } catch (const std::exception& error) {
        std::cerr << "[toast] " << error.what() << "\n";
      }
    }
    return G_SOURCE_REMOVE;
  }

  MervaneToastPanelController* controller_ = nullptr;
  std::mutex mutex_;
  std::deque<std::optional<BridgeMessage>> entries_;
  unsigned source_ = 0;
};

}  // namespace

int runToastApp(int& argc, char**& argv, const std::optional<std::filesystem::path>& resources) {
  // The panel is placed in screen coordinates, which only X11 offers.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "MervaneToast: cannot open the X11 display (is DISPLAY set?)\n";
    return 1;
  }
  const Typesetter typesetter;
  GtkPanelHost host;
  // Outlives the bridge, whose reader posts to it until the bridge is destroyed.
  MainThreadInbox inbox;
  MervaneToastStdioBridge bridge(STDIN_FILENO, LineWriter::standardOutput());
  MervaneToastPanelController controller(
      host, typesetter, loadMascots(resources),
      [&bridge](std::string_view channel, std::optional<BridgePayload> payload) {
        bridge.send(channel, std::move(payload));
      });
  host.attach(controller, typesetter);
  inbox.attach(controller);
  bridge.startReading([&inbox](BridgeMessage message) { inbox.post(std::move(message)); },
                      [&inbox] { inbox.post(std::nullopt); });
  bridge.send(channels::requestState);
  gtk_main();
  return 0;
}

}  // namespace mervane::toast
