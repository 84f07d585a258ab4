// Events as the long logs keep them. Most of a streaming session's events are deltas, which hold
// only a few short texts; the full Event is mostly empty fields, so a delta is kept packed: its
// texts in one block of their size, made again when it is read. Any other event is shared whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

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
  // The event packed; empty when it has more than the texts kept here, or a long one.
  static Packed Of(const Event& ev);
  // Of, with the event moved to `to` (an empty event): of one that packs, only its texts, which
  // are all it holds.
  static Packed Move(Event&& ev, Event& to);

  explicit operator bool() const { return block_ != nullptr; }
  std::string_view kind() const;
  // The event made again, the same as the one packed.
  Event event() const;

 private:
  struct Block;  // a count of its holders, the texts' lengths, then their bytes
  Block* block_ = nullptr;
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

  bool packed() const { return rep_.index() == 1; }
  std::string_view kind() const;
  // The event; a packed one is made again.
  std::shared_ptr<const Event> event() const;
  // A copy of the event.
  Event value() const;

 private:
  std::variant<std::shared_ptr<const Event>, Packed> rep_;
};

}  // namespace velna::model
