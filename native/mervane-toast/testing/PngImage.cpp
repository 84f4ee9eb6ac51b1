/*
 * Wraps a PNG read through cairo for tests and compares pixels. read owns the cairo surface from
 * the start; the move constructor takes it over and clears the source, so only one object frees
 * it. at undoes cairo's premultiplied alpha, so pixels can be compared with straight colours from
 * pixelOf. shareDifferent applies at to both images over the whole area.
 */
#include "testing/PngImage.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mervane::toast::testing {

int Pixel::distance(const Pixel& other) const {
  // Alpha is left out here; shareDifferent checks it separately.
  return std::max(
      {std::abs(red - other.red), std::abs(green - other.green), std::abs(blue - other.blue)});
}

Pixel pixelOf(double red, double green, double blue) {
  // For example, 0.941 × 255 = 239.955, which rounds to 240.
  const auto step = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  return {step(red), step(green), step(blue), 255};
}

std::optional<PngImage> PngImage::read(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // cairo returns an error surface instead of null, and that surface must still be destroyed.
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  return PngImage(surface);
}

PngImage::PngImage(PngImage&& other) noexcept : surface_(other.surface_) {
  // The moved-from object ends up with null, which the destructor skips.
  other.surface_ = nullptr;
}

PngImage::~PngImage() {
  if (surface_ != nullptr) {
    cairo_surface_destroy(surface_);
  }
}

int PngImage::width() const {
  return cairo_image_surface_get_width(surface_);
}
int PngImage::height() const {
  return cairo_image_surface_get_height(surface_);
}

Pixel PngImage::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height()) {
    // Outside the image the answer is an all-zero, fully transparent pixel, so probes past the
    // edge fail colour checks without reading memory.
    return {};
  }
  const cairo_format_t format = cairo_image_surface_get_format(surface_);
  const unsigned char* row =
      cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
  std::uint32_t word = 0;
  // One native-endian 32-bit word per pixel, as cairo stores ARGB32 and RGB24: alpha in the top
  // byte, then red, green and blue.
  std::memcpy(&word, row + 4 * x, sizeof word);
  // RGB24 leaves the top byte unused, so those pixels count as opaque.
  const int alpha = format == CAIRO_FORMAT_ARGB32 ? static_cast<int>(word >> 24) : 255;
  const auto straight = [alpha](std::uint32_t v) {
    // Dividing by alpha undoes premultiplication: with alpha 128, a stored 64 gives lround(64 ×
    // 255 / 128) = 128. Fully transparent pixels read as black.
    return alpha == 0 ? 0 : static_cast<int>(std::lround((v & 0xff) * 255.0 / alpha));
  };
  return {straight(word >> 16), straight(word >> 8), straight(word), alpha};
}

double PngImage::shareDifferent(const PngImage& other, int tolerance) const {
  if (width() != other.width() || height() != other.height()) {
    return 1;
  }
  long different = 0;
  for (int y = 0; y < height(); ++y) {
    for (int x = 0; x < width(); ++x) {
      const Pixel a = at(x, y);
      const Pixel b = other.at(x, y);
      // A pixel counts once, whether its colour, its alpha or both are out of tolerance.
      if (a.distance(b) > tolerance || std::abs(a.alpha - b.alpha) > tolerance) {
        ++different;
      }
    }
  }
  return static_cast<double>(different) / (static_cast<double>(width()) * height());
}

}  // namespace mervane::toast::testing
