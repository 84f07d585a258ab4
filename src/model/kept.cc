#include "model/kept.h"

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include "sys/memory.h"

namespace velna::model {

namespace {

// The texts a packed event keeps; the kind comes first.
constexpr std::string Event::*kTexts[] = {&Event::Kind, &Event::ID, &Event::Text, &Event::Parent,
                                          &Event::Field};
constexpr size_t kCount = std::size(kTexts);
// Lengths of two bytes keep the block of a short delta within the allocator's smallest sizes;
// an event with a longer text is kept whole.
using Length = uint16_t;
constexpr auto kFields = Event::JsonFields();

template <class M>
constexpr bool isText(M Event::*m) {
  if constexpr (std::is_same_v<M, std::string>) {
    for (auto t : kTexts)
      if (t == m) return true;
  }
  return false;
}

// Whether every field but the kept texts is one that JSON leaves out as empty. Going by the
// declared fields means a field added to Event keeps its events whole unless it is empty.
template <size_t... I>
bool onlyTexts(const Event& ev, std::index_sequence<I...>) {
  return ([&] {
    constexpr const auto& f = std::get<I>(kFields);
    if constexpr (isText(f.member))
      return true;
    else
      return json::detail::IsEmpty(ev.*(f.member));  // what OmitEmpty leaves out
  }() && ...);
}

}  // namespace

struct Packed::Block {
  std::atomic<uint32_t> refs{1};
  Length lengths[kCount];
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  size_t size() const {
    size_t n = sizeof(Block);
    for (Length l : lengths) n += l;
    return n;
  }
};

namespace {
// Packed blocks live long, in logs trimmed of their older deltas, among the short-lived blocks
// of the task that makes them: from the heap, the holes trimmed deltas leave keep its pages.
// Small ones come from slabs of their own, which go back to the system once empty.
constexpr size_t kClasses[] = {32, 48, 64, 80, 96, 128, 160, 192, 256};
constexpr size_t kSpare = 1;  // slabs each size keeps for reuse

sys::BlockPool* poolFor(size_t size) {
  // Never destroyed: packed events may be let go by tasks still running at exit.
  static auto* pools = [] {
    auto* p = new std::array<sys::BlockPool*, std::size(kClasses)>;
    for (size_t i = 0; i < std::size(kClasses); ++i)
      (*p)[i] = new sys::BlockPool(kClasses[i], alignof(std::atomic<uint32_t>), kSpare);
    return p;
  }();
  for (size_t i = 0; i < std::size(kClasses); ++i)
    if (size <= kClasses[i]) return (*pools)[i];
  return nullptr;
}
}  // namespace

void Packed::hold(Block* b) {
  if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
}

void Packed::let(Block* b) {
  if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sys::BlockPool* pool = poolFor(b->size());
    b->~Block();
    if (pool)
      pool->Give(b);
    else
      ::operator delete(b);
  }
}

Packed::Packed(const Packed& o) noexcept : block_(o.block_) { hold(block_); }

Packed::~Packed() { let(block_); }

bool Packed::Packs(const Event& ev) {
  if (!onlyTexts(ev, std::make_index_sequence<std::tuple_size_v<decltype(kFields)>>()))
    return false;
  for (auto t : kTexts)
    if ((ev.*t).size() > std::numeric_limits<Length>::max()) return false;
  return true;
}

Packed Packed::Of(const Event& ev) {
  if (!Packs(ev)) return {};
  size_t size = 0;
  for (auto t : kTexts) size += (ev.*t).size();
  Packed p;
  sys::BlockPool* pool = poolFor(sizeof(Block) + size);
  p.block_ = new (pool ? pool->Take() : ::operator new(sizeof(Block) + size)) Block;
  char* at = p.block_->bytes();
  for (size_t i = 0; i < kCount; ++i) {
    const std::string& s = ev.*kTexts[i];
    p.block_->lengths[i] = Length(s.size());
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  return p;
}

Packed Packed::Move(Event&& ev, Event& to) { return Move(Of(ev), std::move(ev), to); }

Packed Packed::Move(Packed p, Event&& ev, Event& to) {
  if (p) {
    for (auto t : kTexts) to.*t = std::move(ev.*t);
  } else {
    to = std::move(ev);
  }
  return p;
}

std::string_view Packed::kindOf(const Block* b) {
  if (!b) return {};
  return {b->bytes(), b->lengths[0]};
}

void Packed::textsOf(const Block* b, Event& to) {
  const char* at = b->bytes();
  for (size_t i = 0; i < kCount; ++i) {
    // An event made again in place mostly holds these texts already: a delta's kind and id.
    std::string& t = to.*kTexts[i];
    if (std::string_view(t) != std::string_view(at, b->lengths[i])) t.assign(at, b->lengths[i]);
    at += b->lengths[i];
  }
}

Event Packed::eventOf(const Block* b) {
  Event ev;
  if (b) textsOf(b, ev);
  return ev;
}

std::string_view Packed::kind() const { return kindOf(block_); }

Event Packed::event() const { return eventOf(block_); }

static_assert(sizeof(Kept) == sizeof(void*), "the logs keep an event in one word");

Kept Kept::Of(std::shared_ptr<const Event> ev, Packed small) {
  if (!small && ev) small = Packed::Of(*ev);
  if (small) return Kept(std::move(small));
  return Kept(std::move(ev));
}

std::string_view Kept::kind() const {
  if (const auto* ev = rep_.whole()) return (*ev)->Kind;
  return rep_.kind();
}

std::shared_ptr<const Event> Kept::event() const {
  if (const auto* ev = rep_.whole()) return *ev;
  if (rep_.packed()) return std::make_shared<const Event>(rep_.event());
  return nullptr;
}

Event Kept::value() const {
  if (const auto* ev = rep_.whole()) return **ev;
  return rep_.event();
}

}  // namespace velna::model
