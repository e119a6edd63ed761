// The vector file of a table and its int8 scan (private to the module).
//
//   vectors.f32:  VectorHeader | rows x dim float32 | rows x float32 norm
//
// The store writes the file whole; a search ranks its rows through a compact
// per-process copy (int8 codes of the unit vectors, about a quarter of the
// file) and scores the candidates exactly from the file, so the answer is the
// exact one. Copies are kept per vector file path while the file keeps its
// identity (device, inode, size, modification time); the least recently used
// go beyond 1 GiB. Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::semantic {

inline constexpr char VECTOR_MAGIC[8] = {'V', 'L', 'V', 'E', 'C', 'T', '0', '1'};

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

// The scan copy of one vector file: every vector turned to unit length and
// quantised to int8 codes with a scale of its own, and per row what the
// quantisation can move its cosine.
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

  bool scorable(std::uint64_t i) const;
  std::size_t bytes() const;
};

// The scan copy of the vector file `path`, open read-only on `fd` with the
// identity `key`: the cached one while it was made from that identity, else
// made now (concurrent callers for one path wait for one build). Throws
// CorruptTableError for a file that is not a whole vector file and
// vorlan::Error with the OS error text when it cannot be read.
std::shared_ptr<const ScanIndex> scan_index(const std::filesystem::path& path, int fd, const FileIdentity& key);

// Drops the cached copy of `path` (after a table is replaced or dropped).
// Never throws.
void forget_scan_index(const std::filesystem::path& path);

// The `k` rows nearest to `query` by cosine, nearest first, ties in file
// order; `query` has the file's dimension and `k` is at most its rows.
// Candidates are read from `fd`; errors as scan_index.
std::vector<std::uint64_t> nearest_rows(const ScanIndex& x, int fd, const std::filesystem::path& path,
                                        const embeddings::Vector& query, std::size_t k);

}  // namespace vorlan::semantic
