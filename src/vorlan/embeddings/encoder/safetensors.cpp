/*
 * Maps a weights file read-only, checks its JSON header against the file's size, and hands out
 * tensors as float arrays. The constructor validates each entry's type, shape and byte range, so
 * get can form addresses without checking again. Aligned F32 data is borrowed from the mapping and
 * must not be used after the file object is gone; other accepted data is copied or widened into
 * the tensor's own storage. The conversions at the end work on bit patterns alone.
 */
#include "vorlan/embeddings/encoder/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"

namespace vorlan::embeddings::encoder {

// An empty shape is a scalar and gives 1; a zero dimension gives 0.
std::size_t FloatTensor::size() const {
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

namespace {

// Covers types that get cannot convert as well, because the constructor checks the byte count of
// every entry. Zero means unknown.
std::size_t dtype_bytes(const std::string& dtype) {
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path) {
  auto fail = [&](const std::string& why) { return Error(path.string() + ": " + why); };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Error(errno_text("cannot open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw Error(errno_text("cannot stat", path, errno));
  map_size_ = static_cast<std::size_t>(st.st_size);
  if (map_size_ < 8) throw fail("not a safetensors file (shorter than its header length)");
  void* m = ::mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  // Saved at once, since closing the descriptor may change errno.
  int err = errno;
  fd.reset();  // the mapping stays valid without it
  if (m == MAP_FAILED) throw Error(errno_text("cannot map", path, err));
  map_ = m;
  const auto* bytes = static_cast<const unsigned char*>(map_);
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 in hex
  // followed by six zeros give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
  // Comparing with the size less 8 avoids adding 8 to an unchecked 64-bit length, which could
  // wrap. The size test above keeps the subtraction from going below zero.
  if (header_len > map_size_ - 8) {
    ::munmap(map_, map_size_);
    throw fail("header length " + std::to_string(header_len) + " exceeds the file");
  }
  data_ = bytes + 8 + header_len;
  const std::size_t data_size = map_size_ - 8 - header_len;
  // The destructor does not run when the constructor throws, so both handlers unmap the file
  // themselves.
  try {
    const auto header = nlohmann::json::parse(bytes + 8, bytes + 8 + header_len);
    if (!header.is_object()) throw fail("header is not a JSON object");
    for (const auto& [name, v] : header.items()) {
      // This entry holds free-form text about the file and has no type, shape or offsets.
      if (name == "__metadata__") continue;
      Entry e;
      e.dtype = v.at("dtype").get<std::string>();
      e.shape = v.at("shape").get<std::vector<std::int64_t>>();
      const auto offsets = v.at("data_offsets").get<std::vector<std::uint64_t>>();
      if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_size) {
        throw fail("tensor " + name + " lies outside the data section");
      }
      std::uint64_t count = 1;
      for (std::int64_t d : e.shape) {
        // Capping the count at UINT64_MAX / 8 keeps the later product with a width of up to 8
        // bytes from overflowing. The d > 0 test avoids dividing by zero for an empty dimension.
        if (d < 0 || (d > 0 && count > (UINT64_MAX / 8) / static_cast<std::uint64_t>(d))) {
          throw fail("tensor " + name + " has an invalid shape");
        }
        count *= static_cast<std::uint64_t>(d);
      }
      const std::size_t width = dtype_bytes(e.dtype);
      if (width == 0) throw fail("tensor " + name + " has unknown dtype " + e.dtype);
      // A shape of 2 x 3 in F16 needs exactly 12 bytes. Since get takes its element count from the
      // shape, this match keeps its reads inside the entry's range.
      if (count * width != offsets[1] - offsets[0]) {
        throw fail("tensor " + name + " has " + std::to_string(offsets[1] - offsets[0]) +
                   " bytes for its shape");
      }
      e.begin = offsets[0];
      e.end = offsets[1];
      entries_.emplace(name, std::move(e));
    }
  } catch (const nlohmann::json::exception& ex) {
    ::munmap(map_, map_size_);
    throw fail(std::string("malformed header: ") + ex.what());
  } catch (...) {
    ::munmap(map_, map_size_);
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() {
  if (map_) ::munmap(map_, map_size_);
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

FloatTensor SafetensorsFile::get(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw Error(path_.string() + ": no tensor " + name);
  const Entry& e = it->second;
  FloatTensor t;
  t.shape = e.shape;
  const unsigned char* src = data_ + e.begin;
  const std::size_t n = t.size();
  if (e.dtype == "F32") {
    // Reading floats through a misaligned pointer is undefined behaviour, so such data is copied.
    if (reinterpret_cast<std::uintptr_t>(src) % alignof(float) == 0) {
      t.data = reinterpret_cast<const float*>(src);
    } else {
      t.owned.resize(n);
      std::memcpy(t.owned.data(), src, n * sizeof(float));
      t.data = t.owned.data();
    }
    return t;
  }
  if (e.dtype != "F16" && e.dtype != "BF16") {
    throw Error(path_.string() + ": tensor " + name + " has dtype " + e.dtype +
                " (F32, F16 or BF16 expected)");
  }
  t.owned.resize(n);
  const bool half = e.dtype == "F16";
  for (std::size_t i = 0; i < n; ++i) {
    // Built from single bytes, so neither alignment nor the host's byte order matters.
    const std::uint16_t v = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    t.owned[i] = half ? f16_to_f32(v) : bf16_to_f32(v);
  }
  t.data = t.owned.data();
  return t;
}

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // 113 is the exponent for a mantissa whose bit 10 is set, and each shift needed to get there
      // lowers it by one. Input 0x0001 takes ten shifts and ends at 103, which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // A zero mantissa stays infinity and a nonzero one stays NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Changes the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127, so the
    // result is 1.0.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float bf16_to_f32(std::uint16_t b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::uint16_t f32_to_bf16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // NaN is handled before rounding, whose carry could turn it into another value. Setting bit 0x40
  // keeps the mantissa nonzero after the low half is cut off.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
  // A tie carries only when the lowest kept bit is odd: 0x3F808000 gives 0x3F80, while 0x3F818000
  // gives 0x3F82.
  bits += 0x7fffu + ((bits >> 16) & 1u);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

std::uint16_t f32_to_f16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = bits & 0x7fffffu;
  if (((bits >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
  if (exp >= 0x1f) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (exp <= 0) {
    // Such values are below 2^-25, half the smallest subnormal, and so round to a signed zero.
    if (exp < -10) return sign;
    mant |= 0x800000u;
    // The restored leading one is shifted down into the subnormal range. For 2^-24, exp is -9 and
    // the shift 23, which leaves 1.
    const int shift = 14 - exp;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rem = mant & 0x1fffu;
  // A carry out of the mantissa runs into the exponent, which is the correct next value. 65520
  // first gives 0x7BFF with a tie, and the odd low bit rounds it up to 0x7C00, infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

}  // namespace vorlan::embeddings::encoder
