#pragma once
// Test support: reads a PNG file and answers questions about its pixels.

#include <cstdint>
#include <optional>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace mervane::toast::testing {

struct Pixel {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 0;

  // Largest difference of the three colour components.
  int distance(const Pixel& other) const;
};

class PngImage {
 public:
  // Nothing when the file is not a readable PNG.
  static std::optional<PngImage> read(const std::string& path);
  PngImage(PngImage&& other) noexcept;
  PngImage& operator=(PngImage&&) = delete;
  ~PngImage();

  int width() const;
  int height() const;
  // Straight (not premultiplied) colour at a pixel, x from the left and y from the top.
  Pixel at(int x, int y) const;
  // Share of pixels whose colour differs from `other` by more than `tolerance`; 1 when sizes
  // differ.
  double shareDifferent(const PngImage& other, int tolerance) const;

 private:
  explicit PngImage(cairo_surface_t* surface) : surface_(surface) {}
  cairo_surface_t* surface_;
};

// A colour given as components 0–1, in 0–255 steps.
Pixel pixelOf(double red, double green, double blue);

}  // namespace mervane::toast::testing
