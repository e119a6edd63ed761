// Reading model.safetensors: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range, then the data. The
// file is memory-mapped; F32 tensors are used in place when aligned, F16 and
// BF16 tensors are widened to F32 copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorlan::embeddings::encoder {

// A tensor's values as F32, either borrowed from the mapping or owned.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  std::vector<float> owned;  // non-empty when `data` points into it
  std::size_t size() const;
};

class SafetensorsFile {
 public:
  // Maps the file and checks the header: every tensor's range lies inside the
  // data section and matches its dtype and shape. Throws vorlan::Error naming
  // the file and the fault.
  explicit SafetensorsFile(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  bool contains(const std::string& name) const { return entries_.count(name) != 0; }
  std::vector<std::string> names() const;
  // The tensor as F32; throws when it is absent or of an unsupported dtype.
  // The result may borrow from this file, which must outlive it.
  FloatTensor get(const std::string& name) const;

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::size_t begin = 0;  // offsets into the data section
    std::size_t end = 0;
  };
  std::filesystem::path path_;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  const unsigned char* data_ = nullptr;  // start of the data section
  std::map<std::string, Entry> entries_;
};

// Widening conversions, exposed for the writer of test models.
float f16_to_f32(std::uint16_t h);
float bf16_to_f32(std::uint16_t b);
std::uint16_t f32_to_f16(float f);
std::uint16_t f32_to_bf16(float f);

}  // namespace vorlan::embeddings::encoder
