#pragma once
// Rectangles in points, origin at the bottom-left of the parent, y growing upwards.

namespace mervane::toast {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  // The point in this rectangle's own coordinates.
  Point local(Point p) const { return {p.x - x, p.y - y}; }

  bool operator==(const Rect&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;

  bool operator==(const Size&) const = default;
};

}  // namespace mervane::toast
