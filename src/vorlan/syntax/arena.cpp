// Parse arenas over one reserved address range, and the allocator that
// tree-sitter calls once the first arena exists.
#include "vorlan/syntax/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

namespace vorlan::syntax::detail {

namespace {

// Address space for every arena of the process: reserved, not committed.
constexpr std::size_t RESERVE_BYTES = std::size_t{64} << 30;
// Arenas take memory in regions of at least this size.
constexpr std::size_t REGION_BYTES = std::size_t{1} << 20;
// Regions given back beyond this much keep their addresses but return their
// pages: a large file's parse must not hold its memory for the rest of the run.
constexpr std::size_t KEEP_RESIDENT_BYTES = std::size_t{64} << 20;
constexpr std::size_t ALIGN = 16;
// Blocks up to this size freed during their parse are reused by size class.
constexpr std::size_t SMALL_BYTES = 512;
constexpr std::size_t CLASSES = SMALL_BYTES / ALIGN;

// Before every block: its usable size and the arena it came from.
struct alignas(ALIGN) Header {
  std::size_t size;
  ParseArena* owner;
};
static_assert(sizeof(Header) == ALIGN);

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The reserved range, fixed once reserved.
std::uintptr_t range_base = 0;
std::size_t range_size = 0;

bool in_range(const void* p) { return reinterpret_cast<std::uintptr_t>(p) - range_base < range_size; }

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

// The regions of the reserved range, carved once and then handed from arena
// to arena. Shared by all threads: a tree may go on any of them.
class RegionPool {
 public:
  // A region of at least `bytes` (a multiple of REGION_BYTES); null when the
  // range is spent.
  std::pair<char*, std::size_t> take(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = free_.lower_bound(bytes);
    if (it != free_.end()) {
      const std::pair<char*, std::size_t> region{it->second.first, it->first};
      if (it->second.second) resident_ -= it->first;
      free_.erase(it);
      return region;
    }
    if (range_size - used_ < bytes) return {nullptr, 0};
    char* region = reinterpret_cast<char*>(range_base) + used_;
    used_ += bytes;
    return {region, bytes};
  }

  void give(char* region, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool resident = resident_ + bytes <= KEEP_RESIDENT_BYTES;
    if (resident) {
      resident_ += bytes;
    } else {
      ::madvise(region, bytes, MADV_DONTNEED);
    }
    free_.emplace(bytes, std::pair{region, resident});
  }

 private:
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t resident_ = 0;
  std::multimap<std::size_t, std::pair<char*, bool>> free_;  // size -> (region, pages kept)
};

RegionPool& region_pool() {
  // Never destroyed: a tree may outlive static destruction on another thread.
  static RegionPool* pool = new RegionPool;
  return *pool;
}

thread_local ParseArena* active_arena = nullptr;

[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}

}  // namespace

class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena() {
    for (const auto& [region, bytes] : regions_) region_pool().give(region, bytes);
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // A block of `size` bytes; null when no region can be had.
  void* allocate(std::size_t size) {
    const std::size_t need = size == 0 ? ALIGN : round_up(size, ALIGN);
    if (need <= SMALL_BYTES) {
      void*& head = free_lists_[need / ALIGN - 1];
      if (head) {
        void* block = head;
        head = *static_cast<void**>(block);
        return block;
      }
    }
    const std::size_t total = need + sizeof(Header);
    if (static_cast<std::size_t>(end_ - next_) < total) {
      auto [region, bytes] = region_pool().take(round_up(total, REGION_BYTES));
      if (!region) return nullptr;
      regions_.emplace_back(region, bytes);
      next_ = region;
      end_ = region + bytes;
    }
    auto* h = reinterpret_cast<Header*>(next_);
    h->size = need;
    h->owner = this;
    next_ += total;
    last_ = h + 1;
    return last_;
  }

  // A block of this arena's scope went to malloc.
  void note_malloc() { only_arena_ = false; }
  bool only_arena() const { return only_arena_; }

  // Frees a block of this arena during its scope.
  void release(void* block) {
    Header* h = header_of(block);
    if (h->size <= SMALL_BYTES) {
      void*& head = free_lists_[h->size / ALIGN - 1];
      *static_cast<void**>(block) = head;
      head = block;
    } else if (block == last_) {
      next_ = reinterpret_cast<char*>(h);
      last_ = nullptr;
    }
  }

  // The block resized, in place when it is the last one bumped; null when
  // no region can be had.
  void* resize(void* block, std::size_t size) {
    Header* h = header_of(block);
    const std::size_t need = size == 0 ? ALIGN : round_up(size, ALIGN);
    if (need <= h->size) return block;
    if (block == last_ && static_cast<std::size_t>(end_ - static_cast<char*>(block)) >= need) {
      h->size = need;
      next_ = static_cast<char*>(block) + need;
      return block;
    }
    void* moved = allocate(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, h->size);
    release(block);
    return moved;
  }

 private:
  std::vector<std::pair<char*, std::size_t>> regions_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  void* last_ = nullptr;
  void* free_lists_[CLASSES] = {};
  bool only_arena_ = true;
};

namespace {

// The allocator tree-sitter calls: inside a scope the thread's arena, else
// malloc. A block keeps the kind it was made as: an arena block is never
// passed to free(), and one freed outside its scope waits for its arena.
void* arena_malloc(std::size_t size) {
  if (ParseArena* arena = active_arena) {
    if (void* p = arena->allocate(size)) return p;
    arena->note_malloc();
  }
  void* p = std::malloc(size);
  if (!p && size) out_of_memory(size);
  return p;
}

void* arena_calloc(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) out_of_memory(SIZE_MAX);
  if (ParseArena* arena = active_arena) {
    if (void* p = arena->allocate(total)) {
      std::memset(p, 0, total);
      return p;
    }
    arena->note_malloc();
  }
  void* p = std::calloc(count, size);
  if (!p && total) out_of_memory(total);
  return p;
}

void* arena_realloc(void* block, std::size_t size) {
  if (!block) return arena_malloc(size);
  if (!in_range(block)) {
    if (active_arena) active_arena->note_malloc();
    void* p = std::realloc(block, size);
    if (!p && size) out_of_memory(size);
    return p;
  }
  Header* h = header_of(block);
  if (active_arena && h->owner == active_arena)
    if (void* p = active_arena->resize(block, size)) return p;
  // An arena block outside its scope moves to malloc.
  if (active_arena) active_arena->note_malloc();
  void* p = std::malloc(size);
  if (!p && size) out_of_memory(size);
  std::memcpy(p, block, std::min(size, h->size));
  return p;
}

void arena_free(void* block) {
  if (!in_range(block)) {
    std::free(block);
    return;
  }
  if (active_arena && header_of(block)->owner == active_arena) active_arena->release(block);
}

}  // namespace

bool holds_all_its_blocks(const ParseArena& arena) { return arena.only_arena(); }

ArenaScope::ArenaScope(ParseArena& arena) { active_arena = &arena; }
ArenaScope::~ArenaScope() { active_arena = nullptr; }

std::shared_ptr<ParseArena> new_parse_arena() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* range = ::mmap(nullptr, RESERVE_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    range_base = reinterpret_cast<std::uintptr_t>(range);
    range_size = RESERVE_BYTES;
    region_pool();
    ts_set_allocator(arena_malloc, arena_calloc, arena_realloc, arena_free);
  });
  if (range_size == 0) return nullptr;
  return std::make_shared<ParseArena>();
}

}  // namespace vorlan::syntax::detail
