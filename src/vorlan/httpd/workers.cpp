// The elastic pool of threads that run the request handlers.
#include <pthread.h>

#include <system_error>

#include "vorlan/httpd/internal.hpp"

namespace vorlan::httpd {

WorkerPool::~WorkerPool() {
  close();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (std::thread& t : threads) t.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  join_finished_locked();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_.notify_one();
    return true;
  }
  if (alive_ >= max_threads_) return true;  // the next worker to finish takes it
  auto self = threads_.emplace(threads_.end());
  try {
    *self = std::thread(&WorkerPool::work, this, self);
    ++alive_;
  } catch (const std::system_error&) {
    threads_.erase(self);
    if (alive_ == 0) {
      // Nothing would ever run it.
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

void WorkerPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  work_.notify_all();
  // The dropped tasks are destroyed here, outside the lock.
}

bool WorkerPool::wait(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return ended_.wait_until(lock, deadline, [this] { return alive_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::join_finished_locked() {
  // A finished thread has left its last critical section: joining it here
  // only waits for its return.
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "http-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task answers for its own failures; nothing may leave a worker.
      }
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    bool woken = work_.wait_for(lock, idle_time_, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (!woken) break;
  }
  --alive_;
  finished_.push_back(self);
  ended_.notify_all();
}

}  // namespace vorlan::httpd
