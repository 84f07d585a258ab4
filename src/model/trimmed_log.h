// A log of a session's events bounded at a limit: past it, the deltas among the older half go
// first (positions below half the count, rounded down), then the oldest entries. A prefix known
// to hold no delta is kept apart, so the trimming looks at each entry once: a push costs constant
// time on average however the deltas lie.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "model/event.h"

namespace velna::model {

// T has kind(); for the lookups by number, seq() too, growing along the log.
template <class T>
class TrimmedLog {
 public:
  explicit TrimmedLog(size_t limit) : limit_(limit) {}

  void push(T v) {
    rest_.push_back(std::move(v));
    trim();
  }
  // Replaces the entries with these, trimmed once they are all in.
  void assign(std::vector<T> entries) {
    clean_.clear();
    rest_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    trim();
  }
  void clear() {
    clean_.clear();
    rest_.clear();
  }
  size_t size() const { return clean_.size() + rest_.size(); }
  template <class Alloc = std::allocator<T>>
  std::vector<T, Alloc> copy() const {
    return from<Alloc>(clean_.begin(), rest_.begin());
  }
  // The entries numbered seq on.
  std::vector<T> from(int64_t seq) const {
    auto before = [](const T& v, int64_t s) { return v.seq() < s; };
    return from(std::lower_bound(clean_.begin(), clean_.end(), seq, before),
                std::lower_bound(rest_.begin(), rest_.end(), seq, before));
  }

 private:
  using It = typename std::deque<T>::const_iterator;
  template <class Alloc = std::allocator<T>>
  std::vector<T, Alloc> from(It clean, It rest) const {
    std::vector<T, Alloc> out;
    out.reserve(size_t(clean_.end() - clean) + size_t(rest_.end() - rest));
    out.insert(out.end(), clean, clean_.end());
    out.insert(out.end(), rest, rest_.end());
    return out;
  }
  void trim() {
    const size_t n = size();
    if (n <= limit_) return;
    const size_t half = n / 2;
    for (size_t pos = clean_.size(); pos < half && !rest_.empty(); ++pos) {
      T v = std::move(rest_.front());
      rest_.pop_front();
      if (v.kind() != kind::Delta) clean_.push_back(std::move(v));
    }
    while (size() > limit_) (clean_.empty() ? rest_ : clean_).pop_front();
  }

  size_t limit_;
  std::deque<T> clean_, rest_;
};

}  // namespace velna::model
