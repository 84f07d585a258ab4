#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sys/fd.h"
#include "sys/poller.h"

namespace velna::sys {

namespace {
// Threads of each loop kept waiting however long they stay idle.
constexpr int kKeep = 1;
// At most this many loops: one per processor.
constexpr unsigned kMaxLoops = 16;
// What a watch reports, once per change.
constexpr uint32_t kEdges = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The epoll data of the descriptor that posted tasks wake; registrations count from 1.
constexpr uint64_t kKickID = 0;
// Events taken by one wait: a thread runs them in turn, so that a busy set costs a wait per
// batch rather than per event.
constexpr int kBatch = 32;
// How long a set may go without a callback ending while no thread of it waits (or events it
// took wait for a thread) before it gets another thread (or a waiting one is woken).
constexpr auto kStall = std::chrono::milliseconds(1);
// Checks without a set in want before the watchdog sleeps until one is.
constexpr int kQuietChecks = 100;
// Stalled checks before a set whose threads all run (or wait only for a processor, as on a
// loaded machine) gets another thread: they are not waiting on anything the set's events
// could be needed for.
constexpr int kPatience = 10;

// Whether the thread sleeps (waits in the kernel on a lock, a peer, a process) rather than
// runs or waits for a processor.
bool asleep(pid_t tid) {
  char path[64], stat[512];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = 0;
  const char* end = strrchr(stat, ')');  // the name may hold anything but ends at the last ")"
  return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}
}  // namespace

struct EpollLoop;

struct Poller::Watch::State {
  Poller::Impl* p;
  EpollLoop* loop;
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

// One epoll set with its posted tasks and its threads. The process has a few, so that the
// threads taking events seldom meet on one set's lock.
struct EpollLoop {
  Fd ep{epoll_create1(EPOLL_CLOEXEC)};
  Fd kick{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mu;  // guards tasks
  std::deque<std::function<void()>> tasks;
  std::atomic<int> threads{0}, waiting{0};
  std::once_flag started;  // its first thread, made when the set is first used
  // Events a thread took with others in its batch and has not come to yet: any thread of the
  // set takes them before it waits again.
  std::mutex readyMu;
  std::deque<epoll_event> ready;
  std::atomic<size_t> readyCount{0};
  std::atomic<uint64_t> progress{0};  // callbacks ended
  std::mutex tidsMu;
  std::vector<pid_t> tids;  // its threads
  int stalls = 0;           // the watchdog's own

  EpollLoop() { armKick(); }
  bool ok() const { return ep.valid() && kick.valid(); }

  void armKick() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kKickID;
    if (epoll_ctl(ep.get(), EPOLL_CTL_MOD, kick.get(), &ev) != 0 && errno == ENOENT)
      epoll_ctl(ep.get(), EPOLL_CTL_ADD, kick.get(), &ev);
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

  void putReady(const epoll_event* evs, int n) {
    std::lock_guard lock(readyMu);
    ready.insert(ready.end(), evs, evs + n);
    readyCount = ready.size();
  }
  bool takeReady(epoll_event& ev) {
    if (readyCount.load() == 0) return false;
    std::lock_guard lock(readyMu);
    if (ready.empty()) return false;
    ev = ready.front();
    ready.pop_front();
    readyCount = ready.size();
    return true;
  }
  // Wakes a waiting thread, which takes the events left ready.
  void wake() {
    uint64_t one = 1;
    (void)!::write(kick.get(), &one, sizeof one);
  }
  // No thread of the set waits, or events it took wait for one.
  bool wanting() const { return waiting.load() <= 0 || readyCount.load() > 0; }

  // Whether one of its threads sleeps, in a callback when none waits.
  bool sleeping() {
    std::lock_guard lock(tidsMu);
    return std::any_of(tids.begin(), tids.end(), asleep);
  }

  // Whether this idle thread may end: more than kKeep are left.
  bool leave() {
    int t = threads.load();
    while (t > kKeep)
      if (threads.compare_exchange_weak(t, t - 1)) return true;
    return false;
  }
};

struct Poller::Impl {
  std::vector<std::unique_ptr<EpollLoop>> loops;
  std::atomic<size_t> nextLoop{0};
  std::atomic<int> threads{0};  // of every loop
  // The registrations by id, in shards so that the threads seldom meet on a lock.
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Watch::State>> regs;
  };
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> next{kKickID + 1};
  Shard& shard(uint64_t id) { return shards[id % kShards]; }

  // The watchdog gives a set another thread when its callbacks stall (wait on a peer, a slow
  // handler) with events left: a set whose callbacks end soon keeps the threads it has.
  std::mutex dogMu;
  std::condition_variable dogCv;
  std::atomic<bool> armed{false};
  std::once_flag dogStarted;
  bool dog = false;  // it runs; without it a set gets a thread whenever none waits

  Impl() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoops);
    for (unsigned i = 0; i < n; ++i)
      if (auto l = std::make_unique<EpollLoop>(); l->ok()) loops.push_back(std::move(l));
  }

  // The next set in turn. A set gets its first thread, which stays, when it is first picked, so
  // that a process starts none before it watches or posts anything; a set for which none can
  // be had is passed over, so no event waits on a set without a thread. None when no set has
  // a thread.
  EpollLoop* pick() {
    for (size_t i = 0; i < loops.size(); ++i) {
      EpollLoop& l = *loops[nextLoop++ % loops.size()];
      std::call_once(l.started, [&] { spawn(l); });
      if (l.threads.load() > 0) return &l;
    }
    return nullptr;
  }

  // A set wants a thread or a wake: the watchdog looks from now on.
  void want(EpollLoop& l) {
    std::call_once(dogStarted, [&] {
      try {
        std::thread([this] { watch(); }).detach();
        dog = true;
      } catch (...) {
      }
    });
    if (!dog) {
      if (l.waiting.load() <= 0)
        spawn(l);
      else if (l.readyCount.load() > 0)
        l.wake();
      return;
    }
    if (armed.load()) return;
    {
      std::lock_guard lock(dogMu);
      armed = true;
    }
    dogCv.notify_one();
  }

  void watch() {
    std::vector<uint64_t> last(loops.size());
    int quiet = 0;
    for (;;) {
      {
        std::unique_lock lock(dogMu);
        dogCv.wait(lock, [&] { return armed.load(); });
      }
      std::this_thread::sleep_for(kStall);
      bool any = false;
      for (size_t i = 0; i < loops.size(); ++i) {
        EpollLoop& l = *loops[i];
        uint64_t p = l.progress.load();
        bool stalled = p == std::exchange(last[i], p);
        if (!l.wanting() || !stalled) l.stalls = 0;
        if (!l.wanting()) continue;
        any = true;
        if (!stalled) continue;
        if (l.waiting.load() > 0) {
          l.wake();
        } else if (++l.stalls >= kPatience || l.sleeping()) {
          l.stalls = 0;
          spawn(l);
        }
      }
      if (any || ++quiet < kQuietChecks) continue;
      quiet = 0;
      armed = false;
      // A set that came to want meanwhile saw the watchdog armed and did not arm it.
      for (auto& l : loops)
        if (l->wanting()) armed = true;
    }
  }

  void spawn(EpollLoop& l) {
    if (threads.fetch_add(1) >= kMaxThreads) {
      --threads;
      return;
    }
    ++l.threads;
    ++l.waiting;
    try {
      std::thread([this, &l] { run(l); }).detach();
    } catch (...) {
      --threads;
      --l.threads;
      --l.waiting;
    }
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

  void run(EpollLoop& l) {
    const int idleMs =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTime).count());
    epoll_event batch[kBatch];
    {
      std::lock_guard lock(l.tidsMu);
      l.tids.push_back(gettid());
    }
    for (;;) {
      epoll_event ev;
      if (!l.takeReady(ev)) {
        int n = epoll_wait(l.ep.get(), batch, kBatch, l.threads.load() > kKeep ? idleMs : -1);
        if (n < 0 && errno != EINTR) n = 0;
        if (n <= 0) {
          if (n == 0 && l.leave()) {
            {
              std::lock_guard lock(l.tidsMu);
              std::erase(l.tids, gettid());
            }
            --l.waiting;
            --threads;
            return;
          }
          continue;
        }
        ev = batch[0];
        if (n > 1) {
          l.putReady(batch + 1, n - 1);
          want(l);
        }
      }
      if (--l.waiting <= 0) want(l);
      if (ev.data.u64 == kKickID) {
        if (auto fn = l.takeTask()) fn();
      } else {
        std::shared_ptr<Watch::State> s;
        {
          Shard& sh = shard(ev.data.u64);
          std::lock_guard lock(sh.mu);
          if (auto it = sh.regs.find(ev.data.u64); it != sh.regs.end()) s = it->second;
        }
        if (s) fire(*s, ev.events);
      }
      ++l.progress;
      ++l.waiting;
    }
  }
};

Poller& Poller::Get() {
  static Poller* p = new Poller();  // never destroyed: its threads may run until the exit
  return *p;
}

Poller::Poller() : impl_(new Impl()) {}

std::unique_ptr<Poller::Watch> Poller::Add(int fd, Callback cb) {
  EpollLoop* loop = impl_->pick();
  if (!loop) {
    errno = EAGAIN;
    return nullptr;
  }
  auto s = std::make_shared<Watch::State>();
  s->p = impl_;
  s->loop = loop;
  s->fd = fd;
  s->cb = std::move(cb);
  s->id = impl_->next++;
  auto& sh = impl_->shard(s->id);
  {
    std::lock_guard lock(sh.mu);
    sh.regs.emplace(s->id, s);
  }
  epoll_event ev{};
  ev.events = kEdges;
  ev.data.u64 = s->id;
  if (epoll_ctl(s->loop->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    std::lock_guard lock(sh.mu);
    sh.regs.erase(s->id);
    errno = err;
    return nullptr;
  }
  return std::unique_ptr<Watch>(new Watch(std::move(s)));
}

int Poller::Threads() const { return impl_->threads.load(); }

Poller::Watch::~Watch() {
  {
    auto& sh = s_->p->shard(s_->id);
    std::lock_guard lock(sh.mu);
    sh.regs.erase(s_->id);
  }
  epoll_ctl(s_->loop->ep.get(), EPOLL_CTL_DEL, s_->fd, nullptr);
  std::unique_lock lock(s_->mu);
  s_->alive = false;
  const int self = current == s_.get() ? 1 : 0;  // a callback that removes its own watch
  s_->idle.wait(lock, [&] { return s_->running <= self; });
}

void Poller::Watch::Pause() {
  epoll_event ev{};
  ev.events = EPOLLET;  // a hang-up and an error still count, once each
  ev.data.u64 = s_->id;
  epoll_ctl(s_->loop->ep.get(), EPOLL_CTL_MOD, s_->fd, &ev);
}

void Poller::Watch::Resume() {
  epoll_event ev{};
  ev.events = kEdges;
  ev.data.u64 = s_->id;
  epoll_ctl(s_->loop->ep.get(), EPOLL_CTL_MOD, s_->fd, &ev);
}

void Poller::Watch::Kick() {
  s_->loop->post([s = s_] { Impl::fire(*s, 0); });
}

void Poller::Post(std::function<void()> fn) {
  EpollLoop* loop = impl_->pick();
  if (!loop) return fn();  // no poller here: the caller's thread serves
  loop->post(std::move(fn));
}

}  // namespace velna::sys
