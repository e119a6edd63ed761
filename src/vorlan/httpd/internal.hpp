// Pieces of the HTTP server shared between its source files and its tests:
// the incremental request-head parser and the elastic worker pool. Not a
// public header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlan/httpd/httpd.hpp"

namespace vorlan::httpd {

// Why a request head was refused.
enum class HeadError {
  BadRequest,    // 400: malformed request line or header, a control character in a value
  LineTooLong,   // 414: the request line beyond its limit
  HeadTooLarge,  // 431: a header line, the header count or the head beyond the limits
  BadVersion,    // 505: a well-formed version other than HTTP/1.0 and HTTP/1.1
};

// The status and text the server answers a HeadError with.
std::pair<int, std::string_view> head_error_answer(HeadError error);

// Reads one request head line by line as its bytes arrive: each call takes
// the complete lines that have arrived since the last one, so no byte is
// examined twice, and a line or head beyond its limit is refused as soon as
// that shows, not when the line ends. Lines end in LF, optionally preceded by
// CR; up to four blank lines before the request line are skipped.
class HeadParser {
 public:
  enum class Status { NeedMore, Done, Failed };

  explicit HeadParser(const Limits& limits) : limits_(&limits) {}

  // Consumes the complete lines of `input` from `pos` on and advances `pos`
  // past them. Done: the blank line ending the head has been consumed and
  // request() holds the head (no body). Failed: error() says why.
  Status advance(std::string_view input, std::size_t& pos);
  HeadError error() const { return error_; }
  Request& request() { return request_; }
  // Ready for the next head.
  void reset();

 private:
  Status fail(HeadError e) {
    error_ = e;
    return Status::Failed;
  }
  Status request_line(std::string_view line);
  Status header_line(std::string_view line);

  const Limits* limits_;
  bool in_headers_ = false;
  int blanks_ = 0;
  std::size_t head_bytes_ = 0;
  HeadError error_ = HeadError::BadRequest;
  Request request_;
};

// Threads that run tasks, as many as there are tasks at once up to a
// maximum; a thread idle for `idle_time` ends. Every thread is joined: those
// that ended by themselves at the next submit(), the rest by the destructor.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
      : max_threads_(max_threads), idle_time_(idle_time) {}
  // close(), then waits for every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, starting a thread for it when none is idle and the
  // maximum allows. False when the pool is closed, or when no thread runs at
  // all and none can be started (the task is not kept).
  bool submit(std::function<void()> task);
  // Takes no more tasks and drops those not yet begun; running ones go on.
  void close();
  // Waits until every thread has ended, at most until `deadline`; true when
  // none is left running. Only after close().
  bool wait(Clock::time_point deadline);
  // Threads alive now.
  std::size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void join_finished_locked();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;  // ended, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace vorlan::httpd
