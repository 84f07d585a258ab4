#include "sys/poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sys/fd.h"

namespace velna::sys {

namespace {
// Threads kept waiting however long they stay idle.
constexpr int kKeep = 2;
// The epoll data of the descriptor that posted tasks wake; registrations count from 1.
constexpr uint64_t kKickID = 0;
}  // namespace

struct Poller::Watch::State {
  Poller::Impl* p;
  int fd;
  uint64_t id;
  Callback cb;
  std::mutex mu;  // guards alive and running
  std::condition_variable idle;
  bool alive = true;
  int running = 0;
};

namespace {
thread_local const Poller::Watch::State* current = nullptr;  // the callback this thread runs
}

struct Poller::Impl {
  Fd ep{epoll_create1(EPOLL_CLOEXEC)};
  Fd kick{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  mutable std::mutex mu;  // guards regs, next and kicks
  std::unordered_map<uint64_t, std::shared_ptr<Watch::State>> regs;
  uint64_t next = kKickID + 1;
  std::deque<std::function<void()>> tasks;
  std::atomic<int> threads{0}, waiting{0};

  Impl() { armKick(); }

  void armKick() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kKickID;
    if (epoll_ctl(ep.get(), EPOLL_CTL_MOD, kick.get(), &ev) != 0 && errno == ENOENT)
      epoll_ctl(ep.get(), EPOLL_CTL_ADD, kick.get(), &ev);
  }

  void spawn() {
    if (threads.fetch_add(1) >= kMaxThreads) {
      --threads;
      return;
    }
    ++waiting;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      --threads;
      --waiting;
    }
  }

  // Whether this idle thread may end: more than kKeep are left.
  bool leave() {
    int t = threads.load();
    while (t > kKeep)
      if (threads.compare_exchange_weak(t, t - 1)) return true;
    return false;
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!::write(kick.get(), &one, sizeof one);
  }

  // The next posted task; the kick stays readable while more are queued.
  std::function<void()> takeTask() {
    uint64_t n;
    (void)!::read(kick.get(), &n, sizeof n);
    std::function<void()> fn;
    bool more;
    {
      std::lock_guard lock(mu);
      if (!tasks.empty()) {
        fn = std::move(tasks.front());
        tasks.pop_front();
      }
      more = !tasks.empty();
    }
    if (more) {
      uint64_t one = 1;
      (void)!::write(kick.get(), &one, sizeof one);
    }
    armKick();
    return fn;
  }

  static void fire(Watch::State& s, uint32_t events) {
    {
      std::lock_guard lock(s.mu);
      if (!s.alive) return;
      ++s.running;
    }
    const Watch::State* outer = std::exchange(current, &s);
    s.cb(events);
    current = outer;
    std::lock_guard lock(s.mu);
    --s.running;
    s.idle.notify_all();
  }

  void run() {
    const int idleMs =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTime).count());
    for (;;) {
      epoll_event ev;
      int n = epoll_wait(ep.get(), &ev, 1, threads.load() > kKeep ? idleMs : -1);
      if (n < 0 && errno != EINTR) n = 0;
      if (n <= 0) {
        if (n == 0 && leave()) {
          --waiting;
          return;
        }
        continue;
      }
      if (--waiting == 0) spawn();
      if (ev.data.u64 == kKickID) {
        if (auto fn = takeTask()) fn();
      } else {
        std::shared_ptr<Watch::State> s;
        {
          std::lock_guard lock(mu);
          if (auto it = regs.find(ev.data.u64); it != regs.end()) s = it->second;
        }
        if (s) fire(*s, ev.events);
      }
      ++waiting;
    }
  }
};

Poller& Poller::Get() {
  static Poller* p = new Poller();  // never destroyed: its threads may run until the exit
  return *p;
}

Poller::Poller() : impl_(new Impl()) {}

std::unique_ptr<Poller::Watch> Poller::Add(int fd, Callback cb) {
  if (!impl_->ep.valid() || !impl_->kick.valid()) return nullptr;
  auto s = std::make_shared<Watch::State>();
  s->p = impl_;
  s->fd = fd;
  s->cb = std::move(cb);
  {
    std::lock_guard lock(impl_->mu);
    s->id = impl_->next++;
    impl_->regs.emplace(s->id, s);
  }
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // disarmed but for a hang-up, as Disarm leaves it
  ev.data.u64 = s->id;
  if (epoll_ctl(impl_->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    std::lock_guard lock(impl_->mu);
    impl_->regs.erase(s->id);
    errno = err;
    return nullptr;
  }
  if (impl_->threads.load() == 0) impl_->spawn();
  return std::unique_ptr<Watch>(new Watch(std::move(s)));
}

int Poller::Threads() const { return impl_->threads.load(); }

Poller::Watch::~Watch() {
  {
    std::lock_guard lock(s_->p->mu);
    s_->p->regs.erase(s_->id);
  }
  epoll_ctl(s_->p->ep.get(), EPOLL_CTL_DEL, s_->fd, nullptr);
  std::unique_lock lock(s_->mu);
  s_->alive = false;
  const int self = current == s_.get() ? 1 : 0;
  s_->idle.wait(lock, [&] { return s_->running <= self; });
}

void Poller::Watch::Arm(uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = s_->id;
  epoll_ctl(s_->p->ep.get(), EPOLL_CTL_MOD, s_->fd, &ev);
}

void Poller::Watch::Disarm() { Arm(0); }

void Poller::Watch::Kick() {
  s_->p->post([s = s_] { Impl::fire(*s, 0); });
}

void Poller::Post(std::function<void()> fn) {
  if (impl_->threads.load() == 0) impl_->spawn();
  impl_->post(std::move(fn));
}

}  // namespace velna::sys
