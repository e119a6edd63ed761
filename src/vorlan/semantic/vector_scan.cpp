// The int8 scan of a table's vector file: the per-process scan copies and the
// nearest-rows search over them.
#include "vorlan/semantic/vector_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <immintrin.h>
#include <unistd.h>

#include "vorlan/common/parallel.hpp"
#include "vorlan/semantic/store.hpp"

namespace vorlan::semantic {

namespace fs = std::filesystem;

bool ScanIndex::scorable(std::uint64_t i) const { return norm[i] > 0 && std::isfinite(norm[i]); }

std::size_t ScanIndex::bytes() const {
  return rows * (stride + 3 * sizeof(float) + sizeof(double)) + sizeof(ScanIndex);
}

namespace {

void read_at(int fd, void* buffer, std::size_t length, std::uint64_t offset, const fs::path& path) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", path, errno));
    }
    if (got == 0) throw CorruptTableError("vector file " + path.string() + " is truncated");
    p += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

// Rounds up to a float, so that a bound stays a bound.
float float_up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, INFINITY) : f;
}

// Slack for the float storage of the approximate cosines and their bounds.
constexpr double BOUND_SLACK = 4e-6;
// Largest magnitude of a query code: a row's dot product of int8 and int16
// codes must not overflow int32.
std::int32_t query_code_limit(std::size_t stride) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(16383, INT32_MAX / (127 * std::int64_t(stride))));
}

unsigned worker_count(std::uint64_t bytes) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<std::uint64_t>(bytes / (4u << 20), 1, std::min(hw, 8u)));
}

// Fills row i of the index from its vector, given zero-padded to the stride.
// The loops run over fixed lanes of 32 so that the compiler vectorises them;
// float rounding in the bounds is far below BOUND_SLACK.
[[gnu::always_inline]] inline void quantise_row_body(const float* v, ScanIndex& x, std::uint64_t i) {
  constexpr std::size_t L = 32;
  double squares[L] = {};
  float largest[L] = {};
  for (std::size_t b = 0; b < x.stride; b += L)
    for (std::size_t j = 0; j < L; ++j) {
      squares[j] += double(v[b + j]) * double(v[b + j]);
      const float a = std::abs(v[b + j]);
      largest[j] = largest[j] < a ? a : largest[j];
    }
  double sum = 0;
  float top = 0;
  for (std::size_t j = 0; j < L; ++j) {
    sum += squares[j];
    top = std::max(top, largest[j]);
  }
  x.norm[i] = std::sqrt(sum);
  std::int8_t* codes = x.codes.get() + i * x.stride;
  if (!x.scorable(i)) {
    std::fill_n(codes, x.stride, 0);
    return;
  }
  // A unit vector's largest element is at least 1/sqrt(dim): the scale never underflows.
  const float s = static_cast<float>(top / x.norm[i] / 127);
  const float to_unit = static_cast<float>(1 / x.norm[i]);
  const float to_code = static_cast<float>(1 / (x.norm[i] * s));
  if (!std::isfinite(to_unit) || !std::isfinite(to_code)) {
    // A length at an end of the float range: no codes, and the row is always
    // scored exactly.
    std::fill_n(codes, x.stride, 0);
    x.residual[i] = INFINITY;
    return;
  }
  std::int32_t code_squares[L] = {};
  double residual_squares[L] = {};
  for (std::size_t b = 0; b < x.stride; b += L)
    for (std::size_t j = 0; j < L; ++j) {
      const float scaled = v[b + j] * to_code;
      const std::int32_t c = std::clamp(static_cast<std::int32_t>(scaled + (scaled < 0 ? -0.5f : 0.5f)), -127, 127);
      codes[b + j] = static_cast<std::int8_t>(c);
      code_squares[j] += c * c;
      const float a = v[b + j] * to_unit - s * static_cast<float>(c);
      residual_squares[j] += double(a) * double(a);
    }
  std::int64_t code_sum = 0;
  double residual_sum = 0;
  for (std::size_t j = 0; j < L; ++j) {
    code_sum += code_squares[j];
    residual_sum += residual_squares[j];
  }
  x.scale[i] = s;
  x.code_norm[i] = float_up(double(s) * std::sqrt(double(code_sum)) * (1 + 1e-6));
  x.residual[i] = float_up(std::sqrt(residual_sum) * (1 + 1e-6));
}

__attribute__((target("avx2"))) void quantise_row_avx2(const float* v, ScanIndex& x, std::uint64_t i) {
  quantise_row_body(v, x, i);
}

void quantise_row_plain(const float* v, ScanIndex& x, std::uint64_t i) { quantise_row_body(v, x, i); }

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

std::shared_ptr<const ScanIndex> build_scan_index(int fd, const FileIdentity& key, const fs::path& path) {
  VectorHeader header{};
  if (static_cast<std::uint64_t>(key.size) < sizeof header)
    throw CorruptTableError("vector file " + path.string() + " is truncated");
  read_at(fd, &header, sizeof header, 0, path);
  const std::uint64_t need = sizeof(VectorHeader) + header.rows * (std::uint64_t(header.dim) + 1) * sizeof(float);
  if (std::memcmp(header.magic, VECTOR_MAGIC, sizeof VECTOR_MAGIC) != 0 || need != std::uint64_t(key.size) ||
      (header.dim == 0 && header.rows > 0))
    throw CorruptTableError("vector file " + path.string() + " is not a whole vector file");
  auto index = std::make_shared<ScanIndex>();
  ScanIndex& x = *index;
  x.key = key;
  x.generation.assign(header.generation, sizeof header.generation);
  x.rows = header.rows;
  x.dim = header.dim;
  x.stride = (std::size_t(header.dim) + 31) / 32 * 32;
  x.codes.reset(new std::int8_t[x.rows * x.stride]);  // every code is written below
  x.scale.assign(x.rows, 0);
  x.code_norm.assign(x.rows, 0);
  x.residual.assign(x.rows, 0);
  x.norm.assign(x.rows, 0);
  const std::size_t dim = x.dim;
  parallel_ranges(x.rows, worker_count(need), [&](std::uint64_t begin, std::uint64_t end) {
    constexpr std::uint64_t BLOCK = 256;
    std::vector<float> buffer(BLOCK * dim);
    std::vector<float> padded(x.stride, 0.0f);
    for (std::uint64_t first = begin; first < end; first += BLOCK) {
      const std::uint64_t count = std::min(BLOCK, end - first);
      read_at(fd, buffer.data(), count * dim * sizeof(float), sizeof(VectorHeader) + first * dim * sizeof(float),
              path);
      for (std::uint64_t r = 0; r < count; ++r) {
        std::copy_n(buffer.data() + r * dim, dim, padded.data());
        (has_avx2() ? quantise_row_avx2 : quantise_row_plain)(padded.data(), x, first + r);
      }
    }
  });
  return index;
}

// The unit query as int16 codes: query ~ scale * codes, and how far off.
struct QueryCodes {
  std::vector<std::int16_t> codes;
  double scale = 0;
  double residual = 0;  // |unit query - scale * codes|
};

QueryCodes query_codes(const Vector& vector, double norm, std::size_t stride) {
  QueryCodes q;
  q.codes.assign(stride, 0);
  double largest = 0;
  for (float f : vector) largest = std::max(largest, std::abs(double(f) / norm));
  const std::int32_t limit = query_code_limit(stride);
  q.scale = largest / limit;
  double residual_squares = 0;
  for (std::size_t j = 0; j < vector.size(); ++j) {
    const double u = double(vector[j]) / norm;
    const double c = q.scale > 0 ? std::clamp(std::nearbyint(u / q.scale), -double(limit), double(limit)) : 0.0;
    q.codes[j] = static_cast<std::int16_t>(c);
    residual_squares += (u - q.scale * c) * (u - q.scale * c);
  }
  q.residual = std::sqrt(residual_squares) * (1 + 1e-12);
  return q;
}

// Dot products of the code rows [begin, end) with the query codes; exact
// integer arithmetic, so both forms give the same sums.
__attribute__((target("avx2"))) void code_dots_avx2(const std::int8_t* codes, std::size_t stride, std::uint64_t begin,
                                                    std::uint64_t end, const std::int16_t* query, std::int32_t* out) {
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::int8_t* row = codes + i * stride;
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    for (std::size_t j = 0; j < stride; j += 32) {
      const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
      const __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j + 16)));
      acc0 = _mm256_add_epi32(
          acc0, _mm256_madd_epi16(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + j))));
      acc1 = _mm256_add_epi32(
          acc1, _mm256_madd_epi16(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + j + 16))));
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    out[i - begin] = _mm_cvtsi128_si32(s);
  }
}

void code_dots_plain(const std::int8_t* codes, std::size_t stride, std::uint64_t begin, std::uint64_t end,
                     const std::int16_t* query, std::int32_t* out) {
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::int8_t* row = codes + i * stride;
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < stride; ++j) sum += std::int32_t(row[j]) * query[j];
    out[i - begin] = sum;
  }
}

void code_dots(const std::int8_t* codes, std::size_t stride, std::uint64_t begin, std::uint64_t end,
               const std::int16_t* query, std::int32_t* out) {
  (has_avx2() ? code_dots_avx2 : code_dots_plain)(codes, stride, begin, end, query, out);
}

// The exact cosine of row i, read from the vector file; -inf for a row or a
// query without direction.
double exact_cosine(const ScanIndex& x, int fd, const fs::path& path, std::uint64_t i, const Vector& query,
                    double query_norm, std::vector<float>& buffer) {
  if (!x.scorable(i)) return -INFINITY;
  buffer.resize(x.dim);
  read_at(fd, buffer.data(), x.dim * sizeof(float), sizeof(VectorHeader) + i * x.dim * sizeof(float), path);
  double dot = 0;
  for (std::size_t j = 0; j < x.dim; ++j) dot += double(buffer[j]) * double(query[j]);
  const double c = dot / (x.norm[i] * query_norm);
  return std::isnan(c) ? -INFINITY : c;
}

// The scan indexes of this process, by vector file path, each kept while its
// file keeps its identity: a search reads a table's vectors once, not once per
// call (hybrid search makes a store per call). Least recently used indexes go
// beyond a memory budget. Thread-safe; a build for one path is shared by the
// searches that wait for it.
class ScanCache {
 public:
  static ScanCache& instance() {
    static ScanCache* cache = new ScanCache;  // never destroyed: a search may outlive static destruction
    return *cache;
  }

  std::shared_ptr<const ScanIndex> get(const fs::path& file, int fd, const FileIdentity& key) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      std::shared_ptr<Slot>& s = slots_[file.string()];
      if (!s) s = std::make_shared<Slot>();
      s->used = ++clock_;
      slot = s;
    }
    std::shared_ptr<const ScanIndex> index;
    {
      std::lock_guard build(slot->build);
      if (slot->index && slot->index->key == key) return slot->index;
      slot->index.reset();  // a stale copy goes before the new one is made
      index = build_scan_index(fd, key, file);
      slot->index = index;
    }
    std::lock_guard lock(mutex_);
    slot->bytes = index->bytes();
    std::size_t total = 0;
    for (const auto& [path, s] : slots_) total += s->bytes;
    while (total > BUDGET) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second != slot && (oldest == slots_.end() || it->second->used < oldest->second->used)) oldest = it;
      if (oldest == slots_.end()) break;
      total -= oldest->second->bytes;
      slots_.erase(oldest);
    }
    return index;
  }

  void forget(const fs::path& file) {
    std::lock_guard lock(mutex_);
    slots_.erase(file.string());
  }

 private:
  static constexpr std::size_t BUDGET = std::size_t(1) << 30;
  struct Slot {
    std::mutex build;
    std::shared_ptr<const ScanIndex> index;  // guarded by `build`
    std::uint64_t used = 0;                  // guarded by the cache's mutex
    std::size_t bytes = 0;                   // likewise
  };
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::uint64_t clock_ = 0;
};
}  // namespace

std::shared_ptr<const ScanIndex> scan_index(const fs::path& path, int fd, const FileIdentity& key) {
  return ScanCache::instance().get(path, fd, key);
}

void forget_scan_index(const fs::path& path) { ScanCache::instance().forget(path); }

// The `k` rows nearest to `query` by cosine, nearest first, ties in table
// order. Every row's approximate cosine from the codes comes with a bound on
// its error; a row whose upper bound is below the k-th largest lower bound
// has k rows certainly nearer and is left out, and the rest are scored
// exactly.
std::vector<std::uint64_t> nearest_rows(const ScanIndex& x, int fd, const fs::path& path, const embeddings::Vector& query,
                                        std::size_t k) {
  const std::uint64_t n = x.rows;
  double squares = 0;
  for (float f : query) squares += double(f) * double(f);
  const double query_norm = std::sqrt(squares);
  std::vector<std::uint64_t> out;
  if (!(query_norm > 0 && std::isfinite(query_norm))) {
    // Every row scores -inf: table order.
    for (std::uint64_t i = 0; i < k; ++i) out.push_back(i);
    return out;
  }
  const QueryCodes q = query_codes(query, query_norm, x.stride);
  std::vector<float> approx(n);
  const unsigned parts = worker_count(n * x.stride);
  std::vector<std::vector<float>> lowest_kept(parts);
  std::atomic<unsigned> next_part{0};
  auto bound = [&](std::uint64_t i) { return x.residual[i] + x.code_norm[i] * q.residual + BOUND_SLACK; };
  parallel_ranges(n, parts, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<float>& kept = lowest_kept[next_part++];  // a min-heap of the k largest lower bounds
    constexpr std::uint64_t BLOCK = 512;
    std::int32_t dots[BLOCK];
    for (std::uint64_t first = begin; first < end; first += BLOCK) {
      const std::uint64_t last = std::min(first + BLOCK, end);
      code_dots(x.codes.get(), x.stride, first, last, q.codes.data(), dots);
      for (std::uint64_t i = first; i < last; ++i) {
        if (!x.scorable(i)) {
          approx[i] = -INFINITY;
          continue;
        }
        approx[i] = static_cast<float>(double(x.scale[i]) * q.scale * dots[i - first]);
        const float lower = static_cast<float>(approx[i] - bound(i));
        if (kept.size() < k) {
          kept.push_back(lower);
          std::push_heap(kept.begin(), kept.end(), std::greater<>());
        } else if (lower > kept.front()) {
          std::pop_heap(kept.begin(), kept.end(), std::greater<>());
          kept.back() = lower;
          std::push_heap(kept.begin(), kept.end(), std::greater<>());
        }
      }
    }
  });
  std::vector<float> lowers;
  for (const auto& kept : lowest_kept) lowers.insert(lowers.end(), kept.begin(), kept.end());
  float threshold = -INFINITY;
  if (lowers.size() >= k) {
    std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(k - 1), lowers.end(),
                     std::greater<>());
    threshold = lowers[k - 1];
  }
  std::vector<std::pair<double, std::uint64_t>> scored;
  std::vector<float> buffer;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (approx[i] + bound(i) >= threshold)
      scored.emplace_back(exact_cosine(x, fd, path, i, query, query_norm, buffer), i);
  }
  const std::size_t take = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (std::size_t i = 0; i < take; ++i) out.push_back(scored[i].second);
  return out;
}


}  // namespace vorlan::semantic
