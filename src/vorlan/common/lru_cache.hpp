// A bounded map that evicts the least recently used entry first.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorlan {

// Safe for concurrent use: every operation runs under one mutex, and values
// are copied in and out (hold large or shared values through a shared_ptr).
// Nothing runs user code under the mutex but Key and Value copies and
// comparisons. Values leaving the cache by eviction or take_all() are handed
// back, so that the caller may release them outside any lock of its own.
template <class Key, class Value>
class LruCache {
 public:
  // A cache of at most `max_size` entries (0 keeps nothing).
  explicit LruCache(std::size_t max_size) : max_size_(max_size) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value of `key`, now the most recently used; none when absent.
  std::optional<Value> get(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  // Stores `value` under `key` as the most recently used entry, replacing
  // (and dropping) any earlier value of that key. Returns the values evicted
  // to stay within the bound, least recently used first.
  std::vector<Value> put(const Key& key, Value value) {
    std::vector<Value> evicted;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
    } else {
      order_.emplace_back(key, std::move(value));
      index_.emplace(key, std::prev(order_.end()));
    }
    while (order_.size() > max_size_) {
      evicted.push_back(std::move(order_.front().second));
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return evicted;
  }

  // Empties the cache and returns every value, least recently used first.
  std::vector<Value> take_all() {
    std::vector<Value> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& entry : order_) out.push_back(std::move(entry.second));
    order_.clear();
    index_.clear();
    return out;
  }

  // The keys, least recently used first.
  std::vector<Key> keys() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Key> out;
    for (const auto& entry : order_) out.push_back(entry.first);
    return out;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_.size();
  }

 private:
  using Entry = std::pair<Key, Value>;
  const std::size_t max_size_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently used first
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace vorlan
