// The vector store on SQLite plus a flat vector file per table.
#include <cblas.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/parallel.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/semantic/semantic.hpp"

static_assert(std::endian::native == std::endian::little, "vector files are little-endian float32");

namespace vorlan::semantic {

namespace {

constexpr std::string_view TABLE_SUFFIX = ".lance";
constexpr std::string_view ROWS_FILE = "rows.sqlite";
constexpr std::string_view VECTORS_FILE = "vectors.f32";
// Marks a table's files as ours, and their layout version.
constexpr std::string_view FORMAT_TAG = "vorlan-vector-table 1";
constexpr char VECTOR_MAGIC[8] = {'V', 'L', 'V', 'E', 'C', 'T', '0', '1'};

// Header of vectors.f32; the vectors follow (rows x dim float32), then one
// float32 norm per row.
struct VectorHeader {
  char magic[8];
  std::uint32_t dim;
  std::uint32_t reserved;
  std::uint64_t rows;
  char generation[32];
  char pad[8];
};
static_assert(sizeof(VectorHeader) == 64);

constexpr std::string_view COLUMNS =
    "chunk_id, content_hash, file_hash, file_path, start_line, end_line, symbol_name, language, content, "
    "vector, model_name, model_revision, query_prefix, doc_prefix, content_format";

std::string vector_bytes(const Vector& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

Vector vector_from_bytes(const std::string& bytes, const fs::path& where) {
  if (bytes.size() % sizeof(float) != 0) throw CorruptTableError("vector of odd byte length in " + where.string());
  Vector v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

Row read_row(sqlite::Statement& st, const fs::path& where) {
  Row r;
  r.chunk_id = st.column_text(0);
  r.content_hash = st.column_text(1);
  r.file_hash = st.column_text(2);
  r.file_path = st.column_text(3);
  r.start_line = st.column_int(4);
  r.end_line = st.column_int(5);
  r.symbol_name = st.column_text(6);
  r.language = st.column_text(7);
  r.content = st.column_text(8);
  r.vector = vector_from_bytes(st.column_text(9), where);
  r.model_name = st.column_text(10);
  r.model_revision = st.column_text(11);
  r.query_prefix = st.column_text(12);
  r.doc_prefix = st.column_text(13);
  r.content_format = st.column_int(14);
  return r;
}

bool is_dir_no_follow(const fs::path& p, bool& exists) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      exists = false;
      return false;
    }
    throw Error(errno_text("cannot examine", p, errno));
  }
  exists = true;
  return S_ISDIR(st.st_mode);
}

// An open table: its rows database, checked to be ours, and its generation.
struct OpenTable {
  fs::path dir;
  sqlite::Connection conn;
  std::string generation;
  std::int64_t rows = 0;
  std::int64_t dim = 0;
};

// Opens the table at `dir`; none when there is no such entry. A directory
// that is not one of our tables whole is a CorruptTableError.
std::optional<OpenTable> open_table(const fs::path& dir) {
  bool exists = false;
  if (!is_dir_no_follow(dir, exists)) {
    if (!exists) return std::nullopt;
    throw CorruptTableError("vector table " + dir.string() + " is not a directory");
  }
  const fs::path db = dir / ROWS_FILE;
  if (!fs::is_regular_file(db)) throw CorruptTableError("vector table " + dir.string() + " has no " +
                                                        std::string(ROWS_FILE));
  OpenTable t;
  t.dir = dir;
  try {
    t.conn = sqlite::Connection(db, sqlite::OpenMode::ReadOnly);
    t.conn.abort_on_interrupt();
    auto st = t.conn.prepare("SELECT key, value FROM meta");
    std::map<std::string, std::string> meta;
    while (st.step()) meta[st.column_text(0)] = st.column_text(1);
    if (meta["format"] != FORMAT_TAG) throw CorruptTableError("vector table " + dir.string() + " is not ours");
    t.generation = meta["generation"];
    t.rows = std::stoll(meta["rows"]);
    t.dim = std::stoll(meta["dim"]);
    if (t.conn.table_columns("chunks").size() != 15)
      throw CorruptTableError("vector table " + dir.string() + " lacks the fifteen row columns");
  } catch (const CorruptTableError&) {
    throw;
  } catch (const std::exception& e) {
    throw CorruptTableError("cannot read vector table " + dir.string() + ": " + e.what(), std::current_exception());
  }
  return t;
}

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

// A compact copy of one vector file for scanning, made once per file and
// process: every vector turned to unit length and quantised to int8 codes with
// a scale of its own, and per row what the quantisation can move its cosine.
// The scan ranks the codes only to choose candidates; candidates are scored
// exactly from the file, so the result is the exact one.
struct ScanIndex {
  FileIdentity key;
  std::string generation;
  std::uint64_t rows = 0;
  std::uint32_t dim = 0;
  std::size_t stride = 0;  // dim rounded up to 32 codes, padded with zeros
  std::unique_ptr<std::int8_t[]> codes;  // rows x stride
  std::vector<float> scale;        // unit vector ~ scale * codes
  std::vector<float> code_norm;    // scale * |codes|, rounded up
  std::vector<float> residual;     // |unit vector - scale * codes|, rounded up
  std::vector<double> norm;        // the stored vector's length; 0 or not finite: the row scores -inf

  bool scorable(std::uint64_t i) const { return norm[i] > 0 && std::isfinite(norm[i]); }
  std::size_t bytes() const {
    return rows * (stride + 3 * sizeof(float) + sizeof(double)) + sizeof(ScanIndex);
  }
};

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

// The `k` rows nearest to `query` by cosine, nearest first, ties in table
// order. Every row's approximate cosine from the codes comes with a bound on
// its error; a row whose upper bound is below the k-th largest lower bound
// has k rows certainly nearer and is left out, and the rest are scored
// exactly.
std::vector<std::uint64_t> nearest_rows(const ScanIndex& x, int fd, const fs::path& path, const Vector& query,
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

void fsync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(errno_text("cannot open", path, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) throw Error(errno_text("cannot fsync", path, e));
}

float norm_of(const Vector& v) {
  return v.empty() ? 0.0f : cblas_snrm2(static_cast<int>(v.size()), v.data(), 1);
}

// Writes a whole table into the new directory `dir`.
void write_table(const fs::path& dir, const std::vector<Row>& rows) {
  const std::string generation = uuid4_hex();
  const std::size_t dim = rows.front().vector.size();

  {
    sqlite::Connection conn(dir / ROWS_FILE, sqlite::OpenMode::ReadWriteCreate);
    conn.abort_on_interrupt();
    // A half-written table is thrown away with its directory: no journal needed.
    conn.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=8192;");
    conn.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE chunks (chunk_id TEXT NOT NULL, content_hash TEXT NOT NULL, file_hash TEXT NOT NULL, "
        "file_path TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, "
        "symbol_name TEXT NOT NULL, language TEXT NOT NULL, content TEXT NOT NULL, vector BLOB NOT NULL, "
        "model_name TEXT NOT NULL, model_revision TEXT NOT NULL, query_prefix TEXT NOT NULL, "
        "doc_prefix TEXT NOT NULL, content_format INTEGER NOT NULL);");
    sqlite::Transaction tx(conn);
    auto meta = conn.prepare("INSERT INTO meta (key, value) VALUES (?, ?)");
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"format", std::string(FORMAT_TAG)},
             {"generation", generation},
             {"rows", std::to_string(rows.size())},
             {"dim", std::to_string(dim)}}) {
      meta.bind_all(k, v).run();
      meta.reset();
    }
    auto ins = conn.prepare("INSERT INTO chunks (rowid, " + std::string(COLUMNS) +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::int64_t rowid = 0;
    for (const Row& r : rows) {
      ins.bind(1, ++rowid);
      ins.bind(2, r.chunk_id).bind(3, r.content_hash).bind(4, r.file_hash).bind(5, r.file_path);
      ins.bind(6, r.start_line).bind(7, r.end_line).bind(8, r.symbol_name).bind(9, r.language);
      ins.bind(10, r.content).bind_blob(11, vector_bytes(r.vector)).bind(12, r.model_name);
      ins.bind(13, r.model_revision).bind(14, r.query_prefix).bind(15, r.doc_prefix).bind(16, r.content_format);
      ins.run();
      ins.reset();
    }
    tx.commit();
    conn.close();
  }
  fsync_file(dir / ROWS_FILE);

  VectorHeader h{};
  std::memcpy(h.magic, VECTOR_MAGIC, sizeof VECTOR_MAGIC);
  h.dim = static_cast<std::uint32_t>(dim);
  h.rows = rows.size();
  std::memcpy(h.generation, generation.data(), sizeof h.generation);
  const fs::path vpath = dir / VECTORS_FILE;
  FileDescriptor fd(::open(vpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw Error(errno_text("cannot create", vpath, errno));
  write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h), vpath);
  std::string buffer;
  buffer.reserve(1 << 22);
  for (const Row& r : rows) {
    buffer += vector_bytes(r.vector);
    if (buffer.size() >= (1u << 22)) {
      check_interrupt();
      write_all(fd.get(), buffer, vpath);
      buffer.clear();
    }
  }
  for (const Row& r : rows) {
    const float n = norm_of(r.vector);
    buffer.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  write_all(fd.get(), buffer, vpath);
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot fsync", vpath, errno));
  fd.close(vpath);
  fsync_dir(dir);
}

// Swaps `fresh` into `target` atomically; afterwards `fresh` names the old
// table (when there was one). Returns whether there was one.
bool swap_in(const fs::path& fresh, const fs::path& target) {
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  if (errno != ENOENT) throw Error(errno_text("cannot swap in the vector table", target, errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0)
    throw Error(errno_text("cannot move the vector table into place at", target, errno));
  return false;
}

// Leftovers of a write that died: the scratch directories of this slug.
void sweep_scratch(const fs::path& db_dir, std::string_view slug) {
  const std::string prefix = std::string(slug) + std::string(TABLE_SUFFIX) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(db_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace

bool safe_table_name(std::string_view slug) {
  if (slug.empty() || slug.front() == '.') return false;
  return slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

SemanticStore::SemanticStore(fs::path db_dir) : db_dir_(std::move(db_dir)) {}
SemanticStore::~SemanticStore() = default;
SemanticStore::SemanticStore(SemanticStore&&) noexcept = default;
SemanticStore& SemanticStore::operator=(SemanticStore&&) noexcept = default;

fs::path SemanticStore::table_dir(std::string_view slug) const {
  return db_dir_ / (std::string(slug) + std::string(TABLE_SUFFIX));
}

void SemanticStore::connect() {
  if (connected_) return;
  vorlan::create_directories(db_dir_);
  connected_ = true;
}

std::optional<TableIdentity> SemanticStore::table_identity(std::string_view slug) {
  connect();
  if (!safe_table_name(slug)) return std::nullopt;
  std::optional<OpenTable> t = open_table(table_dir(slug));
  if (!t) return std::nullopt;
  try {
    auto st = t->conn.prepare(
        "SELECT model_name, model_revision, query_prefix, doc_prefix, content_format FROM chunks "
        "ORDER BY rowid LIMIT 1");
    if (!st.step()) return std::nullopt;
    return TableIdentity{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                         st.column_int(4)};
  } catch (const sqlite::SqliteError& e) {
    throw CorruptTableError("cannot read vector table " + t->dir.string() + ": " + e.what(), std::current_exception());
  }
}

RowsByPath SemanticStore::rows_by_path(std::string_view slug) {
  connect();
  RowsByPath out;
  if (!safe_table_name(slug)) return out;
  std::optional<OpenTable> t = open_table(table_dir(slug));
  if (!t) return out;
  std::unordered_map<std::string, std::size_t> index;
  try {
    auto st = t->conn.prepare("SELECT " + std::string(COLUMNS) + " FROM chunks ORDER BY rowid");
    while (st.step()) {
      Row r = read_row(st, t->dir);
      auto [it, fresh] = index.try_emplace(r.file_path, out.size());
      if (fresh) out.emplace_back(r.file_path, std::vector<Row>{});
      out[it->second].second.push_back(std::move(r));
    }
  } catch (const sqlite::SqliteError& e) {
    throw CorruptTableError("cannot read vector table " + t->dir.string() + ": " + e.what(), std::current_exception());
  }
  return out;
}

void SemanticStore::overwrite(std::string_view slug, const std::vector<Row>& rows) {
  connect();
  if (!safe_table_name(slug))
    throw InvalidArgumentError("cannot name a vector table '" + std::string(slug) + "': not one safe path component");
  if (rows.empty()) {
    drop(slug);
    return;
  }
  const TableIdentity identity = rows.front().identity();
  const std::size_t dim = rows.front().vector.size();
  if (dim == 0) throw InvalidArgumentError("cannot store an empty vector");
  for (const Row& r : rows) {
    if (r.vector.size() != dim) throw InvalidArgumentError("rows of one vector table must have vectors of one length");
    if (r.identity() != identity) throw InvalidArgumentError("rows of one vector table must carry one identity");
  }
  sweep_scratch(db_dir_, slug);
  const fs::path target = table_dir(slug);
  const fs::path fresh = db_dir_ / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                    uuid4_hex().substr(0, 8));
  struct Scratch {
    fs::path p;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } scratch{fresh};
  if (::mkdir(fresh.c_str(), 0755) != 0) throw Error(errno_text("cannot create directory", fresh, errno));
  write_table(fresh, rows);
  check_interrupt();
  swap_in(fresh, target);
  ScanCache::instance().forget(target / VECTORS_FILE);
  fsync_dir(db_dir_);
  // `scratch` now names the previous table (if any) and removes it.
}

std::vector<Row> SemanticStore::search(std::string_view slug, const Vector& vector, int limit) {
  connect();
  std::vector<Row> out;
  if (!safe_table_name(slug) || limit < 1) return out;
  const fs::path dir = table_dir(slug);
  const fs::path vectors_path = dir / VECTORS_FILE;
  ScanCache& cache = ScanCache::instance();
  // A writer may swap the table between opening its two files: the
  // generations then differ, and the pair is opened again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool exists = false;
    if (!is_dir_no_follow(dir, exists) && !exists) {
      cache.forget(vectors_path);
      return out;
    }
    std::shared_ptr<const ScanIndex> index;
    FileDescriptor fd(::open(vectors_path.c_str(), O_RDONLY | O_CLOEXEC));
    try {
      if (fd.get() < 0) {
        if (errno == ENOENT)
          throw CorruptTableError("vector table " + dir.string() + " has no " + std::string(VECTORS_FILE));
        throw Error(errno_text("cannot open", vectors_path, errno));
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw Error(errno_text("cannot examine", vectors_path, errno));
      index = cache.get(vectors_path, fd.get(), file_identity(st));
    } catch (const CorruptTableError&) {
      if (!fs::exists(dir)) return out;  // dropped meanwhile
      if (attempt < 4) continue;
      throw;
    }
    std::optional<OpenTable> t = open_table(dir);
    if (!t) return out;
    if (t->generation != index->generation) {
      // Also what a vector file rewritten in place within one tick of the
      // file clock looks like: the copy is made again.
      cache.forget(vectors_path);
      continue;
    }
    const std::uint64_t n = index->rows;
    const std::uint32_t dim = index->dim;
    if (static_cast<std::int64_t>(n) != t->rows || static_cast<std::int64_t>(dim) != t->dim)
      throw CorruptTableError("vector table " + dir.string() + " has vectors that do not match its rows");
    if (vector.size() != dim)
      throw InvalidArgumentError("query vector has " + std::to_string(vector.size()) + " dimensions, the table " +
                                 std::to_string(dim));
    if (n == 0) return out;
    const std::size_t k = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(limit));
    auto st = t->conn.prepare("SELECT " + std::string(COLUMNS) + " FROM chunks WHERE rowid = ?");
    for (std::uint64_t i : nearest_rows(*index, fd.get(), vectors_path, vector, k)) {
      st.bind(1, static_cast<std::int64_t>(i) + 1);
      if (!st.step()) throw CorruptTableError("vector table " + dir.string() + " lacks row " + std::to_string(i + 1));
      out.push_back(read_row(st, dir));
      st.reset();
    }
    return out;
  }
  throw CorruptTableError("vector table " + dir.string() + " kept changing while it was read");
}

void SemanticStore::drop(std::string_view slug) {
  connect();
  if (!safe_table_name(slug)) return;
  const fs::path target = table_dir(slug);
  bool exists = false;
  is_dir_no_follow(target, exists);
  if (!exists) return;
  // Renamed away first, so that no reader meets a half-deleted table.
  const fs::path gone = db_dir_ / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   uuid4_hex().substr(0, 8));
  if (::rename(target.c_str(), gone.c_str()) != 0) throw Error(errno_text("cannot remove the vector table", target, errno));
  ScanCache::instance().forget(target / VECTORS_FILE);
  fs::remove_all(gone);
  fsync_dir(db_dir_);
}

}  // namespace vorlan::semantic
