/*
 * Pairs a value with a mutex. lock() returns an Access that holds the lock for as long as it lives
 * and reaches the value like a pointer. copy() and set() each take the lock for one read or one
 * write.
 */
#pragma once

#include <mutex>
#include <utility>

namespace zern {

// A value that is reached only while its lock is held.
template <typename T>
class Guarded {
 public:
  class Access {
   public:
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Access lock() { return Access(mutex_, value_); }
  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace zern
