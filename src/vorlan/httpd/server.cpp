// The server's threads and every connection's socket, buffers and deadlines.
//
// The serving threads wait in one epoll set, each taking one readiness
// report at a time; a connection is armed one-shot, so only one thread works
// on it at a time. The connection state is guarded by one mutex, held while
// a thread works on connections and let go while it waits in epoll and while
// it runs a handler. A thread that completes a request runs the handler
// itself and writes the answer (so no second thread has to be woken on the
// way), after making sure another thread is left waiting in epoll; at most
// Limits::max_handlers handlers run at once, and a whole request beyond them
// waits for the next thread that finishes one. The thread of run() only
// starts the first serving thread and waits for the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vorlan/common/error.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/httpd/httpd.hpp"
#include "vorlan/httpd/internal.hpp"

namespace vorlan::httpd {
namespace {

using Clock = std::chrono::steady_clock;

// epoll data of the two descriptors that are not connections.
constexpr std::uint64_t LISTENER = 0;
constexpr std::uint64_t STOP = 1;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads and accepts per readiness report, so that one busy client cannot
// hold the others up; the rest is reported again.
constexpr int READS_PER_EVENT = 4;
constexpr int ACCEPTS_PER_EVENT = 64;
// How often run() looks at the Ctrl+C flag.
constexpr auto INTERRUPT_CHECK = std::chrono::milliseconds(100);
// How long accepting rests when the process is out of descriptors.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// An idle connection keeps a read buffer up to this size; a larger one goes.
constexpr std::size_t KEPT_BUFFER = 16 * 1024;
// Descriptors left to the rest of the process when the connection limit is
// fitted to the descriptor limit.
constexpr std::size_t RESERVED_DESCRIPTORS = 64;

enum class Phase {
  Idle,       // between requests: waiting for the first byte of the next
  Head,       // a request has begun; its head is arriving
  Body,       // its body is arriving
  Handling,   // the request is with a handler; nothing is read
  Writing,    // its answer is being written
  Lingering,  // the last answer is out; what the peer still sends is dropped
};

struct Conn {
  Conn(std::uint64_t id, FileDescriptor fd, const Limits& limits, Clock::time_point now)
      : id(id), socket(std::make_shared<FileDescriptor>(std::move(fd))), parser(limits), idle_since(now) {}
  int fd() const { return socket->get(); }
  const std::uint64_t id;
  // Shared with the thread that answers the connection's request, so that
  // the socket it writes to cannot close and be reused under it.
  std::shared_ptr<FileDescriptor> socket;
  Phase phase = Phase::Idle;
  std::uint32_t armed = 0;  // the events the one-shot registration waits for (0: none)
  std::string in;           // received and not yet taken by a request
  std::size_t scanned = 0;  // bytes of `in` the head parser has consumed
  HeadParser parser;
  Request request;  // the request being read
  std::int64_t body_length = 0;
  bool close_after = false;
  Clock::time_point idle_since, request_start, body_start, paused_at;
  bool paused = false;    // waiting for room in the body budget
  std::int64_t held = 0;  // bytes taken from the body budget
  std::string out;          // the answer being written
  std::size_t out_pos = 0;  // how much of it is written
  std::int64_t out_held = 0;  // bytes of `out` taken from the answer budget
  bool close_when_written = false;
  Clock::time_point deadline = Clock::time_point::max();
};

// A whole request on its way to a handler.
struct Task {
  std::uint64_t id = 0;
  bool close_after = false;
  std::shared_ptr<FileDescriptor> socket;
  Request request;
};

// A handler's answer, as far as its thread could write it at once.
struct Finished {
  std::uint64_t id = 0;
  bool answered = false;  // false: no answer (the handler was interrupted)
  bool failed = false;    // the socket failed while the answer was written
  bool close = false;     // the connection ends after the answer
  std::string bytes;      // the whole answer
  std::size_t sent = 0;   // how much of it is written
};

// Writes what the socket takes now; the count written, or none when the
// socket failed.
std::optional<std::size_t> send_now(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return sent;
}

std::size_t fitted_connection_limit(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t usable = rl.rlim_cur > 2 * RESERVED_DESCRIPTORS ? rl.rlim_cur - RESERVED_DESCRIPTORS : rl.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min(wanted, usable));
}

std::system_error system_failure(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

class Server::State {
 public:
  State(FileDescriptor listener, Handlers handlers, Limits limits)
      : handlers_(std::move(handlers)),
        limits_(limits),
        listener_(std::move(listener)),
        port_(bound_port(listener_.get())),
        max_connections_(fitted_connection_limit(limits.max_connections)),
        max_handlers_(std::max<std::size_t>(1, limits.max_handlers)),
        scratch_(new char[READ_CHUNK]) {
    ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) throw system_failure("epoll_create1");
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_.valid()) throw system_failure("eventfd");
    // Level-triggered and never read: once stop() writes it, it wakes every
    // thread that waits, now and later.
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = STOP;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &e) != 0) throw system_failure("epoll_ctl");
  }

  ~State() {
    stop();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      finished_threads_.clear();
    }
    for (std::thread& t : threads) t.join();
  }

  int port() const { return port_; }

  // The thread of run() serves nothing itself: it starts the first serving
  // thread and waits for the end, so that stop() always ends run() at once.
  void run() {
    std::unique_lock lock(mu_);
    if (ran_) return;
    ran_ = true;
    running_ = true;
    arm_listener();
    if (!start_helper()) {
      running_ = false;
      throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
    }
    while (!stop_.load()) {
      stopped_.wait_for(lock, INTERRUPT_CHECK);
      if (limits_.stop_on_interrupt && interrupt_requested()) stop();
    }
    running_ = false;
    if (failure_) std::rethrow_exception(failure_);
  }

  void stop() noexcept {
    stop_.store(true);
    std::uint64_t one = 1;
    ssize_t ignored = ::write(stop_fd_.get(), &one, sizeof one);
    (void)ignored;
    stopped_.notify_all();
  }

  bool shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    if (!shut_) {
      shut_ = true;
      stop();
      if (listener_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listener_.reset();
      for (auto& [id, c] : conns_) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd(), nullptr);
        // A socket whose answer a handler is making closes when the handler
        // lets go of it; the client learns now that none will come.
        if (c->phase == Phase::Handling) ::shutdown(c->fd(), SHUT_RDWR);
      }
      conns_.clear();  // every other socket closes here
      timers_.clear();
      paused_.clear();
      ready_.clear();
      pending_.clear();
      budget_used_ = 0;
      answer_bytes_ = 0;
      privileged_ = 0;
    }
    return threads_ended_.wait_until(lock, Clock::now() + grace, [this] { return helpers_ == 0; });
  }

  ServerCounts counts() const {
    std::lock_guard lock(mu_);
    return ServerCounts{conns_.size(), helpers_ + (running_ ? 1 : 0), handling_, budget_used_, pending_.size(),
                        answer_bytes_};
  }

 private:
  // --- threads ------------------------------------------------------------

  // The loop every serving thread runs: wait for one readiness report, work
  // on it, run the handlers of the requests that became whole, again. A
  // thread that has waited idle for worker_idle while another one waits too
  // ends.
  void serve(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    --waiting_;  // counted as waiting since it was started
    Clock::time_point busy_at = Clock::now();
    while (!stop_.load()) {
      if (std::optional<Task> task = next_task()) {
        run_task(lock, std::move(*task));
        busy_at = Clock::now();
        continue;
      }
      const int timeout = wait_ms(Clock::now());
      ++waiting_;
      lock.unlock();
      epoll_event e{};
      int n = ::epoll_wait(epoll_.get(), &e, 1, timeout);
      const int error = errno;
      lock.lock();
      --waiting_;
      if (n < 0 && error != EINTR) {
        failure_ = std::make_exception_ptr(std::system_error(error, std::generic_category(), "epoll_wait"));
        stop();
        break;
      }
      try {
        if (n == 1) on_event(e);
        expire(Clock::now());
        take_ready();
        resume_accepting();
      } catch (const std::system_error&) {
        failure_ = std::current_exception();
        stop();
        break;
      }
      if (n == 1) {
        busy_at = Clock::now();
      } else if (waiting_ > 0 && Clock::now() - busy_at >= limits_.worker_idle) {
        break;  // more threads than the load needs
      }
    }
    --helpers_;
    finished_threads_.push_back(self);
    threads_ended_.notify_all();
  }

  // A whole request to run now, when there is one and a handler may start;
  // another thread is left waiting in epoll (one is started if none waits).
  std::optional<Task> next_task() {
    if (pending_.empty() || handling_ >= max_handlers_ || answers_spent()) return std::nullopt;
    if (waiting_ == 0) {
      // At the limit, a thread that runs no handler is on its way back to wait.
      if (helpers_ > max_handlers_) return std::nullopt;
      // When no thread can be started, the request is run all the same.
      start_helper();
    }
    Task task = std::move(pending_.front());
    pending_.pop_front();
    if (Conn* c = find(task.id)) clear_deadline(*c);
    return task;
  }

  bool start_helper() {
    for (auto it : finished_threads_) {
      it->join();
      threads_.erase(it);
    }
    finished_threads_.clear();
    if (helpers_ > max_handlers_) return false;
    auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] {
        pthread_setname_np(pthread_self(), "http-worker");
        serve(self);
      });
    } catch (const std::system_error&) {
      threads_.erase(self);
      return false;
    }
    ++helpers_;
    // It counts as waiting from now, as it is on its way there.
    ++waiting_;
    return true;
  }

  // Runs the handler of `task` with the lock let go, writes its answer as
  // far as the socket takes it, and hands the connection back.
  void run_task(std::unique_lock<std::mutex>& lock, Task task) {
    ++handling_;
    lock.unlock();
    Finished f;
    f.id = task.id;
    try {
      Response response;
      bool failed = false;
      try {
        response = handlers_.handle(task.request);
      } catch (const std::exception& e) {
        response = handlers_.refuse(500, e.what());
        failed = true;
      }
      f.answered = true;
      f.close = failed || response.close || task.close_after;
      f.bytes = response_bytes(response, f.close, task.request.minor_version);
      std::optional<std::size_t> sent = send_now(task.socket->get(), f.bytes);
      f.failed = !sent;
      f.sent = sent.value_or(0);
    } catch (...) {
      // Ctrl+C while it ran (vorlan::Interrupted): no answer.
      f.answered = false;
    }
    task = Task{};  // the request's memory goes before the lock is taken
    lock.lock();
    --handling_;
    finish(std::move(f));
    take_ready();
  }

  // --- readiness ----------------------------------------------------------

  int wait_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (accept_resume_ && (!next || *accept_resume_ < *next)) next = accept_resume_;
    std::chrono::milliseconds wait = std::max(limits_.worker_idle, std::chrono::milliseconds(1));
    if (next) wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                             std::chrono::ceil<std::chrono::milliseconds>(*next - now)));
    return static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
  }

  void on_event(const epoll_event& e) {
    if (e.data.u64 == STOP) return;
    if (e.data.u64 == LISTENER) {
      listener_armed_ = false;
      accept_all();
      return arm_listener();
    }
    Conn* c = find(e.data.u64);
    if (!c) return;
    c->armed = 0;  // a one-shot report disarms it
    const std::uint64_t id = c->id;
    switch (c->phase) {
      case Phase::Handling: break;  // a stray report while its handler runs
      case Phase::Writing: flush(*c); break;
      case Phase::Lingering: drop_input(*c); break;
      default: read_request(*c); break;
    }
    settle(id);
  }

  // The events `c` waits for in its phase.
  static std::uint32_t wanted(const Conn& c) {
    switch (c.phase) {
      case Phase::Idle:
      case Phase::Head:
      case Phase::Lingering: return EPOLLIN;
      case Phase::Body: return c.paused ? 0u : static_cast<std::uint32_t>(EPOLLIN);
      case Phase::Writing: return EPOLLOUT;
      case Phase::Handling: return 0;
    }
    return 0;
  }

  // Registers what the connection `id` (if still open) waits for now.
  void settle(std::uint64_t id) {
    Conn* c = find(id);
    if (!c) return;
    const std::uint32_t events = wanted(*c);
    if (events == c->armed) return;
    epoll_event e{};
    // An empty one-shot registration still reports a hang-up, once; it is
    // taken as a stray report.
    e.events = events | EPOLLONESHOT;
    e.data.u64 = c->id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd(), &e);
    c->armed = events;
  }

  void arm_listener() {
    if (listener_armed_ || accept_resume_ || !listener_.valid()) return;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = LISTENER;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &e) != 0)
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &e);
    listener_armed_ = true;
  }

  void resume_accepting() {
    if (!accept_resume_ || Clock::now() < *accept_resume_) return;
    accept_resume_.reset();
    arm_listener();
  }

  Conn* find(std::uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  // --- connections --------------------------------------------------------

  void accept_all() {
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(FileDescriptor(fd));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPERM || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: make room, or rest a moment (the
        // listener would otherwise be reported ready at once, again and again).
        if (evict_one()) continue;
        accept_resume_ = Clock::now() + ACCEPT_PAUSE;
        return;
      }
      throw system_failure("accept");
    }
  }

  void admit(FileDescriptor fd) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (conns_.size() >= max_connections_ && !evict_one()) {
      std::string busy = response_bytes(handlers_.refuse(503, "too many connections"), true);
      ssize_t ignored = ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      return;
    }
    const Clock::time_point now = Clock::now();
    const std::uint64_t id = next_id_++;
    auto conn = std::make_unique<Conn>(id, std::move(fd), limits_, now);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn->fd(), &e) != 0) return;
    conn->armed = EPOLLIN;
    Conn& c = *conn;
    conns_.emplace(id, std::move(conn));
    set_deadline(c, now + limits_.idle_timeout);
  }

  // Closes the connection that can best give way to a new one: one whose
  // last answer is out, else the one idle the longest, else the one whose
  // request began the longest ago (a client that sends its request at once
  // is never the oldest for long). False when every one is with a handler
  // or being answered.
  bool evict_one() {
    Conn* victim = nullptr;
    auto rank = [](const Conn& c) {
      switch (c.phase) {
        case Phase::Lingering: return 0;
        case Phase::Idle: return 1;
        case Phase::Head:
        case Phase::Body: return 2;
        default: return 3;
      }
    };
    auto since = [](const Conn& c) { return c.phase == Phase::Idle ? c.idle_since : c.request_start; };
    for (auto& [id, conn] : conns_) {
      int r = rank(*conn);
      if (r == 3) continue;
      if (!victim || r < rank(*victim) || (r == rank(*victim) && since(*conn) < since(*victim))) victim = conn.get();
    }
    if (!victim) return false;
    close_conn(*victim);
    return true;
  }

  void close_conn(Conn& c) {
    c.paused = false;
    release(c);
    drop_answer(c);
    if (privileged_ == c.id) privileged_ = 0;
    clear_deadline(c);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd(), nullptr);
    const std::uint64_t id = c.id;
    conns_.erase(id);  // the socket closes here
    resume_paused();
  }

  // --- deadlines ----------------------------------------------------------

  void set_deadline(Conn& c, Clock::time_point when) {
    if (c.deadline == when) return;
    clear_deadline(c);
    c.deadline = when;
    timers_.emplace(when, c.id);
  }

  void clear_deadline(Conn& c) {
    if (c.deadline == Clock::time_point::max()) return;
    timers_.erase({c.deadline, c.id});
    c.deadline = Clock::time_point::max();
  }

  void expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const std::uint64_t id = timers_.begin()->second;
      timers_.erase(timers_.begin());
      Conn* c = find(id);
      if (!c) continue;
      c->deadline = Clock::time_point::max();
      on_deadline(*c, now);
      settle(id);
    }
  }

  void on_deadline(Conn& c, Clock::time_point now) {
    const std::uint64_t id = c.id;
    switch (c.phase) {
      case Phase::Head:
      case Phase::Body: {
        // What has arrived is read before the sender is judged: a server
        // that was itself slow to run must not blame the client.
        if (!c.paused) read_request(c);
        Conn* still = find(id);
        if (!still || still->deadline != Clock::time_point::max()) return;  // it moved on
        if (still->phase == Phase::Head) {
          if (now >= still->request_start + limits_.head_timeout) return refuse(*still, 408, "request not received in time");
          return set_deadline(*still, still->request_start + limits_.head_timeout);
        }
        if (still->phase != Phase::Body) return;
        if (now >= still->request_start + limits_.request_timeout) {
          if (still->paused) return refuse(*still, 503, "too many request bodies in flight");
          return refuse(*still, 408, "request body not received in time");
        }
        if (below_floor(*still, now)) return refuse(*still, 408, "request body not received in time");
        return body_deadline(*still);
      }
      case Phase::Handling: return waited_too_long(c);
      default: return close_conn(c);  // idle too long, an answer not taken, lingering over
    }
  }

  // When a body that holds more than the allowance falls below the floor
  // rate, on average since it began, if no more of it arrives.
  std::optional<Clock::time_point> floor_cut(const Conn& c) const {
    const auto got = static_cast<std::int64_t>(c.request.body.size());
    if (c.paused || got <= limits_.floor_allowance || limits_.floor_rate <= 0) return std::nullopt;
    return c.body_start + std::chrono::microseconds(got * 1'000'000 / limits_.floor_rate);
  }

  bool below_floor(const Conn& c, Clock::time_point now) const {
    std::optional<Clock::time_point> cut = floor_cut(c);
    return cut && now >= *cut;
  }

  void body_deadline(Conn& c) {
    Clock::time_point d = c.request_start + limits_.request_timeout;
    if (std::optional<Clock::time_point> cut = floor_cut(c)) d = std::min(d, *cut);
    set_deadline(c, d);
  }

  // --- the body budget ----------------------------------------------------

  void charge(Conn& c, std::int64_t n) {
    c.held += n;
    budget_used_ += n;
  }

  void release(Conn& c) {
    if (c.held == 0) return;
    budget_used_ -= c.held;
    c.held = 0;
    resume_paused();
  }

  void pause(Conn& c) {
    if (!c.paused) {
      c.paused = true;
      c.paused_at = Clock::now();
      paused_.push_back(c.id);
    }
    body_deadline(c);
  }

  // Lets paused bodies read again while there is room, or, with none, the
  // first of them alone when no body reads beyond the budget.
  void resume_paused() {
    const Clock::time_point now = Clock::now();
    while (!paused_.empty() && (budget_used_ < limits_.max_body_bytes_in_flight || privileged_ == 0)) {
      Conn* c = find(paused_.front());
      paused_.pop_front();
      if (!c || !c->paused) continue;
      c->paused = false;
      c->body_start += now - c->paused_at;  // waiting for room is not the sender's slowness
      body_deadline(*c);
      settle(c->id);
      if (budget_used_ >= limits_.max_body_bytes_in_flight) {
        privileged_ = c->id;
        break;
      }
    }
  }

  // The body reading beyond the spent budget is done reading (or gone).
  void unprivilege(const Conn& c) {
    if (privileged_ != c.id) return;
    privileged_ = 0;
    resume_paused();
  }

  // --- the answer budget --------------------------------------------------

  bool answers_spent() const { return answer_bytes_ >= limits_.max_answer_bytes_in_flight; }

  // `c` writes `bytes`, of which `sent` are written already.
  void hold_answer(Conn& c, std::string bytes, std::size_t sent) {
    drop_answer(c);
    c.out = std::move(bytes);
    c.out_pos = sent;
    c.out_held = static_cast<std::int64_t>(c.out.size());
    answer_bytes_ += c.out_held;
  }

  // Whatever `c` was writing is gone (written, or dropped with it).
  void drop_answer(Conn& c) {
    answer_bytes_ -= c.out_held;
    c.out_held = 0;
    std::string().swap(c.out);
    c.out_pos = 0;
  }

  // The request of `c` reached its deadline while it waited for a handler:
  // when answers left untaken are what holds it up, it is refused; a request
  // that waits only for a free handler waits on.
  void waited_too_long(Conn& c) {
    if (!answers_spent()) return;
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Task& t) { return t.id == c.id; });
    if (it == pending_.end()) return;  // its handler runs
    pending_.erase(it);
    refuse(c, 503, "too many answers in flight");
  }

  // --- reading a request --------------------------------------------------

  void read_request(Conn& c) {
    const std::uint64_t id = c.id;
    for (int i = 0; i < READS_PER_EVENT; ++i) {
      Conn* live = find(id);
      if (!live) return;
      Conn& conn = *live;
      if (conn.phase != Phase::Idle && conn.phase != Phase::Head && conn.phase != Phase::Body) return;
      // A request already here behind an answer given at once is taken up
      // first, from the ready list: an end of input read now would drop it.
      if (conn.phase == Phase::Idle && !conn.in.empty()) return;
      std::size_t want = READ_CHUNK;
      if (conn.phase == Phase::Body) {
        if (conn.paused) return;
        std::int64_t room = limits_.max_body_bytes_in_flight - budget_used_;
        if (room <= 0) {
          // The budget is spent, maybe by bodies that are all half in: one
          // of them at a time reads on beyond it, so that some body always
          // completes and gives its bytes back.
          if (privileged_ != 0 && privileged_ != conn.id) return pause(conn);
          privileged_ = conn.id;
          room = static_cast<std::int64_t>(READ_CHUNK);
        }
        const std::int64_t left = conn.body_length - static_cast<std::int64_t>(conn.request.body.size());
        want = static_cast<std::size_t>(std::min<std::int64_t>({left, room, static_cast<std::int64_t>(READ_CHUNK)}));
      }
      ssize_t n = ::recv(conn.fd(), scratch_.get(), want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_conn(conn);
      }
      if (n == 0) return peer_closed(conn);
      if (conn.phase == Phase::Body) {
        append_body(conn, std::string_view(scratch_.get(), static_cast<std::size_t>(n)));
        body_progress(conn);
        continue;
      }
      if (conn.phase == Phase::Idle) begin_request(conn);
      conn.in.append(scratch_.get(), static_cast<std::size_t>(n));
      advance(conn);
    }
  }

  void begin_request(Conn& c) {
    c.phase = Phase::Head;
    c.request_start = Clock::now();
    set_deadline(c, c.request_start + limits_.head_timeout);
  }

  // Takes the request of `c` as far as the bytes in `c.in` allow.
  void advance(Conn& c) {
    if (c.phase == Phase::Idle) {
      if (c.in.empty()) return;
      begin_request(c);
    }
    if (c.phase != Phase::Head) return;
    HeadParser::Status status = c.parser.advance(c.in, c.scanned);
    if (status == HeadParser::Status::NeedMore) return;
    if (status == HeadParser::Status::Failed) {
      auto [code, text] = head_error_answer(c.parser.error());
      return refuse(c, code, text);
    }
    c.request = std::move(c.parser.request());
    c.parser.reset();
    c.in.erase(0, c.scanned);
    c.scanned = 0;
    // Read before the owner looks at the head, judged after it has: which
    // of its refusals come first is the owner's to say.
    const BodyFraming framing = read_framing(c.request, limits_.framing);
    HeadAction action;
    try {
      action = handlers_.head(c.request);
    } catch (const std::exception& e) {
      return refuse(c, 500, e.what());
    }
    if (auto* answer = std::get_if<Response>(&action)) {
      const bool close = answer->close || c.request.wants_close() || framing.body_follows;
      const int minor_version = c.request.minor_version;
      c.request = Request{};
      return start_write(c, response_bytes(*answer, close, minor_version), close);
    }
    const bool read_body = std::get<Proceed>(action).read_body;
    if (framing.transfer_encoding) return refuse(c, 501, "Transfer-Encoding is not supported");
    if (read_body && framing.invalid) return refuse(c, 400, "invalid Content-Length");
    if (read_body && framing.length > limits_.max_body) return refuse(c, 413, "request body too large");
    c.body_length = read_body ? framing.length : 0;
    c.close_after = c.request.wants_close() || framing.end_unknown || (!read_body && framing.body_follows);
    c.phase = Phase::Body;
    c.body_start = Clock::now();
    const std::size_t buffered =
        std::min<std::size_t>(c.in.size(), static_cast<std::size_t>(c.body_length));
    if (buffered > 0) {
      append_body(c, std::string_view(c.in).substr(0, buffered));
      c.in.erase(0, buffered);
    } else if (c.body_length > 0 && expects_continue(c.request)) {
      // The client waits to be asked for its body (for a second or more)
      // before it sends it unasked. The socket has taken every earlier
      // answer, so these few bytes fit unless the client has left a full
      // buffer unread; it is dropped then, as the stream cannot go on.
      constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      std::optional<std::size_t> sent = send_now(c.fd(), CONTINUE);
      if (!sent || *sent != CONTINUE.size()) return close_conn(c);
    }
    body_progress(c);
  }

  // An HTTP/1.1 request whose client sends its body only once asked to.
  static bool expects_continue(const Request& request) {
    if (request.minor_version != 1) return false;
    for (const std::string& v : request.header_values("Expect"))
      if (ascii_lower(v) == "100-continue") return true;
    return false;
  }

  void append_body(Conn& c, std::string_view bytes) {
    std::string& body = c.request.body;
    const std::size_t need = body.size() + bytes.size();
    // Grown by doubling, but never beyond the announced length: memory
    // follows the bytes that came, not the bytes that were promised.
    if (need > body.capacity())
      body.reserve(std::min(static_cast<std::size_t>(c.body_length), std::max(need, 2 * body.capacity())));
    body.append(bytes);
    charge(c, static_cast<std::int64_t>(bytes.size()));
  }

  void body_progress(Conn& c) {
    if (static_cast<std::int64_t>(c.request.body.size()) >= c.body_length) return dispatch(c);
    body_deadline(c);
  }

  // The peer closed its side: an idle connection or a half head ends
  // quietly; a half body is handled with what came, and the connection ends.
  void peer_closed(Conn& c) {
    if (c.phase == Phase::Body) {
      c.close_after = true;
      return dispatch(c);
    }
    close_conn(c);
  }

  // --- handlers and answers -----------------------------------------------

  // The request is whole: it waits for a thread to run its handler (the one
  // that completed it, as a rule, right after this).
  void dispatch(Conn& c) {
    c.phase = Phase::Handling;
    // Kept while it waits, should answers left untaken hold up its handler.
    set_deadline(c, c.request_start + limits_.request_timeout);
    unprivilege(c);
    Task task;
    task.id = c.id;
    task.close_after = c.close_after;
    task.socket = c.socket;
    task.request = std::move(c.request);
    c.request = Request{};
    pending_.push_back(std::move(task));
  }

  // Takes the connection back from the handler that answered it.
  void finish(Finished f) {
    Conn* c = find(f.id);
    if (!c) return;
    release(*c);
    if (!f.answered || f.failed) return close_conn(*c);
    c->phase = Phase::Writing;
    c->close_when_written = f.close;
    hold_answer(*c, std::move(f.bytes), f.sent);
    set_deadline(*c, Clock::now() + limits_.write_timeout);
    const std::uint64_t id = c->id;
    flush(*c);
    settle(id);
  }

  // Answers with `status` and ends the connection; a body on its way is
  // dropped.
  void refuse(Conn& c, int status, std::string_view message) {
    release(c);
    unprivilege(c);
    c.request = Request{};
    if (c.paused) c.paused = false;  // its entry in paused_ is skipped
    start_write(c, response_bytes(handlers_.refuse(status, message), true), true);
  }

  void start_write(Conn& c, std::string bytes, bool close) {
    c.phase = Phase::Writing;
    hold_answer(c, std::move(bytes), 0);
    c.close_when_written = close;
    set_deadline(c, Clock::now() + limits_.write_timeout);
    flush(c);
  }

  void flush(Conn& c) {
    std::optional<std::size_t> sent = send_now(c.fd(), std::string_view(c.out).substr(c.out_pos));
    if (!sent) return close_conn(c);
    c.out_pos += *sent;
    if (c.out_pos < c.out.size()) return;  // the rest when the socket takes it
    drop_answer(c);
    if (c.close_when_written) return linger(c);
    next_request(c);
  }

  void next_request(Conn& c) {
    c.phase = Phase::Idle;
    c.close_after = false;
    c.body_length = 0;
    c.idle_since = Clock::now();
    if (c.in.empty() && c.in.capacity() > KEPT_BUFFER) std::string().swap(c.in);
    set_deadline(c, c.idle_since + limits_.idle_timeout);
    // A request sent right behind the last one is already here; it is taken
    // up from the loop, not from here, so that a burst of them never nests.
    if (!c.in.empty()) ready_.push_back(c.id);
  }

  void take_ready() {
    while (!ready_.empty()) {
      std::vector<std::uint64_t> ids;
      ids.swap(ready_);
      for (std::uint64_t id : ids) {
        if (Conn* c = find(id); c && c->phase == Phase::Idle) advance(*c);
        settle(id);
      }
    }
  }

  // Ends the connection gracefully: no more writes, then what the peer
  // still sends is read and dropped for a moment, so that the last answer
  // is not lost to a reset.
  void linger(Conn& c) {
    ::shutdown(c.fd(), SHUT_WR);
    c.phase = Phase::Lingering;
    std::string().swap(c.in);
    c.scanned = 0;
    set_deadline(c, Clock::now() + limits_.linger);
  }

  void drop_input(Conn& c) {
    for (int i = 0; i < READS_PER_EVENT; ++i) {
      ssize_t n = ::recv(c.fd(), scratch_.get(), READ_CHUNK, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close_conn(c);
    }
  }

  const Handlers handlers_;
  const Limits limits_;
  FileDescriptor listener_;
  const int port_ = 0;
  FileDescriptor epoll_;
  FileDescriptor stop_fd_;
  const std::size_t max_connections_;
  const std::size_t max_handlers_;
  std::atomic<bool> stop_{false};

  // Everything below is guarded by mu_.
  mutable std::mutex mu_;
  std::unique_ptr<char[]> scratch_;  // every read goes through it, under mu_
  std::uint64_t next_id_ = 2;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::deque<std::uint64_t> paused_;
  std::vector<std::uint64_t> ready_;  // connections with a request already buffered
  std::deque<Task> pending_;          // whole requests waiting for a handler
  std::int64_t budget_used_ = 0;
  std::int64_t answer_bytes_ = 0;  // answers held until their sockets take them
  std::uint64_t privileged_ = 0;  // the body reading beyond the spent budget (0: none)
  std::optional<Clock::time_point> accept_resume_;
  bool listener_armed_ = false;
  bool ran_ = false;
  bool running_ = false;  // run() has not returned
  bool shut_ = false;
  std::exception_ptr failure_;
  std::size_t waiting_ = 0;   // threads in epoll_wait, or on their way there
  std::size_t handling_ = 0;  // handlers running
  std::size_t helpers_ = 0;   // threads alive besides the one of run()
  std::condition_variable threads_ended_;
  std::condition_variable stopped_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_threads_;  // ended, to be joined
};

Server::Server(FileDescriptor listener, Handlers handlers, Limits limits)
    : state_(std::make_unique<State>(std::move(listener), std::move(handlers), limits)) {}

Server::~Server() { state_->shutdown(std::chrono::milliseconds(0)); }

int Server::port() const { return state_->port(); }
void Server::run() { state_->run(); }
void Server::stop() noexcept { state_->stop(); }
bool Server::shutdown(std::chrono::milliseconds grace) { return state_->shutdown(grace); }
ServerCounts Server::counts() const { return state_->counts(); }

FileDescriptor listen_tcp(const std::string& host, int port, int backlog) {
  const std::string address = host == "localhost" ? "127.0.0.1" : host;
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw std::system_error(EINVAL, std::generic_category(), "cannot listen on " + host + ":" + std::to_string(port));
  }
  const std::string where = (family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  FileDescriptor listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener.get(), backlog) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot listen on " + where);
  return listener;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace vorlan::httpd
