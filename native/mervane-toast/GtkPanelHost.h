#pragma once
// The panel on X11 with GTK 3: an undecorated override-redirect window kept above the others
// that never takes the keyboard focus, drawn with Cairo. Without a compositor the window is
// shaped to the drawn parts, since transparent pixels would show black. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "PanelHost.h"

namespace mervane::toast {

class MervaneToastPanelController;
class Typesetter;

class GtkPanelHost : public PanelHost {
 public:
  GtkPanelHost();
  ~GtkPanelHost() override;
  GtkPanelHost(const GtkPanelHost&) = delete;
  GtkPanelHost& operator=(const GtkPanelHost&) = delete;

  // The controller whose content the window draws and to which it reports the pointer.
  void attach(MervaneToastPanelController& controller, const Typesetter& typesetter);

  std::optional<Rect> visibleFrame() const override;
  Rect panelFrame() const override { return frame_; }
  void setPanelFrame(Rect frame) override;
  void animatePanelFrame(Rect target, double seconds, Easing easing,
                         std::function<void()> done) override;
  bool isPanelVisible() const override { return visible_; }
  void orderFront() override;
  void orderOut() override;
  void redraw() override;
  void startTimer(double intervalSeconds, std::function<void()> tick) override;
  void stopTimer() override;
  double now() const override;

 private:
  struct Animation {
    Rect from;
    Rect to;
    double start = 0;
    double seconds = 0;
    Easing easing = Easing::easeOut;
    std::function<void()> done;
  };

  static int onDraw(GtkWidget* widget, cairo_t* cr, void* self);
  static int onEvent(GtkWidget* widget, GdkEvent* event, void* self);
  static int onAnimationStep(void* self);
  static int onTimer(void* self);
  static int onHolePoll(void* self);
  static GdkFilterReturn onRootEvent(GdkXEvent* native, GdkEvent* event, void* self);

  void handle(GdkEvent* event);
  void afterPointerEvent();
  void applyFrame(Rect frame);
  void cancelAnimation();
  void updateShape();
  bool pointerInsidePanel() const;
  void stopHolePoll();
  double screenHeight() const;

  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GdkCursor* hand_ = nullptr;
  bool composited_ = false;
  MervaneToastPanelController* controller_ = nullptr;
  const Typesetter* typesetter_ = nullptr;
  Rect frame_{0, 0, 410, 74};
  // The window's size in pixels as last set; the window starts without one.
  int appliedWidth_ = 0;
  int appliedHeight_ = 0;
  bool visible_ = false;
  cairo_region_t* shape_ = nullptr;

  std::optional<Animation> animation_;
  unsigned animationSource_ = 0;
  std::function<void()> tick_;
  unsigned timerSource_ = 0;
  unsigned holePollSource_ = 0;
};

}  // namespace mervane::toast
