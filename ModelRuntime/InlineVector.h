#pragma once
// A vector of at most `Capacity` items stored inline. Building, copying and resizing one never
// touches the heap, so kernels can work out shapes, strides and per-axis settings on every
// prediction for free. The interface follows std::vector's for the members kernels use; growing
// past the capacity throws a prediction error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace modelruntime {

[[noreturn]] void inlineCapacityExceeded(std::size_t capacity);
// A range whose end lies before its start: an axis past the end of a shape.
[[noreturn]] void invalidDimensionRange();

template <typename T, std::size_t Capacity>
class InlineVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  explicit InlineVector(std::size_t count, const T& fill = T()) { resize(count, fill); }
  template <typename It>
  InlineVector(It first, It last) {
    assign(first, last);
  }
  InlineVector(const std::vector<T>& items) { assign(items.begin(), items.end()); }

  template <typename It>
  void assign(It first, It last) {
    checkRange(first, last);
    size_ = 0;
    for (; first != last; ++first) {
      push_back(static_cast<T>(*first));
    }
  }
  void assign(std::size_t count, const T& fill) {
    size_ = 0;
    resize(count, fill);
  }
  void push_back(const T& item) {
    reserveFor(size_ + 1);
    items_[size_++] = item;
  }
  void pop_back() { --size_; }
  void resize(std::size_t count, const T& fill = T()) {
    reserveFor(count);
    for (std::size_t k = size_; k < count; ++k) {
      items_[k] = fill;
    }
    size_ = count;
  }
  void clear() { size_ = 0; }
  iterator insert(const_iterator at, const T& item) {
    checkRange(at, cend());
    const std::size_t index = at - begin();
    reserveFor(size_ + 1);
    std::copy_backward(begin() + index, end(), end() + 1);
    items_[index] = item;
    ++size_;
    return begin() + index;
  }
  template <typename It>
  iterator insert(const_iterator at, It first, It last) {
    checkRange(first, last);
    std::size_t index = at - begin();
    for (; first != last; ++first) {
      insert(begin() + index++, static_cast<T>(*first));
    }
    return begin() + index;
  }
  iterator insert(const_iterator at, std::initializer_list<T> items) {
    return insert(at, items.begin(), items.end());
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    checkRange(first, last);
    checkRange(last, cend());
    const std::size_t index = first - begin();
    std::copy(begin() + (last - begin()), end(), begin() + index);
    size_ -= last - first;
    return begin() + index;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  iterator begin() { return items_.data(); }
  iterator end() { return items_.data() + size_; }
  const_iterator begin() const { return items_.data(); }
  const_iterator end() const { return items_.data() + size_; }
  const_iterator cend() const { return end(); }
  T& operator[](std::size_t k) { return items_[k]; }
  const T& operator[](std::size_t k) const { return items_[k]; }
  T& back() { return items_[size_ - 1]; }
  const T& back() const { return items_[size_ - 1]; }
  T& front() { return items_[0]; }
  const T& front() const { return items_[0]; }

  std::vector<T> toVector() const { return {begin(), end()}; }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const InlineVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <typename It>
  static void checkRange(It first, It last) {
    if constexpr (std::random_access_iterator<It>) {
      if (last < first) {
        invalidDimensionRange();
      }
    }
  }
  static void reserveFor(std::size_t count) {
    if (count > Capacity) {
      inlineCapacityExceeded(Capacity);
    }
  }

  std::array<T, Capacity> items_{};
  std::size_t size_ = 0;
};

// Programs declare far fewer dimensions; a larger rank is refused where shapes are read.
inline constexpr std::size_t kMaxRank = 16;

// Shapes, strides and coordinates of run-time tensors.
using Dims = InlineVector<std::int64_t, kMaxRank>;
using Shape = Dims;
using Strides = Dims;
// One flag per axis.
using AxisFlags = InlineVector<bool, kMaxRank>;

}  // namespace modelruntime
