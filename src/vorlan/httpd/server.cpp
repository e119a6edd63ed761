// The reactor: every connection's socket, buffers and deadlines, on the one
// thread that runs Server::run(); complete requests go to the worker pool
// and their answers come back through a queue and an eventfd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "vorlan/common/error.hpp"
#include "vorlan/httpd/httpd.hpp"
#include "vorlan/httpd/internal.hpp"

namespace vorlan::httpd {
namespace {

using Clock = std::chrono::steady_clock;

// epoll data of the two descriptors that are not connections.
constexpr std::uint64_t LISTENER = 0;
constexpr std::uint64_t WAKE = 1;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads and accepts per readiness report, so that one busy client cannot
// hold the reactor; level-triggered epoll reports the rest again.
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
      : id(id), fd(std::move(fd)), parser(limits), idle_since(now) {}
  const std::uint64_t id;
  FileDescriptor fd;
  Phase phase = Phase::Idle;
  std::uint32_t events = 0;
  bool registered = true;  // in the epoll set
  std::string in;          // received and not yet taken by a request
  std::size_t scanned = 0;  // bytes of `in` the head parser has consumed
  HeadParser parser;
  Request request;  // the request being read
  std::int64_t body_length = 0;
  bool close_after = false;
  Clock::time_point idle_since, request_start, body_start, paused_at;
  bool paused = false;     // waiting for room in the body budget
  std::int64_t held = 0;   // bytes taken from the body budget
  bool peer_gone = false;  // hung up while its request was with a handler
  std::string out;
  std::size_t out_pos = 0;
  bool close_when_written = false;
  Clock::time_point deadline = Clock::time_point::max();
};

// A handler's outcome on its way back to the reactor.
struct Finished {
  std::uint64_t id = 0;
  std::optional<Response> response;
  std::optional<std::string> failure;  // the text of a std::exception it threw
};

std::size_t fitted_connection_limit(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t usable = rl.rlim_cur > 2 * RESERVED_DESCRIPTORS ? rl.rlim_cur - RESERVED_DESCRIPTORS : rl.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min(wanted, usable));
}

std::system_error system_failure(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

class Server::Reactor {
 public:
  Reactor(FileDescriptor listener, Handlers handlers, Limits limits)
      : handlers_(std::move(handlers)),
        limits_(limits),
        listener_(std::move(listener)),
        port_(bound_port(listener_.get())),
        max_connections_(fitted_connection_limit(limits.max_connections)),
        scratch_(new char[READ_CHUNK]),
        pool_(std::max<std::size_t>(1, limits.max_workers), limits.worker_idle) {
    ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) throw system_failure("epoll_create1");
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) throw system_failure("eventfd");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = WAKE;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e) != 0) throw system_failure("epoll_ctl");
  }

  int port() const { return port_; }

  void run() {
    if (ran_) return;
    ran_ = true;
    watch_listener(true);
    epoll_event events[128];
    while (!stopping()) {
      int n = ::epoll_wait(epoll_.get(), events, 128, wait_ms(Clock::now()));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw system_failure("epoll_wait");
      }
      for (int i = 0; i < n; ++i) on_event(events[i]);
      take_ready();
      Clock::time_point now = Clock::now();
      expire(now);
      if (accept_resume_ && now >= *accept_resume_) {
        accept_resume_.reset();
        watch_listener(true);
      }
    }
  }

  void stop() noexcept {
    stop_.store(true);
    wake();
  }

  bool shutdown(std::chrono::milliseconds grace) {
    if (!shut_) {
      shut_ = true;
      watch_listener(false);
      listener_.reset();
      conns_.clear();  // every socket closes here
      timers_.clear();
      paused_.clear();
      budget_used_ = 0;
      privileged_ = 0;
      publish_counts();
      pool_.close();
    }
    return pool_.wait(Clock::now() + grace);
  }

  ServerCounts counts() const {
    return ServerCounts{connection_count_.load(), pool_.threads(), budget_seen_.load()};
  }

 private:
  bool stopping() const { return stop_.load() || (limits_.stop_on_interrupt && interrupt_requested()); }

  // Until the next deadline, at most INTERRUPT_CHECK when Ctrl+C is watched.
  int wait_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (accept_resume_ && (!next || *accept_resume_ < *next)) next = accept_resume_;
    std::optional<std::chrono::milliseconds> wait;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      wait = std::max(left, std::chrono::milliseconds(0));
    }
    if (limits_.stop_on_interrupt && (!wait || *wait > INTERRUPT_CHECK)) wait = INTERRUPT_CHECK;
    return wait ? static_cast<int>(std::min<std::int64_t>(wait->count(), 60'000)) : -1;
  }

  void wake() noexcept {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }

  void watch_listener(bool on) {
    if (on == listening_ || !listener_.valid()) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = LISTENER;
    ::epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.get(), &e);
    listening_ = on;
  }

  void publish_counts() {
    connection_count_.store(conns_.size());
    budget_seen_.store(budget_used_);
  }

  Conn* find(std::uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  void on_event(const epoll_event& e) {
    if (e.data.u64 == LISTENER) return accept_all();
    if (e.data.u64 == WAKE) {
      std::uint64_t count = 0;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
      return take_finished();
    }
    Conn* c = find(e.data.u64);
    if (!c) return;
    switch (c->phase) {
      case Phase::Handling:
        // Only a hang-up is reported now: the answer will have no one to go to.
        c->peer_gone = true;
        deregister(*c);
        return;
      case Phase::Writing: return flush(*c);
      case Phase::Lingering: return drop_input(*c);
      default: return read_request(*c);
    }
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
        watch_listener(false);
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
    e.events = EPOLLIN;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn->fd.get(), &e) != 0) return;
    conn->events = EPOLLIN;
    Conn& c = *conn;
    conns_.emplace(id, std::move(conn));
    set_deadline(c, now + limits_.idle_timeout);
    publish_counts();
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
    if (privileged_ == c.id) privileged_ = 0;
    clear_deadline(c);
    const std::uint64_t id = c.id;
    conns_.erase(id);  // the socket closes, which also takes it out of the epoll set
    publish_counts();
    resume_paused();
  }

  void set_events(Conn& c, std::uint32_t events) {
    if (!c.registered || c.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &e);
    c.events = events;
  }

  void deregister(Conn& c) {
    if (!c.registered) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.registered = false;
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
    }
  }

  void on_deadline(Conn& c, Clock::time_point now) {
    const std::uint64_t id = c.id;
    switch (c.phase) {
      case Phase::Head:
      case Phase::Body: {
        // What has arrived is read before the sender is judged: a reactor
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
      case Phase::Handling: return;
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
    budget_seen_.store(budget_used_);
  }

  void release(Conn& c) {
    if (c.held == 0) return;
    budget_used_ -= c.held;
    c.held = 0;
    budget_seen_.store(budget_used_);
    resume_paused();
  }

  void pause(Conn& c) {
    if (!c.paused) {
      c.paused = true;
      c.paused_at = Clock::now();
      paused_.push_back(c.id);
    }
    set_events(c, 0);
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
      set_events(*c, EPOLLIN);
      body_deadline(*c);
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

  // --- reading a request --------------------------------------------------

  void read_request(Conn& c) {
    const std::uint64_t id = c.id;
    for (int i = 0; i < READS_PER_EVENT; ++i) {
      Conn* live = find(id);
      if (!live) return;
      Conn& conn = *live;
      if (conn.phase != Phase::Idle && conn.phase != Phase::Head && conn.phase != Phase::Body) return;
      std::size_t want = READ_CHUNK;
      if (conn.phase == Phase::Body) {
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
      ssize_t n = ::recv(conn.fd.get(), scratch_.get(), want, 0);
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
    HeadAction action;
    try {
      action = handlers_.head(c.request);
    } catch (const std::exception& e) {
      return refuse(c, 500, e.what());
    }
    if (auto* answer = std::get_if<Response>(&action)) {
      const bool close = answer->close;
      c.request = Request{};
      return start_write(c, response_bytes(*answer, close), close);
    }
    const ReadBody plan = std::get<ReadBody>(action);
    if (plan.length > limits_.max_body) return refuse(c, 413, "request body too large");
    c.body_length = std::max<std::int64_t>(0, plan.length);
    c.close_after = plan.close;
    c.phase = Phase::Body;
    c.body_start = Clock::now();
    const std::size_t buffered =
        std::min<std::size_t>(c.in.size(), static_cast<std::size_t>(c.body_length));
    if (buffered > 0) {
      append_body(c, std::string_view(c.in).substr(0, buffered));
      c.in.erase(0, buffered);
    }
    body_progress(c);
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

  void dispatch(Conn& c) {
    c.phase = Phase::Handling;
    clear_deadline(c);
    set_events(c, 0);
    unprivilege(c);
    Request request = std::move(c.request);
    c.request = Request{};
    const std::uint64_t id = c.id;
    bool queued = pool_.submit([this, id, request = std::move(request)] {
      Finished f;
      f.id = id;
      try {
        f.response = handlers_.handle(request);
      } catch (const std::exception& e) {
        f.failure = e.what();
      } catch (...) {
        // Ctrl+C while it ran: no answer.
      }
      post(std::move(f));
    });
    if (!queued) refuse(c, 503, "no worker can take the request");
  }

  void post(Finished f) {
    {
      std::lock_guard lock(finished_mu_);
      finished_.push_back(std::move(f));
    }
    wake();
  }

  void take_finished() {
    std::vector<Finished> done;
    {
      std::lock_guard lock(finished_mu_);
      done.swap(finished_);
    }
    for (Finished& f : done) {
      Conn* c = find(f.id);
      if (!c) continue;
      release(*c);
      if (c->peer_gone || (!f.response && !f.failure)) {
        close_conn(*c);
        continue;
      }
      if (f.failure) {
        Response r = handlers_.refuse(500, *f.failure);
        start_write(*c, response_bytes(r, true), true);
        continue;
      }
      const bool close = f.response->close || c->close_after;
      start_write(*c, response_bytes(*f.response, close), close);
    }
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
    c.out = std::move(bytes);
    c.out_pos = 0;
    c.close_when_written = close;
    if (!c.registered) return close_conn(c);
    set_deadline(c, Clock::now() + limits_.write_timeout);
    flush(c);
  }

  void flush(Conn& c) {
    while (c.out_pos < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_pos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return set_events(c, EPOLLOUT);
      return close_conn(c);
    }
    std::string().swap(c.out);
    c.out_pos = 0;
    if (c.close_when_written) return linger(c);
    next_request(c);
  }

  void next_request(Conn& c) {
    c.phase = Phase::Idle;
    c.close_after = false;
    c.body_length = 0;
    c.idle_since = Clock::now();
    if (c.in.empty() && c.in.capacity() > KEPT_BUFFER) std::string().swap(c.in);
    set_events(c, EPOLLIN);
    set_deadline(c, c.idle_since + limits_.idle_timeout);
    // A request sent right behind the last one is already here; it is taken
    // up from the loop, not from here, so that a burst of them never nests.
    if (!c.in.empty()) ready_.push_back(c.id);
  }

  void take_ready() {
    while (!ready_.empty()) {
      std::vector<std::uint64_t> ids;
      ids.swap(ready_);
      for (std::uint64_t id : ids)
        if (Conn* c = find(id); c && c->phase == Phase::Idle) advance(*c);
    }
  }

  // Ends the connection gracefully: no more writes, then what the peer
  // still sends is read and dropped for a moment, so that the last answer
  // is not lost to a reset.
  void linger(Conn& c) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::Lingering;
    std::string().swap(c.in);
    c.scanned = 0;
    set_events(c, EPOLLIN);
    set_deadline(c, Clock::now() + limits_.linger);
  }

  void drop_input(Conn& c) {
    for (int i = 0; i < READS_PER_EVENT; ++i) {
      ssize_t n = ::recv(c.fd.get(), scratch_.get(), READ_CHUNK, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close_conn(c);
    }
  }

  Handlers handlers_;
  const Limits limits_;
  FileDescriptor listener_;
  const int port_;
  FileDescriptor epoll_;
  FileDescriptor wake_;
  const std::size_t max_connections_;
  std::unique_ptr<char[]> scratch_;
  std::uint64_t next_id_ = 2;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::deque<std::uint64_t> paused_;
  std::vector<std::uint64_t> ready_;  // connections with a request already buffered
  std::int64_t budget_used_ = 0;
  std::uint64_t privileged_ = 0;  // the body reading beyond the spent budget (0: none)
  std::optional<Clock::time_point> accept_resume_;
  bool listening_ = false;
  bool ran_ = false;
  bool shut_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connection_count_{0};
  std::atomic<std::int64_t> budget_seen_{0};
  std::mutex finished_mu_;
  std::vector<Finished> finished_;
  // Last, so that it is destroyed first: no handler outlives what it posts to.
  WorkerPool pool_;
};

Server::Server(FileDescriptor listener, Handlers handlers, Limits limits)
    : reactor_(std::make_unique<Reactor>(std::move(listener), std::move(handlers), limits)) {}

Server::~Server() { reactor_->shutdown(std::chrono::milliseconds(0)); }

int Server::port() const { return reactor_->port(); }
void Server::run() { reactor_->run(); }
void Server::stop() noexcept { reactor_->stop(); }
bool Server::shutdown(std::chrono::milliseconds grace) { return reactor_->shutdown(grace); }
ServerCounts Server::counts() const { return reactor_->counts(); }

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
