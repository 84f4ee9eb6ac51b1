#pragma once
// oneDNN primitives made at the first product of each shape and kept. Inputs of ever new lengths
// cannot make the set grow without end: past `kMaxKept` shapes the oldest made goes (a product
// still using it holds its own reference).

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace modelruntime {

template <typename Key, typename Value>
class KeptPrimitives {
 public:
  static constexpr std::size_t kMaxKept = 256;

  // The kept value of `key`, or the one `make()` returns, then kept.
  template <typename Make>
  std::shared_ptr<const Value> get(const Key& key, Make&& make) {
    const std::lock_guard lock(mutex_);
    if (const auto it = made_.find(key); it != made_.end()) {
      return it->second;
    }
    auto value = std::make_shared<const Value>(make());
    if (made_.size() >= kMaxKept) {
      made_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    return made_.emplace(key, std::move(value)).first->second;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const Value>> made_;
  std::deque<Key> order_;
};

}  // namespace modelruntime
