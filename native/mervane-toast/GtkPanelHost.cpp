/*
 * Hosts the toast panel in a GTK popup window. The constructor builds the window and its drawing
 * area, and attach supplies the controller and typesetter that draw the content and receive
 * pointer input. Geometry arrives in bottom-left-origin points and is flipped against the lowest
 * monitor edge before it reaches X11, whose origin is top-left. Animation steps, the tick timer
 * and hole polling run as GLib timeout sources, and each stored source id is cleared when its
 * source ends. Without a compositor, every resize or redraw renders the content into a mask and
 * shapes the window to it. Every GTK callback runs its body through shielded.
 */
#include "GtkPanelHost.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>

#include "MervaneToastPanelController.h"

namespace mervane::toast {

namespace {

// Steps of 15 ms give about 66 frame updates per second during an animation.
constexpr unsigned animationStepMs = 15;
// How often the pointer position is sampled while it sits over a cut-out part of a shaped panel.
constexpr unsigned holePollMs = 50;

// No exception may cross GTK's C frames.
template <typename Body>
void shielded(Body&& body) {
  // Only std::exception is caught and logged to stderr; the caller's return logic then runs as
  // usual.
  try {
    body();
  } catch (const std::exception& error) {
    std::cerr << "[toast] " << error.what() << "\n";
  }
}

// Cubic easing of progress t in [0, 1]: easeOut gives 1 - (1 - t)^3 and any other value gives t^3,
// so at t = 0.5 easeOut yields 0.875 and the other 0.125.
double ease(Easing easing, double t) {
  return easing == Easing::easeOut ? 1 - (1 - t) * (1 - t) * (1 - t) : t * t * t;
}

// Prefers the primary monitor and falls back to monitor 0; the result is null when there is no
// primary and the display reports no monitors.
GdkMonitor* mainMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

}  // namespace

GtkPanelHost::GtkPanelHost() {
  // A popup window is override-redirect, so the window manager neither decorates nor places it;
  // the hints below still describe it as a focusless notification.
  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(window_), "MervaneToast");
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);

  GdkScreen* screen = gtk_widget_get_screen(window_);
  // Transparency is used only when a compositor runs and the screen offers an RGBA visual;
  // otherwise updateShape cuts the window down to the drawn pixels.
  composited_ = gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
  if (composited_) {
    gtk_widget_set_visual(window_, gdk_screen_get_rgba_visual(screen));
  }

  area_ = gtk_drawing_area_new();
  // A 1x1 minimum until applyFrame sets the real size request.
  gtk_widget_set_size_request(area_, 1, 1);
  // Crossing, motion and button events are all routed to handle through onEvent.
  gtk_widget_add_events(area_, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                   GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "event", G_CALLBACK(onEvent), this);
  // The named cursor can be null when the theme lacks it, hence the null check in the destructor
  // and the null cursor used instead.
  hand_ = gdk_cursor_new_from_name(gtk_widget_get_display(window_), "pointer");

  // An override-redirect window is not kept above by the window manager, so the panel watches
  // the other top-level windows and rises again when one is mapped or restacked over it.
  GdkWindow* root = gdk_get_default_root_window();
  // Substructure events on the root deliver MapNotify and ConfigureNotify for every top-level
  // window; the root's existing event mask is kept.
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, onRootEvent, this);
}

// Runs for every X event on the root while the filter is installed and always lets GDK keep
// handling the event.
GdkFilterReturn GtkPanelHost::onRootEvent(GdkXEvent* native, GdkEvent*, void* self) {
  auto* host = static_cast<GtkPanelHost*>(self);
  const auto* event = static_cast<XEvent*>(native);
  GdkWindow* panel = gtk_widget_get_window(host->window_);
  if (!host->visible_ || panel == nullptr) {
    return GDK_FILTER_CONTINUE;
  }
  // Only configure and map events name a window to check; any other type leaves 0, and nothing is
  // raised.
  const Window changed = event->type == ConfigureNotify ? event->xconfigure.window
                         : event->type == MapNotify     ? event->xmap.window
                                                        : 0;
  // The program's own windows (the panel, its tool tips) may lie above it.
  if (changed != 0 &&
      gdk_x11_window_lookup_for_display(gdk_window_get_display(panel), changed) == nullptr) {
    gdk_window_raise(panel);
  }
  return GDK_FILTER_CONTINUE;
}

GtkPanelHost::~GtkPanelHost() {
  // The filter goes first so no root event reaches a host being destroyed, then each main-loop
  // source that holds this pointer is removed before the window is destroyed.
  gdk_window_remove_filter(gdk_get_default_root_window(), onRootEvent, this);
  cancelAnimation();
  stopTimer();
  stopHolePoll();
  if (shape_ != nullptr) {
    cairo_region_destroy(shape_);
  }
  if (hand_ != nullptr) {
    g_object_unref(hand_);
  }
  gtk_widget_destroy(window_);
}

// Kept as raw pointers; drawing, shaping and event handling use both, so they must stay alive
// while the window can draw or receive events.
void GtkPanelHost::attach(MervaneToastPanelController& controller, const Typesetter& typesetter) {
  controller_ = &controller;
  typesetter_ = &typesetter;
}

// The lowest bottom edge over all monitors, in GDK's top-down pixels, serves as the height of the
// flipped coordinate space: two stacked 1080-pixel monitors give 2160, and no monitors give 0.
double GtkPanelHost::screenHeight() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  int bottom = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    bottom = std::max(bottom, geometry.y + geometry.height);
  }
  return bottom;
}

// Converts the primary monitor's work area to bottom-up coordinates: a work area at y 27 and 1053
// high on a 1080-high screen gets y 1080 - (27 + 1053) = 0.
std::optional<Rect> GtkPanelHost::visibleFrame() const {
  GdkMonitor* monitor = mainMonitor(gtk_widget_get_display(window_));
  if (monitor == nullptr) {
    return std::nullopt;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{static_cast<double>(area.x), screenHeight() - (area.y + area.height),
              static_cast<double>(area.width), static_cast<double>(area.height)};
}

// frame_ keeps the unrounded rectangle, so interpolation continues from exact values while the
// window gets rounded pixels.
void GtkPanelHost::applyFrame(Rect frame) {
  frame_ = frame;
  const int width = static_cast<int>(std::lround(frame.width));
  const int height = static_cast<int>(std::lround(frame.height));
  // The size request and the shape are redone only when the rounded size changes, so an animated
  // move only repositions the window.
  const bool resized = width != appliedWidth_ || height != appliedHeight_;
  appliedWidth_ = width;
  appliedHeight_ = height;
  const int x = static_cast<int>(std::lround(frame.x));
  // X11 wants the top edge: a frame with maxY 900 on a 1080-high screen is moved to y 180.
  const int y = static_cast<int>(std::lround(screenHeight() - frame.maxY()));
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (resized) {
    gtk_widget_set_size_request(area_, width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    // The mask depends on the size, so it is rebuilt after each resize.
    updateShape();
  }
}

// Cancelling first keeps a running animation's next step from moving the window away from this
// frame.
void GtkPanelHost::setPanelFrame(Rect frame) {
  cancelAnimation();
  applyFrame(frame);
}

// Removes the step source and drops the animation without calling its done callback.
void GtkPanelHost::cancelAnimation() {
  if (animationSource_ != 0) {
    g_source_remove(animationSource_);
    animationSource_ = 0;
  }
  animation_.reset();
}

void GtkPanelHost::animatePanelFrame(Rect target, double seconds, Easing easing,
                                     std::function<void()> done) {
  cancelAnimation();
  // The animation starts from the current frame_, which may lie partway through a replaced
  // animation, so a replacement carries on without a jump.
  animation_ = Animation{frame_, target, now(), seconds, easing, std::move(done)};
  animationSource_ = g_timeout_add(animationStepMs, onAnimationStep, this);
}

int GtkPanelHost::onAnimationStep(void* self) {
  auto* host = static_cast<GtkPanelHost*>(self);
  // The id is read before the step runs, because done may start a new animation and change
  // animationSource_.
  const unsigned source = host->animationSource_;
  shielded([&] {
    Animation& a = *host->animation_;
    // Progress since the start, clamped to [0, 1]: 0.3 s into a 0.6 s animation gives t = 0.5.
    const double t = std::clamp((host->now() - a.start) / a.seconds, 0.0, 1.0);
    const double k = ease(a.easing, t);
    // Only the origin is interpolated; the size takes the target's value at the first step, so
    // applyFrame resizes at most once per animation.
    host->applyFrame({a.from.x + (a.to.x - a.from.x) * k, a.from.y + (a.to.y - a.from.y) * k,
                      a.to.width, a.to.height});
    if (t < 1) {
      return;
    }
    // done is moved out and the state is cleared before it is called, so done can start another
    // animation without that one being discarded afterwards.
    auto done = std::move(a.done);
    host->animation_.reset();
    host->animationSource_ = 0;
    if (done) {
      done();
    }
  });
  // A finished, cancelled or replaced animation no longer owns this source.
  return host->animationSource_ == source && source != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Shows the window on first use and raises it on every call, since other windows may have covered
// it.
void GtkPanelHost::orderFront() {
  if (!visible_) {
    gtk_widget_show_all(window_);
    visible_ = true;
  }
  gdk_window_raise(gtk_widget_get_window(window_));
}

// Stops the animation and hole polling before hiding; the frame and any running timer are left as
// they are.
void GtkPanelHost::orderOut() {
  cancelAnimation();
  stopHolePoll();
  gtk_widget_hide(window_);
  visible_ = false;
}

// The shape is updated first so that it matches the content about to be drawn.
void GtkPanelHost::redraw() {
  updateShape();
  gtk_widget_queue_draw(area_);
}

void GtkPanelHost::updateShape() {
  // A composited window relies on alpha instead, and before attach there is nothing to draw.
  if (composited_ || controller_ == nullptr) {
    return;
  }
  const int width = static_cast<int>(std::lround(frame_.width));
  const int height = static_cast<int>(std::lround(frame_.height));
  // The content is drawn once more into an offscreen ARGB surface, and its non-transparent pixels
  // become the window's shape region.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(mask);
  controller_->draw(Canvas(cr, *typesetter_, frame_.height));
  cairo_destroy(cr);
  cairo_region_t* shape = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  // An unchanged region is discarded, so redraws that alter nothing visible do not reshape the X
  // window.
  if (shape_ != nullptr && cairo_region_equal(shape, shape_)) {
    cairo_region_destroy(shape);
    return;
  }
  if (shape_ != nullptr) {
    cairo_region_destroy(shape_);
  }
  shape_ = shape;
  gtk_widget_shape_combine_region(window_, shape_);
}

// Clears the whole surface to full transparency with the SOURCE operator, so earlier frames cannot
// show through translucent pixels, then lets the controller draw at the allocated height.
int GtkPanelHost::onDraw(GtkWidget* widget, cairo_t* cr, void* self) {
  auto* host = static_cast<GtkPanelHost*>(self);
  shielded([&] {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (host->controller_ != nullptr) {
      host->controller_->draw(
          Canvas(cr, *host->typesetter_, gtk_widget_get_allocated_height(widget)));
    }
  });
  // TRUE stops any further draw handlers.
  return TRUE;
}

// Asks the seat's pointer for its screen position, flips it to bottom-up coordinates and tests it
// against frame_, whose right and top edges are excluded.
bool GtkPanelHost::pointerInsidePanel() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const Point p{static_cast<double>(x), screenHeight() - y};
  return frame_.contains(p);
}

void GtkPanelHost::stopHolePoll() {
  if (holePollSource_ != 0) {
    g_source_remove(holePollSource_);
    holePollSource_ = 0;
  }
}

// Over a cut-out part of a shaped window the pointer belongs to the window below, so whether it
// has left the panel is found by asking for its position.
int GtkPanelHost::onHolePoll(void* self) {
  auto* host = static_cast<GtkPanelHost*>(self);
  if (host->pointerInsidePanel()) {
    return G_SOURCE_CONTINUE;
  }
  // Cleared before returning REMOVE so that stopHolePoll does not remove a source that has already
  // ended.
  host->holePollSource_ = 0;
  shielded([&] {
    host->controller_->pointerExited();
    host->afterPointerEvent();
  });
  return G_SOURCE_REMOVE;
}

// Returning FALSE leaves each event free to propagate to GTK's other handlers.
int GtkPanelHost::onEvent(GtkWidget*, GdkEvent* event, void* self) {
  shielded([&] { static_cast<GtkPanelHost*>(self)->handle(event); });
  return FALSE;
}

void GtkPanelHost::handle(GdkEvent* event) {
  if (controller_ == nullptr) {
    return;
  }
  // GDK gives event positions from the top-left; subtracting them from the allocated height yields
  // the controller's bottom-up points, so y 10 in a 74-high area becomes 64.
  const double height = gtk_widget_get_allocated_height(area_);
  switch (event->type) {
    case GDK_ENTER_NOTIFY:
      // Back from a cut-out part, or over a panel that appeared under the pointer; entering
      // twice changes nothing.
      stopHolePoll();
      // INFERIOR crossings come from a child window of the area and are not real entries.
      if (event->crossing.detail != GDK_NOTIFY_INFERIOR) {
        controller_->pointerEntered();
      }
      controller_->pointerMoved({event->crossing.x, height - event->crossing.y});
      break;
    case GDK_LEAVE_NOTIFY:
      if (event->crossing.detail == GDK_NOTIFY_INFERIOR) {
        break;
      }
      // (-1, -1) lies outside every part, so nothing stays hovered.
      controller_->pointerMoved({-1, -1});
      // Without a compositor, a leave while the pointer is still inside frame_ means it has moved
      // over a cut-out part, so pointerExited waits until polling finds it truly outside.
      if (!composited_ && visible_ && pointerInsidePanel()) {
        holePollSource_ = g_timeout_add(holePollMs, onHolePoll, this);
      } else {
        controller_->pointerExited();
      }
      break;
    case GDK_MOTION_NOTIFY:
      controller_->pointerMoved({event->motion.x, height - event->motion.y});
      break;
    case GDK_BUTTON_PRESS:
      if (event->button.button == 1) {
        controller_->pointerPressed({event->button.x, height - event->button.y});
      }
      break;
    case GDK_BUTTON_RELEASE:
      if (event->button.button == 1) {
        controller_->pointerReleased({event->button.x, height - event->button.y});
      }
      break;
    // Other event types skip afterPointerEvent.
    default:
      return;
  }
  afterPointerEvent();
}

// Brings the cursor and the tool tip in line with the controller's hover state after each pointer
// change.
void GtkPanelHost::afterPointerEvent() {
  if (GdkWindow* window = gtk_widget_get_window(area_)) {
    gdk_window_set_cursor(window, controller_->wantsPointingHand() ? hand_ : nullptr);
  }
  const std::string toolTip = controller_->hoveredToolTip();
  gchar* shown = gtk_widget_get_tooltip_text(area_);
  // A null tool tip and an empty one compare equal; the text is set only when it differs, and an
  // empty string clears the tool tip.
  if (toolTip != (shown == nullptr ? "" : shown)) {
    gtk_widget_set_tooltip_text(area_, toolTip.empty() ? nullptr : toolTip.c_str());
  }
  g_free(shown);
}

// Replaces any running timer; an interval of 0.25 s becomes 250 ms.
void GtkPanelHost::startTimer(double intervalSeconds, std::function<void()> tick) {
  stopTimer();
  tick_ = std::move(tick);
  timerSource_ =
      g_timeout_add(static_cast<unsigned>(std::lround(intervalSeconds * 1000)), onTimer, this);
}

void GtkPanelHost::stopTimer() {
  if (timerSource_ != 0) {
    g_source_remove(timerSource_);
    timerSource_ = 0;
  }
  // Dropping the callable also releases whatever it captured.
  tick_ = nullptr;
}

int GtkPanelHost::onTimer(void* self) {
  auto* host = static_cast<GtkPanelHost*>(self);
  // Read before the tick runs, because the tick may stop the timer or start a new one.
  const unsigned source = host->timerSource_;
  shielded([&] {
    // The tick may stop or restart the timer; keep the callable alive while it runs.
    const auto tick = host->tick_;
    if (tick) {
      tick();
    }
  });
  // A stopped or replaced timer has already removed this source.
  return host->timerSource_ == source && source != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Monotonic seconds, unaffected by changes to the wall clock; animations are timed with the same
// clock.
double GtkPanelHost::now() const {
  return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

}  // namespace mervane::toast
