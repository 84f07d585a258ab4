// A limit that tests may set otherwise: the program's own value until Set, and again after Set
// of zero. Read and set from any thread.
#pragma once

#include <atomic>

namespace velna::base {

template <class T>
class Tunable {
 public:
  explicit constexpr Tunable(T normal) : normal_(normal) {}
  T operator()() const {
    T t = test_.load();
    return t != T{} ? t : normal_;
  }
  void Set(T v) { test_.store(v); }

 private:
  const T normal_;
  std::atomic<T> test_{};
};

}  // namespace velna::base
