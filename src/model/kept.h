// Events as the long logs keep them. Most of a streaming session's events are deltas, which hold
// only a few short texts; the full Event is mostly empty fields, so a delta is kept packed: its
// texts in one block of their size, made again when it is read. Any other event is shared whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "model/event.h"

namespace velna::model {

// The texts of an event that has no other field set (what a delta is), in one block of their
// size, shared by its copies.
class Packed {
 public:
  Packed() = default;
  Packed(const Packed& o) noexcept;
  Packed(Packed&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  Packed& operator=(Packed o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~Packed();
  // Whether the event packs: it has no more than the texts kept here, and none too long.
  static bool Packs(const Event& ev);
  // The event packed; empty when it does not pack.
  static Packed Of(const Event& ev);
  // Of, with the event moved to `to` (an empty event): of one that packs, only its texts, which
  // are all it holds.
  static Packed Move(Event&& ev, Event& to);
  // Move, for an event whose packed form p (its Of) is made already.
  static Packed Move(Packed p, Event&& ev, Event& to);

  explicit operator bool() const { return block_ != nullptr; }
  std::string_view kind() const;
  // The event made again, the same as the one packed.
  Event event() const;

 private:
  template <class T>
  friend class PackedOr;
  struct Block;  // a count of its holders, the texts' lengths, then their bytes
  static void hold(Block* b);
  static void let(Block* b);
  static std::string_view kindOf(const Block* b);
  static Event eventOf(const Block* b);
  static void textsOf(const Block* b, Event& to);
  Block* block_ = nullptr;
};

// A packed event or a shared T, in one word: the logs keep tens of thousands of them, mostly
// packed deltas, and a variant of the two would be three. The shared pointer of a whole one is
// held apart; copies share either.
template <class T>
class PackedOr {
 public:
  PackedOr() = default;
  explicit PackedOr(Packed p) : word_(reinterpret_cast<uintptr_t>(std::exchange(p.block_, {}))) {}
  explicit PackedOr(std::shared_ptr<const T> whole) {
    if (whole) word_ = reinterpret_cast<uintptr_t>(new held{{1}, std::move(whole)}) | kWhole;
  }
  PackedOr(const PackedOr& o) noexcept : word_(o.word_) {
    if (word_ & kWhole)
      heldOf()->refs.fetch_add(1, std::memory_order_relaxed);
    else if (word_)
      Packed::hold(blockOf());
  }
  PackedOr(PackedOr&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  PackedOr& operator=(PackedOr o) noexcept {
    std::swap(word_, o.word_);
    return *this;
  }
  ~PackedOr() {
    if (!(word_ & kWhole))
      Packed::let(blockOf());
    else if (heldOf()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete heldOf();
  }

  bool packed() const { return word_ && !(word_ & kWhole); }
  // The whole one, or null.
  const std::shared_ptr<const T>* whole() const { return word_ & kWhole ? &heldOf()->v : nullptr; }
  // The packed one's kind and event; empty ones when it is whole.
  std::string_view kind() const { return packed() ? Packed::kindOf(blockOf()) : ""; }
  Event event() const { return packed() ? Packed::eventOf(blockOf()) : Event{}; }
  // The packed one's texts into an event that holds no other field: the packed event again,
  // made in place.
  void textsInto(Event& to) const {
    if (packed()) Packed::textsOf(blockOf(), to);
  }
  // The packed one, moved out (this one is left empty), or an empty one when it is whole.
  Packed takeSmall() {
    Packed p;
    if (packed()) p.block_ = reinterpret_cast<Packed::Block*>(std::exchange(word_, 0));
    return p;
  }
  // The packed one, shared, or an empty one.
  Packed small() const {
    Packed p;
    if (packed()) {
      Packed::hold(blockOf());
      p.block_ = blockOf();
    }
    return p;
  }

 private:
  struct held {
    std::atomic<uint32_t> refs;
    std::shared_ptr<const T> v;
  };
  static constexpr uintptr_t kWhole = 1;  // blocks and holders are aligned: the low bit is free
  Packed::Block* blockOf() const { return reinterpret_cast<Packed::Block*>(word_); }
  held* heldOf() const { return reinterpret_cast<held*>(word_ & ~kWhole); }
  uintptr_t word_ = 0;
};

// A kept event: packed when it can be, else the shared event itself.
class Kept {
 public:
  Kept() = default;
  explicit Kept(std::shared_ptr<const Event> ev) : rep_(std::move(ev)) {}
  explicit Kept(Packed p) : rep_(std::move(p)) {}
  // Packed when the event is no more than a delta (small, when given, is its packed form made
  // already), else whole.
  static Kept Of(std::shared_ptr<const Event> ev, Packed small = {});

  bool packed() const { return rep_.packed(); }
  std::string_view kind() const;
  // The event; a packed one is made again.
  std::shared_ptr<const Event> event() const;
  // A copy of the event.
  Event value() const;

 private:
  PackedOr<Event> rep_;
};

}  // namespace velna::model
