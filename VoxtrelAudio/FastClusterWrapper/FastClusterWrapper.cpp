/*
 * Builds a centroid-linkage merge tree behind a C entry point that validates sizes and turns
 * exceptions into status codes, while CentroidLinkage does the clustering. Active nodes sit in a
 * doubly linked list kept in ascending index order. Each heap node's candidate is its nearest
 * active node of lower index, and CandidateHeap orders those nodes by that squared distance. run
 * repeatedly takes the heap top: if the top's partner has already been merged it searches again,
 * and otherwise it merges the pair into node n + k, whose centroid overwrites the first partner's
 * centroid row.
 */
#include "VoxtrelAudio/FastClusterWrapper/FastClusterWrapper.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Marks "no node": an empty list end, a missing candidate, or a node that is not in the heap.
constexpr std::int64_t kNone = -1;

// Thrown by distance on a NaN sum; the entry point reports it, like any std::exception other than
// bad_alloc, as FASTCLUSTER_NUMERIC_FAILURE.
class NaNDistance : public std::runtime_error {
 public:
  NaNDistance() : std::runtime_error("NaN distance") {}
};

// Min-heap of node indices keyed by their candidate dissimilarity; ties go to the lower node.
class CandidateHeap {
 public:
  explicit CandidateHeap(std::size_t nodeCount) : key_(nodeCount), position_(nodeCount, kNone) {}

  bool empty() const { return heap_.empty(); }
  std::int64_t top() const { return heap_.front(); }
  double key(std::int64_t node) const { return key_[static_cast<std::size_t>(node)]; }

  void push(std::int64_t node, double key) {
    key_[static_cast<std::size_t>(node)] = key;
    position_[static_cast<std::size_t>(node)] = static_cast<std::int64_t>(heap_.size());
    heap_.push_back(node);
    siftUp(heap_.size() - 1);
  }

  // The node must already be in the heap; siftUp then siftDown moves it whichever way its new key
  // requires, and at most one of the two actually moves it.
  void update(std::int64_t node, double key) {
    key_[static_cast<std::size_t>(node)] = key;
    const auto at = static_cast<std::size_t>(position_[static_cast<std::size_t>(node)]);
    siftDown(siftUp(at));
  }

  // Doing nothing for a node absent from the heap lets merge remove both partners unchecked; the
  // lowest active node, for one, has no entry.
  void remove(std::int64_t node) {
    const std::int64_t at = position_[static_cast<std::size_t>(node)];
    if (at == kNone) {
      return;
    }
    const auto index = static_cast<std::size_t>(at);
    const std::int64_t last = heap_.back();
    heap_.pop_back();
    position_[static_cast<std::size_t>(node)] = kNone;
    // If the removed entry sat in the last slot there is no hole to refill; otherwise the former
    // last node fills it and may need to move either way.
    if (index < heap_.size()) {
      heap_[index] = last;
      position_[static_cast<std::size_t>(last)] = at;
      siftDown(siftUp(index));
    }
  }

 private:
  bool before(std::int64_t a, std::int64_t b) const {
    const double ka = key(a);
    const double kb = key(b);
    return ka < kb || (ka == kb && a < b);
  }

  // Every heap write goes through here, so position_ always matches heap_.
  void place(std::size_t index, std::int64_t node) {
    heap_[index] = node;
    position_[static_cast<std::size_t>(node)] = static_cast<std::int64_t>(index);
  }

  // Shifts preceded parents down into the hole and drops the node where it stops; returns that
  // index so update and remove can continue with siftDown.
  std::size_t siftUp(std::size_t index) {
    const std::int64_t node = heap_[index];
    while (index > 0) {
      const std::size_t parent = (index - 1) / 2;
      if (!before(node, heap_[parent])) {
        break;
      }
      place(index, heap_[parent]);
      index = parent;
    }
    place(index, node);
    return index;
  }

  void siftDown(std::size_t index) {
    const std::int64_t node = heap_[index];
    const std::size_t count = heap_.size();
    while (true) {
      std::size_t child = 2 * index + 1;
      if (child >= count) {
        break;
      }
      if (child + 1 < count && before(heap_[child + 1], heap_[child])) {
        ++child;
      }
      if (!before(heap_[child], node)) {
        break;
      }
      place(index, heap_[child]);
      index = child;
    }
    place(index, node);
  }

  // key_ and position_ are indexed by node and heap_ by heap slot; position_ holds kNone for nodes
  // not in the heap.
  std::vector<double> key_;
  std::vector<std::int64_t> position_;
  std::vector<std::int64_t> heap_;
};

// Holds one call's working copy of the points and all merge state; construct it, then call run.
class CentroidLinkage {
 public:
  // Nodes 0 … n − 1 are points and n … 2n − 2 are clusters, so per-node arrays have 2n − 1
  // entries; centroids_ has only n rows because a merged node reuses a partner's row.
  CentroidLinkage(const double* input, std::size_t n, std::size_t d)
      : n_(n),
        d_(d),
        centroids_(input, input + n * d),
        slot_(2 * n - 1),
        size_(2 * n - 1, 1),
        candidate_(2 * n - 1, kNone),
        previous_(2 * n - 1, kNone),
        next_(2 * n - 1, kNone),
        heap_(2 * n - 1) {
    // Appending in index order leaves the list sorted ascending, which lets searchCandidate stop
    // early.
    for (std::size_t i = 0; i < n; ++i) {
      slot_[i] = i;
      append(static_cast<std::int64_t>(i));
    }
  }

  void run(double* output) {
    // Node 0 gets no entry, since no node lies below it.
    for (std::size_t i = 1; i < n_; ++i) {
      const auto node = static_cast<std::int64_t>(i);
      const double best = searchCandidate(node, node);
      heap_.push(node, best);
    }
    // k counts merges; n − 1 merges leave a single cluster.
    std::size_t k = 0;
    while (k + 1 < n_) {
      // A stale entry is a lower bound of its node's true nearest distance; refresh and retry.
      const std::int64_t b = heap_.top();
      const std::int64_t a = candidate_[static_cast<std::size_t>(b)];
      if (!active(a)) {
        refresh(b);
        continue;
      }
      // heap_.key(b) is b's squared distance to a, so the height is taken from it without
      // recomputing.
      merge(a, b, heap_.key(b), k, output + 4 * k);
      ++k;
    }
  }

 private:
  // A listed node has a predecessor or is the head; unlink clears both links, so merged-away nodes
  // fail this test.
  bool active(std::int64_t node) const {
    return node != kNone && (previous_[static_cast<std::size_t>(node)] != kNone || head_ == node);
  }

  double distance(std::int64_t a, std::int64_t b) const {
    const double* x = centroids_.data() + slot_[static_cast<std::size_t>(a)] * d_;
    const double* y = centroids_.data() + slot_[static_cast<std::size_t>(b)] * d_;
    // Four partial sums break the add chain; the pass over all pairs dominates the run time.
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= d_; j += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const double diff = x[j + lane] - y[j + lane];
        partial[lane] += diff * diff;
      }
    }
    // Handles dimensions left over from the four-lane loop. Summing in this order can differ in
    // the last bits from a plain left-to-right sum.
    for (; j < d_; ++j) {
      const double diff = x[j] - y[j];
      partial[0] += diff * diff;
    }
    const double sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    if (std::isnan(sum)) {
      throw NaNDistance();
    }
    return sum;
  }

  // Nearest active node with an index below `limit` (the lowest index among equals); the
  // candidate of `node` is set to it, or to none when there is no such node.
  double searchCandidate(std::int64_t node, std::int64_t limit) {
    double best = std::numeric_limits<double>::infinity();
    std::int64_t bestNode = kNone;
    // Because the list is ascending, stopping at the first j ≥ limit visits exactly the
    // lower-indexed active nodes.
    for (std::int64_t j = head_; j != kNone && j < limit; j = next_[static_cast<std::size_t>(j)]) {
      const double value = distance(node, j);
      // Strict < keeps the lowest-index node among equal distances, and the kNone test accepts the
      // first node even at infinite distance.
      if (bestNode == kNone || value < best) {
        best = value;
        bestNode = j;
      }
    }
    candidate_[static_cast<std::size_t>(node)] = bestNode;
    return best;
  }

  // When no lower node is active the node has no candidate and leaves the heap.
  void refresh(std::int64_t node) {
    const double best = searchCandidate(node, node);
    if (candidate_[static_cast<std::size_t>(node)] == kNone) {
      heap_.remove(node);
    } else {
      heap_.update(node, best);
    }
  }

  // A new node always has the largest index so far, so adding it at the tail keeps the order
  // ascending.
  void append(std::int64_t node) {
    previous_[static_cast<std::size_t>(node)] = tail_;
    next_[static_cast<std::size_t>(node)] = kNone;
    if (tail_ == kNone) {
      head_ = node;
    } else {
      next_[static_cast<std::size_t>(tail_)] = node;
    }
    tail_ = node;
  }

  void unlink(std::int64_t node) {
    const std::int64_t before = previous_[static_cast<std::size_t>(node)];
    const std::int64_t after = next_[static_cast<std::size_t>(node)];
    if (before == kNone) {
      head_ = after;
    } else {
      next_[static_cast<std::size_t>(before)] = after;
    }
    if (after == kNone) {
      tail_ = before;
    } else {
      previous_[static_cast<std::size_t>(after)] = before;
    }
    previous_[static_cast<std::size_t>(node)] = kNone;
    next_[static_cast<std::size_t>(node)] = kNone;
  }

  // Trace with points 0, 1, 10 and 11.5 in one dimension: at k = 1 node 3 (candidate 2, key 2.25)
  // merges into node 5 with centroid (1·10 + 1·11.5)/2 = 10.75 and size 2, and row 1 reads 2, 3,
  // 1.5, 2.
  void merge(std::int64_t a, std::int64_t b, double dissimilarity, std::size_t k, double* row) {
    const auto merged = static_cast<std::int64_t>(n_ + k);
    const auto ua = static_cast<std::size_t>(a);
    const auto ub = static_cast<std::size_t>(b);
    const auto um = static_cast<std::size_t>(merged);
    const double sizeA = static_cast<double>(size_[ua]);
    const double sizeB = static_cast<double>(size_[ub]);
    double* target = centroids_.data() + slot_[ua] * d_;
    const double* other = centroids_.data() + slot_[ub] * d_;
    for (std::size_t j = 0; j < d_; ++j) {
      target[j] = (sizeA * target[j] + sizeB * other[j]) / (sizeA + sizeB);
    }
    // a's row now holds the merged centroid, so the new node takes over a's slot; b's row is never
    // read again.
    slot_[um] = slot_[ua];
    size_[um] = size_[ua] + size_[ub];

    // Both partners leave the heap and the list before the search, so the new node cannot pick
    // either of them as its candidate.
    heap_.remove(a);
    heap_.remove(b);
    unlink(a);
    unlink(b);
    const double best = searchCandidate(merged, merged);
    append(merged);
    // The candidate is missing only when the new node is the sole active node, that is, after the
    // final merge.
    if (candidate_[um] != kNone) {
      heap_.push(merged, best);
    }

    row[0] = static_cast<double>(a < b ? a : b);
    row[1] = static_cast<double>(a < b ? b : a);
    // All comparisons use squared distances; only the reported height is a true distance.
    row[2] = std::sqrt(dissimilarity);
    row[3] = static_cast<double>(size_[um]);
  }

  std::size_t n_;
  std::size_t d_;
  std::vector<double> centroids_;
  std::vector<std::size_t> slot_;
  std::vector<std::size_t> size_;
  // candidate_[v] is v's nearest lower-indexed active node as of v's last search, or kNone.
  std::vector<std::int64_t> candidate_;
  // previous_ and next_ link the active list, whose ends are head_ and tail_.
  std::vector<std::int64_t> previous_;
  std::vector<std::int64_t> next_;
  std::int64_t head_ = kNone;
  std::int64_t tail_ = kNone;
  CandidateHeap heap_;
};

}  // namespace

// The checks run in order, so n = 0 returns OK before d is examined, and n = 1 returns OK even
// with zero capacity.
extern "C" int fastcluster_compute_centroid_linkage(const double* input, std::size_t n,
                                                    std::size_t d, double* output,
                                                    std::size_t outputCapacity) {
  if (input == nullptr || output == nullptr) {
    return FASTCLUSTER_INVALID_ARGUMENT;
  }
  if (n == 0) {
    return FASTCLUSTER_OK;
  }
  if (d == 0) {
    return FASTCLUSTER_INVALID_ARGUMENT;
  }
  // Keeping n below 2^31 keeps node indices, which reach 2n − 2, far inside int64_t.
  constexpr std::size_t kLimit = std::size_t{1} << 31;
  if (n >= kLimit || d >= kLimit) {
    return FASTCLUSTER_SIZE_OUT_OF_RANGE;
  }
  // Each merge row needs 4 values, so n = 4 requires 12 and a capacity of 11 fails; n ≥ 1 here, so
  // 4n − 4 cannot wrap.
  if (outputCapacity < 4 * n - 4) {
    return FASTCLUSTER_OUTPUT_TOO_SMALL;
  }
  // A single point needs no merges, so output is left untouched.
  if (n == 1) {
    return FASTCLUSTER_OK;
  }
  try {
    CentroidLinkage linkage(input, n, d);
    linkage.run(output);
    return FASTCLUSTER_OK;
  } catch (const std::bad_alloc&) {
    return FASTCLUSTER_ALLOCATION_FAILED;
  } catch (const std::exception&) {
    // This handler also catches NaNDistance.
    return FASTCLUSTER_NUMERIC_FAILURE;
  } catch (...) {
    return FASTCLUSTER_UNKNOWN_FAILURE;
  }
}
