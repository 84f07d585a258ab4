#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "base/strings.h"
#include "sys/dynlib.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/memory.h"
#include "sys/poller.h"
#include "sys/process.h"
#include "sys/rlimit.h"
#include "sys/spawner.h"

namespace velna::sys {
namespace {

TEST(Paths, GoSemantics) {
  struct {
    std::initializer_list<std::string_view> parts;
    const char* want;
  } joins[] = {
      {{"a", "b"}, "a/b"},       {{"/a/", "/b"}, "/a/b"},  {{"a", "../../x"}, "../x"},
      {{"/a", "../../x"}, "/x"}, {{"", "a"}, "a"},         {{"", ""}, ""},
      {{"a", "/etc"}, "a/etc"},  {{"a/./b/", "."}, "a/b"},
  };
  for (auto& c : joins) EXPECT_EQ(Join(c.parts), c.want);
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_TRUE(Within("/p", "/p/x"));
  EXPECT_FALSE(Within("/p", "/px"));
  EXPECT_FALSE(Within("/p", Join({"/p", "../etc"})));
}

TEST(Spawner, RunsEveryJobOnOneThreadThatOutlivesCallers) {
  std::thread::id first, second;
  std::thread([&] { OnSpawner([&] { first = std::this_thread::get_id(); }); }).join();
  std::thread([&] { OnSpawner([&] { second = std::this_thread::get_id(); }); }).join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(Env, LastEntryWins) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3"}), (std::vector<std::string>{"B=2", "A=3"}));
}

TEST(Process, RunCapturesAndReportsStatus) {
  auto out = sys::Run(base::Context(), Cmd{.Args = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.runErr.Text(), "exit status 3");

  auto env = sys::Run(
      base::Context(),
      Cmd{.Args = {"sh", "-c", "echo $X; pwd; trap -p PIPE"}, .Env = {{"X=1", "X=2"}}, .Dir = "/"});
  EXPECT_EQ(env.out, "2\n/\n");  // default signal dispositions in the child

  auto missing = sys::Run(base::Context(), Cmd{.Args = {"no-such-program-here"}});
  EXPECT_TRUE(base::Is(missing.runErr, base::ErrNotExist));
}

TEST(Process, ChildrenGetTheDescriptorLimitThisProcessStartedWith) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  lim.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  sys::RaiseNofile();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  ASSERT_TRUE(sys::OriginalNofile());
  EXPECT_EQ(sys::OriginalNofile()->rlim_cur, 256u);
  // The child reads its limit once Start has returned.
  auto p = sys::Process::Start(Cmd{.Args = {"sh", "-c", "read go; ulimit -n"},
                                   .In = sys::Stdio::Piped(),
                                   .Out = sys::Stdio::Piped()});
  ASSERT_TRUE(p);
  ASSERT_FALSE(sys::WriteAll((*p)->Stdin().get(), "\n"));
  (*p)->Stdin().Close();
  std::string out;
  char buf[64];
  while (auto n = sys::Read((*p)->Stdout().get(), buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_EQ(out, "256\n");
}

TEST(Process, ExitTextsAsGoWritesThem) {
  struct {
    const char* script;
    const char* want;
  } live[] = {
      {"exit 2", "exit status 2"},         {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"}, {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},  {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (auto& c : live) {
    auto out = sys::Run(base::Context(), Cmd{.Args = {"sh", "-c", c.script}});
    EXPECT_EQ(out.runErr.Text(), c.want) << c.script;
  }
  // Whether the kernel dumps core is the machine's setting, so the status word is made here.
  struct {
    int status;
    const char* want;
  } words[] = {
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGQUIT, "signal: quit"},
      {SIGRTMIN + 2, "signal: signal 36"},
      {3 << 8, "exit status 3"},
  };
  for (auto& c : words) EXPECT_EQ(ExitStatus::FromWait(c.status).Err().Text(), c.want);
  EXPECT_FALSE(ExitStatus::FromWait(0).Err());
}

// Run as the helper of the test below (the variable names the file for its child's pid): starts
// a child that must end with it, and waits to be killed.
const bool dieWithParentHelper = [] {
  const char* file = getenv("VELNA_TEST_DIE_WITH_PARENT");
  if (!file) return false;
  auto child = Process::Start({.Args = {"/bin/sleep", "600"}, .DieWithParent = true});
  if (!child || WriteFile(file, std::to_string((*child)->Pid()), 0600)) _exit(1);
  for (;;) pause();
}();

// Waits for the process to end (a zombie counts).
bool Ends(pid_t pid) {
  int pfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return errno == ESRCH;
  pollfd p{pfd, POLLIN, 0};
  bool ended = poll(&p, 1, 20000) == 1;
  close(pfd);
  return ended;
}

TEST(Process, DieWithParentEndsWithAParentKilledWithoutWarning) {
  char tmpl[] = "/tmp/velna-sys-XXXXXX";
  std::string dir = mkdtemp(tmpl), file = dir + "/child";
  auto env = Environ();
  env.push_back("VELNA_TEST_DIE_WITH_PARENT=" + file);
  auto helper = Process::Start({.Args = {"/proc/self/exe"}, .Env = env}).value();
  // Another process writes the file: look again until it is there.
  pid_t child = 0;
  for (int i = 0; i < 6000 && !child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child = std::atoi(ReadFile(file).value_or("0").c_str());
  }
  ASSERT_GT(child, 0);
  ASSERT_FALSE(helper->Kill());  // the helper alone: its child is in its group
  helper->Wait();
  EXPECT_TRUE(Ends(child));
  kill(child, SIGKILL);
  std::system(("rm -rf " + dir).c_str());
}

// Linux sends the signal when the forking thread ends: a child started from a thread that is
// gone since must still run.
TEST(Process, DieWithParentOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> p;
  pid_t tid = 0;
  std::thread([&] {
    tid = gettid();
    p = Process::Start({.Args = {"/bin/sh", "-c", "read x; echo alive"},
                        .DieWithParent = true,
                        .In = Stdio::Piped(),
                        .Out = Stdio::Piped()})
            .value();
  }).join();
  // Once the thread is gone from /proc, its end has sent whatever signals it sends.
  for (int i = 0; i < 6000 && Exists(fmt::format("/proc/self/task/{}", tid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(WriteAll(p->Stdin().get(), "go\n"));
  std::string got;
  LineReader lines(p->Stdout().get());
  EXPECT_EQ(lines.Next().value_or("(ended)"), "alive");
  EXPECT_TRUE(p->Wait().ok());
}

// A forked start keeps what a spawned one does: streams, folder, group, a clean signal state,
// and the exec's error.
TEST(Process, DieWithParentStartsAsASpawnDoes) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto out = sys::Run(base::Context(),
                      {.Args = {"/bin/sh", "-c",
                                "pwd; grep -E '^Sig(Blk|Ign)' /proc/self/status; ps -o pgid= -p $$;"
                                " echo $$; echo err >&2; echo X=$X"},
                       .Env = std::vector<std::string>{"X=1", "X=2", "PATH=/usr/bin:/bin"},
                       .Dir = "/tmp",
                       .NewGroup = true,
                       .DieWithParent = true});
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_FALSE(out.runErr) << out.runErr.Text() << out.err;
  auto lines = base::Split(out.out, "\n");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "/tmp");
  EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[2], "SigIgn:\t0000000000000000");
  EXPECT_EQ(base::TrimSpace(lines[3]), lines[4]);  // its own group
  EXPECT_EQ(lines[5], "X=2");
  EXPECT_EQ(out.err, "err\n");
  auto missing = Process::Start({.Args = {"/no/such/program"}, .DieWithParent = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /no/such/program: no such file or directory");
}

// Whoever writes to a child's input: once the child has gone, the write fails and this process
// goes on. The child itself starts with SIGPIPE's default all the same.
TEST(Process, WritingToAChildThatHasGoneIsAnError) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked);
    auto p = Process::Start({.Args = {"/bin/sh", "-c", "grep SigIgn /proc/self/status"},
                             .DieWithParent = forked,
                             .In = Stdio::Piped(),
                             .Out = Stdio::Piped()});
    ASSERT_TRUE(p) << p.error().Text();
    LineReader out((*p)->Stdout().get());
    std::string ignored = out.Next().value_or("");
    ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_TRUE((*p)->Wait().ok());
    EXPECT_EQ(WriteAll((*p)->Stdin().get(), "too late\n").Text(), "write: broken pipe");
  }
}

TEST(Process, KilledWhenContextEnds) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  auto out = sys::Run(ctx, Cmd{.Args = {"sleep", "600"}, .NewGroup = true});
  EXPECT_EQ(out.status.signal, 9);
  EXPECT_EQ(out.runErr.Text(), "context deadline exceeded");
  cancel();
}

// A grandchild that left the group keeps the pipes open: the run still ends when its context
// does, well before the grandchild. The context ends once the grandchild has left the group.
TEST(Process, ContextEndStopsReadingAPipeAnEscapedChildHolds) {
  char tmpl[] = "/tmp/velna-sys-XXXXXX";
  std::string dir = mkdtemp(tmpl), file = dir + "/escaped";
  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined);
    (void)Remove(file);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Cmd cmd{.Args = {"/bin/sh", "-c",
                     "setsid sh -c 'echo $$ > " + file + ".new; mv " + file + ".new " + file +
                         "; exec sleep 600' & echo err >&2; exec sleep 600"},
            .NewGroup = true};
    if (combined) cmd.Err = Stdio::SameAsOut();
    // Another process writes the file: look again until it is there.
    std::jthread canceller([&, cancel = cancel] {
      for (int i = 0; i < 6000 && !Exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel();
    });
    auto out = sys::Run(ctx, cmd);
    canceller.join();
    EXPECT_EQ(out.runErr.Text(), "context canceled");
    EXPECT_EQ(out.status.signal, 9);
    int escaped = std::atoi(ReadFile(file).value_or("0").c_str());
    ASSERT_GT(escaped, 0);
    // Still running (not a zombie waiting for its new parent): reading did not wait for it.
    auto stat = ReadFile(fmt::format("/proc/{}/stat", escaped)).value_or("");
    EXPECT_NE(stat.substr(stat.rfind(") ") + 2, 1), "Z");
    kill(escaped, SIGKILL);
    EXPECT_EQ(out.err, combined ? "" : "err\n");
    EXPECT_EQ(base::Contains(out.out, "err\n"), combined);
  }
  std::system(("rm -rf " + dir).c_str());
}

// A program that exits at once, leaving a child that holds its error output: the run is over
// once the program has exited and the grace has passed, not when the child lets the pipe go.
TEST(Process, ARunEndsWithItsProgramNotWithAChildHoldingAPipe) {
  char tmpl[] = "/tmp/velna-sys-XXXXXX";
  std::string dir = mkdtemp(tmpl), file = dir + "/child";
  auto out =
      sys::Run(base::Context(),
               Cmd{.Args = {"/bin/sh", "-c",
                            "sleep 30 >/dev/null & echo $! > " + file + "; echo gone; exit 3"},
                   .NewGroup = true});
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out, "gone\n");
  int child = std::atoi(ReadFile(file).value_or("0").c_str());
  ASSERT_GT(child, 0);
  // Still running: the run did not wait for it.
  auto stat = ReadFile(fmt::format("/proc/{}/stat", child)).value_or("");
  ASSERT_FALSE(stat.empty());
  EXPECT_NE(stat.substr(stat.rfind(") ") + 2, 1), "Z");
  kill(child, SIGKILL);
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, AtomicWriteAndAppend) {
  char tmpl[] = "/tmp/velna-sys-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = Join({dir, "a/b/c.txt"});
  ASSERT_FALSE(MkdirAll(DirName(path), 0755));
  ASSERT_FALSE(WriteFileAtomic(path, "hello", 0644));
  EXPECT_EQ(ReadFile(path).value(), "hello");
  EXPECT_FALSE(Exists(path + ".tmp"));
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(base::Is(ReadFile(dir + "/none").error(), base::ErrNotExist));
  {
    auto fd = OpenAppend(path, 0600).value();
    ASSERT_FALSE(WriteAll(fd.get(), " world"));
  }
  EXPECT_EQ(ReadFile(path).value(), "hello world");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, PublishRacesEndWithTheWholeFile) {
  char tmpl[] = "/tmp/velna-sys-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string data(1 << 20, 'd');
  for (int round = 0; round < 5; ++round) {
    std::string path = Join({dir, "f" + std::to_string(round)});
    constexpr int kWriters = 8;
    std::latch go(kWriters);
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&] {
        go.arrive_and_wait();
        EXPECT_FALSE(PublishFile(path, data, 0644));
        EXPECT_EQ(ReadFile(path).value_or("").size(), data.size());
      });
    }
  }
  // A file already there stays as it is; no temporary file is left behind.
  std::string kept = Join({dir, "kept"});
  ASSERT_FALSE(WriteFile(kept, "first", 0644));
  EXPECT_FALSE(PublishFile(kept, "second", 0644));
  EXPECT_EQ(ReadFile(kept).value(), "first");
  // A folder in the way is a failure.
  ASSERT_FALSE(MkdirAll(Join({dir, "folder"}), 0755));
  EXPECT_TRUE(PublishFile(Join({dir, "folder"}), "x", 0644));
  auto names = ReadDir(dir).value();
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "folder", "kept"}));
  struct stat st;
  stat(Join({dir, "f0"}).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::system(("rm -rf " + dir).c_str());
}

TEST(LineReader, LinesOfAnyLength) {
  auto p = Pipe().value();
  std::string big(200000, 'x');
  std::jthread writer([&] {
    EXPECT_FALSE(WriteAll(p.write.get(), "a\r\n\n" + big + "\nlast"));
    p.write.Close();
  });
  LineReader r(p.read.get(), 16);
  EXPECT_EQ(r.Next().value(), "a\r");
  EXPECT_EQ(r.Next().value(), "");
  EXPECT_EQ(r.Next().value(), big);
  EXPECT_EQ(r.Next().value(), "last");
  EXPECT_TRUE(base::Is(r.Next().error(), base::ErrEOF));

  auto q = Pipe().value();
  ASSERT_FALSE(WriteAll(q.write.get(), std::string(100, 'y') + "\n"));
  q.write.Close();
  LineReader limited(q.read.get(), 16, 64);
  EXPECT_EQ(limited.Next().error().Text(), "bufio.Scanner: token too long");
}

// A pipe that something else holds open (a child's child) ends at the stop all the same: what
// it held when the reader came to the stop is still read, what comes later is not.
TEST(LineReader, EndsAtItsStopWithWhatThePipeHeld) {
  auto p = Pipe().value();
  base::Signal stop;
  LineReader r(p.read.get(), 4);
  r.EndOn(stop);
  ASSERT_FALSE(WriteAll(p.write.get(), "a\n"));
  EXPECT_EQ(r.Next().value(), "a");
  ASSERT_FALSE(WriteAll(p.write.get(), "bb\nccccc\nd"));
  stop.Set();
  EXPECT_EQ(r.Next().value(), "bb");
  ASSERT_FALSE(WriteAll(p.write.get(), "late\n"));
  EXPECT_EQ(r.Next().value(), "ccccc");
  EXPECT_EQ(r.Next().value(), "d");
  EXPECT_TRUE(base::Is(r.Next().error(), base::ErrEOF));

  // A reader waiting on an empty pipe wakes at the stop.
  auto q = Pipe().value();
  base::Signal later;
  LineReader waiting(q.read.get());
  waiting.EndOn(later);
  Result<std::string> got;
  std::jthread reader([&] { got = waiting.Next(); });
  later.Set();
  reader.join();
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
}

TEST(LineReader, ReadyTakesWhatThePipeHoldsWithoutWaiting) {
  auto p = Pipe().value();
  base::Signal stop;
  LineReader r(p.read.get(), 4);
  r.EndOn(stop);
  EXPECT_FALSE(r.Ready());  // nothing yet
  ASSERT_FALSE(WriteAll(p.write.get(), "a\nb"));
  EXPECT_TRUE(r.Ready());
  EXPECT_EQ(r.NextView().value(), "a");
  EXPECT_FALSE(r.Ready());  // a piece of a line
  ASSERT_FALSE(WriteAll(p.write.get(), "cdefgh\n"));
  EXPECT_FALSE(r.Ready());  // the buffer is full of a piece: the next line grows it
  EXPECT_EQ(r.NextView().value(), "bcdefgh");
  p.write.Close();
  EXPECT_TRUE(r.Ready());  // the end
  EXPECT_TRUE(base::Is(r.Next().error(), base::ErrEOF));
}

TEST(Poller, RunsTheCallbackOnEachEdgeAndKick) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd a(fds[0]), b(fds[1]);
  auto pipe = Pipe().value();
  ASSERT_TRUE(IsSocket(a.get()));
  EXPECT_FALSE(IsSocket(pipe.read.get()));
  char buf[8];
  EXPECT_EQ(ReadNow(a.get(), buf, sizeof buf).value(), std::nullopt);  // nothing yet, no wait

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> fired;
  ASSERT_FALSE(WriteAll(b.get(), "x"));  // before the watch: its first edge
  auto watch = Poller::Get().Add(a.get(), [&](uint32_t ev) {
    std::lock_guard lock(mu);
    fired.push_back(ev);
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  auto next = [&](size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired.size() >= n; }));
    return fired.size() >= n ? fired[n - 1] : ~0u;
  };
  EXPECT_TRUE(next(1) & EPOLLIN);
  // More input is an edge of its own, though the first is unread.
  ASSERT_FALSE(WriteAll(b.get(), "y"));
  EXPECT_TRUE(next(2) & EPOLLIN);
  watch->Kick();
  EXPECT_EQ(next(3), 0u);
  b.Close();
  EXPECT_TRUE(next(4) & EPOLLHUP);
  EXPECT_EQ(ReadNow(a.get(), buf, sizeof buf).value(), 2u);
}

// Callbacks that wait on one another all get a thread, whichever sets they share and however
// their events come batched: each waits until every one has started.
TEST(Poller, CallbacksThatWaitOnEachOtherAllRun) {
  constexpr int kWatches = 40;  // more than two per set
  std::vector<std::pair<Fd, Fd>> socks;
  std::vector<std::unique_ptr<Poller::Watch>> watches;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool all = true;
  for (int i = 0; i < kWatches; ++i) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socks.emplace_back(Fd(fds[0]), Fd(fds[1]));
    watches.push_back(Poller::Get().Add(fds[0], [&](uint32_t) {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= kWatches; }))
        all = false;
    }));
    ASSERT_TRUE(watches.back());
  }
  for (auto& [a, b] : socks) ASSERT_FALSE(WriteAll(b.get(), "x"));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= kWatches; }));
  }
  watches.clear();
  EXPECT_TRUE(all);
}

TEST(Poller, RemovalWaitsForTheRunningCallbackAndIdleWatchesHoldNoThread) {
  std::vector<PipePair> pipes;
  std::vector<std::unique_ptr<Poller::Watch>> watches;
  for (int i = 0; i < 500; ++i) {
    pipes.push_back(Pipe().value());
    watches.push_back(Poller::Get().Add(pipes.back().read.get(), [](uint32_t) {}));
    ASSERT_TRUE(watches.back());
  }
  EXPECT_LT(Poller::Get().Threads(), 50);

  auto p = Pipe().value();
  base::Signal entered, release;
  std::atomic<bool> returned{false};
  auto watch = Poller::Get().Add(p.read.get(), [&](uint32_t) {
    entered.Set();
    release.WaitFor(std::chrono::seconds(10));
    returned = true;
  });
  ASSERT_TRUE(watch);
  watch->Kick();
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  std::jthread remover([&] { watch.reset(); });
  release.Set();
  remover.join();
  EXPECT_TRUE(returned.load());
}

TEST(DynLib, LoadsOnDemandAndNamesWhatIsMissing) {
  auto none = DynLib::Open("libvelna-none.so.0");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("libvelna-none.so.0"), std::string::npos);
  auto libc = DynLib::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Text();
  auto absent = libc->Symbol("velna_absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "libc.so.6: no symbol velna_absent");
  size_t (*len)(const char*) = nullptr;
  ASSERT_FALSE(Bind(*libc, "strlen", len));
  EXPECT_EQ(len("velna"), 5u);

  auto curl = Curl();
  ASSERT_TRUE(curl) << curl.error().Text();
  EXPECT_EQ(*Curl(), *curl);  // loaded once
  CURL* h = (*curl)->easy_init();
  ASSERT_NE(h, nullptr);
  (*curl)->easy_cleanup(h);
}

TEST(Parker, WaitsForItsSetWhicheverComesFirst) {
  Parker early;
  early.Set();
  early.Wait();  // set before: no wait
  EXPECT_TRUE(early.IsSet());
  // Set from another thread, before or after the wait has begun to sleep.
  for (int i = 0; i < 200; ++i) {
    Parker p;
    std::jthread setter([&] { p.Set(); });
    p.Wait();
    EXPECT_TRUE(p.IsSet());
  }
}

// Growing keeps the bytes written, wherever the pages move; shrinking keeps the first ones.
TEST(PageBuffer, KeepsItsBytesAcrossSizes) {
  PageBuffer b(100);
  ASSERT_EQ(b.size(), 100u);
  memcpy(b.data(), "head", 4);
  b.Resize(64 << 20);
  b.data()[(64 << 20) - 1] = 'z';
  EXPECT_EQ(std::string_view(b.data(), 4), "head");
  b.Resize(64 << 10);
  EXPECT_EQ(b.size(), size_t(64 << 10));
  EXPECT_EQ(std::string_view(b.data(), 4), "head");
  b.Resize(1 << 20);
  EXPECT_EQ(b.data()[(1 << 20) - 1], 0);  // pages handed back come back zeroed
}

// Blocks are distinct, aligned and whole; a slab goes back once its blocks are all free, but for
// the few kept for reuse, whichever order they come back in.
TEST(BlockPool, HandsBackTheSlabsItsBlocksLeave) {
  constexpr size_t kSize = 520, kAlign = 16;
  BlockPool pool(kSize, kAlign);
  const size_t perSlab = BlockPool::kSlab / kSize;  // about: a slab's header takes a little
  std::vector<char*> blocks;
  for (size_t i = 0; i < 20 * perSlab; ++i) {
    auto* b = static_cast<char*>(pool.Take());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % kAlign, 0u);
    memset(b, static_cast<int>(i), kSize);
    blocks.push_back(b);
  }
  EXPECT_GE(pool.Slabs(), 20u);
  for (size_t i = 0; i < blocks.size(); ++i)
    ASSERT_EQ(blocks[i][0], static_cast<char>(i)) << i;  // no block overlaps another
  // Every other block back: no slab empties, and the free ones serve the next takes first.
  const size_t slabs = pool.Slabs();
  for (size_t i = 0; i < blocks.size(); i += 2) pool.Give(std::exchange(blocks[i], nullptr));
  EXPECT_EQ(pool.Slabs(), slabs);
  for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = static_cast<char*>(pool.Take());
  EXPECT_EQ(pool.Slabs(), slabs);
  // All back, the newest first: what stays mapped is the spare slabs.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) pool.Give(*it);
  EXPECT_EQ(pool.Slabs(), BlockPool::kSpareSlabs);
  // From any thread: takes and gives that race leave the same.
  std::vector<std::jthread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&pool, perSlab] {
      std::vector<void*> mine;
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < 3 * perSlab; ++i) mine.push_back(pool.Take());
        for (void* p : mine) pool.Give(p);
        mine.clear();
      }
    });
  users.clear();
  EXPECT_EQ(pool.Slabs(), BlockPool::kSpareSlabs);
}

// Blocks come from the oldest slab with room: the slabs a burst added drain and go, while those
// that stay fill the old ones' holes, not the new ones'.
TEST(BlockPool, TakesFromTheOldestSlabWithRoom) {
  BlockPool pool(520, 16, 0);
  auto slabOf = [](void* p) {
    return reinterpret_cast<uintptr_t>(p) & ~uintptr_t(BlockPool::kSlab - 1);
  };
  std::vector<std::vector<void*>> slabs;  // the blocks of each slab, in the order they came
  while (slabs.size() < 4) {
    void* p = pool.Take();
    if (slabs.empty() || slabOf(p) != slabOf(slabs.back().front())) slabs.emplace_back();
    slabs.back().push_back(p);
  }
  pool.Give(slabs[3][0]);  // the fourth slab had just begun: it goes
  slabs.pop_back();
  ASSERT_EQ(pool.Slabs(), 3u);
  auto &a = slabs[0], &b = slabs[1], &c = slabs[2];
  // The newest slab empties but for one block, then the middle one wholly, then half the oldest.
  for (size_t i = 1; i < c.size(); ++i) pool.Give(c[i]);
  for (void* p : b) pool.Give(p);
  EXPECT_EQ(pool.Slabs(), 2u);
  const size_t half = a.size() / 2;
  for (size_t i = 0; i < half; ++i) pool.Give(a[i]);
  for (size_t i = 0; i < half; ++i) {
    a[i] = pool.Take();
    ASSERT_EQ(slabOf(a[i]), slabOf(a.back())) << i;
  }
  pool.Give(c[0]);
  EXPECT_EQ(pool.Slabs(), 1u);
  for (void* p : a) pool.Give(p);
  EXPECT_EQ(pool.Slabs(), 0u);
}

}  // namespace
}  // namespace velna::sys
