#pragma once
// Random (version 4) universally unique identifiers of segments, speakers and temporary files.
// A plain value; `random()` is safe to call from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace voxtrel {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();

  // Standard upper-case text form, e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace voxtrel
