#pragma once
// What the products on oneDNN share: its CPU engine, a thread's OpenMP setting, and the
// primitives made at the first product of each shape.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>

namespace modelruntime {

dnnl::engine& cpuEngine();

// oneDNN threads through OpenMP; products run on the runtime's own pool instead, one
// single-threaded call per slab, so no OpenMP team is ever started to spin beside it. Called at
// every product: other code on the thread may have raised the count.
void keepOneDnnOnThisThread();

// Primitives kept by shape. Inputs of ever new lengths cannot make the set grow without end:
// past `kMaxKept` shapes the oldest made goes (a product still using it holds its own reference).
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
