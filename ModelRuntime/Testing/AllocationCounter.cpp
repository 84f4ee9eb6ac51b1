/*
 * Replaces the global allocation and deallocation operators. Each replaced form of new (plain,
 * array, aligned and nothrow) bumps one process-wide counter before allocating with malloc or
 * aligned_alloc, and every delete form passes the pointer to free. allocationCount reads the
 * counter, so a test can compare two readings to see how many allocations a call made.
 * Deallocations are not counted.
 */
#include "ModelRuntime/Testing/AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> allocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
  // Relaxed order is enough because the counter orders no other data and only has to be exact. The
  // count rises even when the allocation then fails.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request must still return a distinct pointer, so it asks for one byte.
  size = size == 0 ? 1 : size;
  // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes at alignment 64
  // become 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  return p;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (!p) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

namespace modelruntime {

std::int64_t allocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace modelruntime

void* operator new(std::size_t size) {
  return allocateOrThrow(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, alignof(std::max_align_t));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
