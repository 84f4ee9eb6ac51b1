/*
 * Renders one card or the dropdown menu into a PNG file instead of showing it on a display.
 * previewRequestFromEnvironment turns the MERVANE_TOAST_PREVIEW* variables into a PreviewRequest,
 * and runPreview picks a builder by its kind. Each builder sizes its view, places it at the
 * origin, fills in the request's text or its own defaults and hands a drawing closure to
 * writePreview. writePreview draws into a Cairo image surface, encodes the PNG in memory and only
 * then writes the file. Every failure is written to `errors` and becomes exit status 1.
 */
#include "Preview.h"

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include "Mascots.h"
#include "MervaneAlertCardView.h"
#include "MervaneToastCardView.h"
#include "MervaneToastDropdownView.h"

namespace mervane::toast {

namespace {

// Keeps an unset variable apart from an empty one, so an empty title, subtitle or detail overrides
// the builder's default instead of falling back to it.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Splits on '|' and drops empty pieces, so "|Mute||" gives the single item "Mute".
std::vector<std::string> splitItems(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream pieces(text);
  for (std::string piece; std::getline(pieces, piece, '|');) {
    if (!piece.empty()) {
      items.push_back(piece);
    }
  }
  return items;
}

// Cairo's PNG stream callback: appends each chunk to the std::string passed as the closure and
// always reports success.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The width comes from the items' text and the height from their count, so a very long item list
// can ask for a bitmap larger than Cairo allows; writePreview then fails with "no bitmap rep".
int previewDropdown(const PreviewRequest& request, const Typesetter& typesetter,
                    std::ostream& errors) {
  MervaneToastDropdownView dropdown(typesetter);
  dropdown.setItems(splitItems(request.items.value_or(
      "Change Notification Settings|Turn off notifications for Google Calendar")));
  const Size size{dropdown.preferredWidth(),
                  MervaneToastDropdownView::naturalHeight(dropdown.items().size())};
  dropdown.setFrame({0, 0, size.width, size.height});
  dropdown.setHidden(false);
  // writePreview's true or false becomes exit status 0 or 1.
  return writePreview(
             size, [&](const Canvas& c) { dropdown.draw(c); }, typesetter, request.path, errors)
             ? 0
             : 1;
}

int previewMeeting(const PreviewRequest& request, const Typesetter& typesetter,
                   std::ostream& errors) {
  MervaneToastCardView card(typesetter);
  const Size size = standardCardSize;
  card.setFrame({0, 0, size.width, size.height});
  // The kind stays "reminder"; an unset shortcut, accent or primary arrives here as an empty
  // string.
  card.apply(request.title.value_or("weekly update"), request.subtitle.value_or("In 2 min"),
             request.detail.value_or("11:00 – 11:15 AM"), "reminder", request.shortcut,
             request.accent, request.primary);
  // Frames have y growing upwards, so y = height - 3 is the top strip, three points high; on a
  // 400-point card the fill reaches x 280, 70% of the width.
  card.setProgressFill(Rect{0, size.height - 3, size.width * 0.7, 3});
  return writePreview(
             size, [&](const Canvas& c) { card.draw(c); }, typesetter, request.path, errors)
             ? 0
             : 1;
}

int previewAlert(AlertCardKind kind, const PreviewRequest& request,
                 const std::optional<std::filesystem::path>& resourceFolder,
                 const Typesetter& typesetter, std::ostream& errors) {
  MervaneAlertCardView alert(typesetter);
  const Size size = alertCardSize(kind);
  alert.setFrame({0, 0, size.width, size.height});
  alert.setHidden(false);
  // A kind with no loaded mascot gets a null picture, and the card is drawn without one.
  const auto mascots = loadMascots(resourceFolder);
  const auto mascot = mascots.find(kind);
  // Only the subtitle's default depends on the kind; the title defaults to "Recording stopped" and
  // the detail to empty for both.
  const std::string subtitle = kind == AlertCardKind::meetingOverrun
                                   ? "Your meeting went past its scheduled end."
                                   : "Your meeting notes are ready to review.";
  alert.apply(kind, request.title.value_or("Recording stopped"),
              request.subtitle.value_or(subtitle), request.detail.value_or(""),
              mascot == mascots.end() ? nullptr : mascot->second.get());
  return writePreview(
             size, [&](const Canvas& c) { alert.draw(c); }, typesetter, request.path, errors)
             ? 0
             : 1;
}

}  // namespace

// The value of MERVANE_TOAST_PREVIEW is the output path, and without it there is no request.
// Title, subtitle, detail and items stay optional so each builder can apply its own default, while
// shortcut, accent and primary become empty strings, so for them an unset and an empty variable
// behave alike.
std::optional<PreviewRequest> previewRequestFromEnvironment() {
  const auto path = variable("MERVANE_TOAST_PREVIEW");
  if (!path) {
    return std::nullopt;
  }
  PreviewRequest request;
  request.path = *path;
  request.kind = variable("MERVANE_TOAST_PREVIEW_KIND").value_or("meeting");
  request.items = variable("MERVANE_TOAST_PREVIEW_ITEMS");
  request.title = variable("MERVANE_TOAST_PREVIEW_TITLE");
  request.subtitle = variable("MERVANE_TOAST_PREVIEW_SUBTITLE");
  request.detail = variable("MERVANE_TOAST_PREVIEW_DETAIL");
  request.shortcut = variable("MERVANE_TOAST_PREVIEW_SHORTCUT").value_or("");
  request.accent = variable("MERVANE_TOAST_PREVIEW_ACCENT").value_or("");
  request.primary = variable("MERVANE_TOAST_PREVIEW_PRIMARY").value_or("");
  return request;
}

int runPreview(const PreviewRequest& request,
               const std::optional<std::filesystem::path>& resourceFolder, std::ostream& errors) {
  // One typesetter is shared by layout and drawing of the chosen view.
  const Typesetter typesetter;
  if (request.kind == "dropdown") {
    return previewDropdown(request, typesetter, errors);
  }
  if (request.kind == "meeting") {
    return previewMeeting(request, typesetter, errors);
  }
  // Kinds other than "dropdown" and "meeting" are looked up as alert card kinds.
  if (const auto kind = alertCardKind(request.kind)) {
    return previewAlert(*kind, request, resourceFolder, typesetter, errors);
  }
  // An unknown kind fails before any surface or file is created, naming the rejected kind in the
  // message.
  errors << "unknown preview kind \"" << request.kind
         << "\" (dropdown, meeting, meetingOverrun or summaryReady)\n";
  return 1;
}

// Nothing means no preview was asked for and the program goes on to its normal work.
std::optional<int> runPreviewIfRequested(const std::optional<std::filesystem::path>& resourceFolder,
                                         std::ostream& errors) {
  const auto request = previewRequestFromEnvironment();
  if (!request) {
    return std::nullopt;
  }
  return runPreview(*request, resourceFolder, errors);
}

bool writePreview(Size size, const std::function<void(const Canvas&)>& draw,
                  const Typesetter& typesetter, const std::filesystem::path& path,
                  std::ostream& errors) {
  // Sizes are rounded up to whole pixels, so a width of 220.4 gives a 221-pixel bitmap.
  const int width = static_cast<int>(std::ceil(size.width));
  const int height = static_cast<int>(std::ceil(size.height));
  cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo returns an error surface instead of null, for example when the height is too large, so
  // the surface is still destroyed here.
  if (cairo_surface_status(bitmap) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(bitmap);
    errors << "no bitmap rep\n";
    return false;
  }
  cairo_t* cr = cairo_create(bitmap);
  // The Canvas gets the height so it can map the bottom-left frames onto the bitmap's rows.
  draw(Canvas(cr, typesetter, size.height));
  cairo_destroy(cr);
  std::string png;
  // The whole PNG is built in memory first, so an encoding failure never creates or truncates the
  // output file.
  const cairo_status_t encoded = cairo_surface_write_to_png_stream(bitmap, appendBytes, &png);
  cairo_surface_destroy(bitmap);
  if (encoded != CAIRO_STATUS_SUCCESS || png.empty()) {
    errors << "no png encoding\n";
    return false;
  }
  // Truncation replaces any earlier picture at the same path.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing before the check also catches errors raised while flushing; a file that could not be
  // opened leaves the stream failed, so the write does nothing and the check reports it.
  file.close();
  if (!file) {
    // Reported rather than passed off as success, so a script never picks up a stale picture.
    errors << "cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

}  // namespace mervane::toast
