/*
 * Turns compressed SCIP blobs into plain records in three steps: the first zstd frame is
 * decompressed under a size cap, the bytes are parsed as one protobuf message, and its entries are
 * copied out in order. Each failing step throws OccurrenceDecodeError with the underlying text as
 * its cause. Occurrence ranges may sit in a typed field or a legacy repeated one; both are brought
 * to the same packed form, which scip_range_to_positions later checks and unpacks. The hashes at
 * the end let the records serve as keys in unordered containers.
 */
#include "vorlan/occdecode/occdecode.hpp"

#include <google/protobuf/stubs/logging.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <utility>

#include "scip.pb.h"
#include "vorlan/common/scip_symbol.hpp"
#include "vorlan/occdecode/internal.hpp"

namespace vorlan::occdecode {

namespace SymbolRoles {
// Defined here from the generated enumerators, so users of the header need not include the
// protobuf classes.
const std::int32_t UNSPECIFIED = scip::UnspecifiedSymbolRole;
const std::int32_t DEFINITION = scip::Definition;
const std::int32_t IMPORT = scip::Import;
const std::int32_t WRITE_ACCESS = scip::WriteAccess;
const std::int32_t READ_ACCESS = scip::ReadAccess;
const std::int32_t GENERATED = scip::Generated;
const std::int32_t TEST = scip::Test;
const std::int32_t FORWARD_DEFINITION = scip::ForwardDefinition;
}  // namespace SymbolRoles

// Tests one bit, so a definition that carries other roles too still counts; FORWARD_DEFINITION is
// a separate bit and does not.
bool ScipOccurrence::is_definition() const noexcept {
  return (symbol_roles & SymbolRoles::DEFINITION) != 0;
}

namespace {

// Most bytes a frame without a declared content size may produce; a frame
// that declares more is refused before anything is allocated.
constexpr std::size_t DECOMPRESSED_CAP = 100'000'000;

// The placeholder package name of symbols that belong to no real package.
constexpr std::string_view UNSPECIFIED_PACKAGE_TOKEN = ".";

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// The library's text appears twice: prefixed in the message, and bare in the attached cause.
[[noreturn]] void zstd_fail(const std::string& library_text) {
  throw OccurrenceDecodeError("zstd decompression failed: " + library_text,
                              std::make_exception_ptr(Error(library_text)));
}

[[noreturn]] void zstd_fail(std::size_t code) { zstd_fail(ZSTD_getErrorName(code)); }

// One-shot decompression of the blob's first frame, with a fresh context.
std::string decompress(std::string_view blob) {
  // Finds where the first frame ends; the later calls get this length, not the blob's, which is
  // how trailing bytes are ignored. A frame cut short already fails here.
  std::size_t frame_size = ZSTD_findFrameCompressedSize(blob.data(), blob.size());
  if (ZSTD_isError(frame_size)) zstd_fail(frame_size);
  unsigned long long declared = ZSTD_getFrameContentSize(blob.data(), frame_size);
  if (declared == ZSTD_CONTENTSIZE_ERROR) zstd_fail(ZSTD_getErrorString(ZSTD_error_prefix_unknown));

  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) zstd_fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));

  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > DECOMPRESSED_CAP)
      zstd_fail("declared content size " + std::to_string(declared) + " exceeds the limit of " +
                std::to_string(DECOMPRESSED_CAP) + " bytes");
    std::string out(static_cast<std::size_t>(declared), '\0');
    // The buffer is exactly the declared size: a frame yielding more fails inside the library, one
    // yielding less is caught by the comparison with n below.
    std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), blob.data(), frame_size);
    if (ZSTD_isError(n)) zstd_fail(n);
    if (n != declared) zstd_fail(ZSTD_getErrorString(ZSTD_error_corruption_detected));
    return out;
  }

  // Unknown size: stream into a growing buffer, never past the cap.
  std::string out;
  std::size_t produced = 0;
  // Starts at four times the compressed size, within 65,536 bytes and the cap: a 1,000-byte frame
  // starts at 65,536, a 50,000-byte one at 200,000, a 30,000,000-byte one at the cap.
  std::size_t capacity = std::min<std::size_t>(DECOMPRESSED_CAP, std::max<std::size_t>(1 << 16, 4 * frame_size));
  ZSTD_inBuffer in{blob.data(), frame_size, 0};
  for (;;) {
    out.resize(capacity);
    // Rebuilt on each turn because resize may move the buffer; produced carries the write position
    // over, so earlier output is kept.
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    std::size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(ret)) zstd_fail(ret);
    produced = ob.pos;
    if (ret == 0) break;  // frame complete
    // Room left in the output means that the decoder was not stopped by lack of space, so only
    // more input can help.
    if (produced < out.size()) {
      // The decoder wants more input, but the whole frame was given.
      if (in.pos == in.size) zstd_fail(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
      continue;
    }
    // The buffer is full and the frame unfinished. At the cap this is an error; below it the size
    // doubles, the last step being clipped: 67,108,864 goes to 100,000,000, not 134,217,728.
    if (capacity == DECOMPRESSED_CAP) zstd_fail(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    capacity = std::min(DECOMPRESSED_CAP, capacity * 2);
  }
  // Cuts off the unused tail that resize had filled with zero bytes.
  out.resize(produced);
  return out;
}

// Message is any generated protobuf class; its type name goes into the error, as in "failed to
// parse a scip.Document message".
template <class Message>
void parse_message(const std::string& bytes, Message& msg) {
  bool ok;
  {
    // Keep the runtime's own log lines (invalid UTF-8 in a string field) off
    // stderr: the failure is reported through the exception instead.
    google::protobuf::LogSilencer quiet;
    ok = msg.ParseFromString(bytes);
  }
  if (!ok) {
    std::string text = "failed to parse a " + msg.GetTypeName() + " message";
    throw OccurrenceDecodeError("protobuf decode failed: " + text, std::make_exception_ptr(Error(text)));
  }
}

PackedRange single_line(const scip::SingleLineRange& r) {
  return {r.line(), r.start_character(), r.end_character()};
}

// The form follows the message type, not the values: a multi-line range that starts and ends on
// one line still gives four integers.
PackedRange multi_line(const scip::MultiLineRange& r) {
  return {r.start_line(), r.start_character(), r.end_line(), r.end_character()};
}

// Empty means that no typed range is set. A set one has three or four entries even when all are
// zero, so occurrence_range can use emptiness as its signal to fall back.
PackedRange typed_range_to_wire(const scip::Occurrence& occ) {
  switch (occ.typed_range_case()) {
    case scip::Occurrence::kSingleLineRange: return single_line(occ.single_line_range());
    case scip::Occurrence::kMultiLineRange: return multi_line(occ.multi_line_range());
    default: return {};
  }
}

// Does its own fallback to the legacy field, which is empty when the occurrence has no enclosing
// range.
PackedRange enclosing_range(const scip::Occurrence& occ) {
  switch (occ.typed_enclosing_range_case()) {
    case scip::Occurrence::kSingleLineEnclosingRange: return single_line(occ.single_line_enclosing_range());
    case scip::Occurrence::kMultiLineEnclosingRange: return multi_line(occ.multi_line_enclosing_range());
    default: return PackedRange(occ.enclosing_range().begin(), occ.enclosing_range().end());
  }
}

// Folds v into seed in a way that depends on order, so callers must mix the fields in a fixed
// sequence.
inline void hash_mix(std::size_t& seed, std::size_t v) noexcept {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hash_range(const PackedRange& r) noexcept {
  // Starting from the length sets apart ranges that differ only by trailing zeros, such as () and
  // (0).
  std::size_t h = r.size();
  for (auto v : r) hash_mix(h, std::hash<std::int32_t>{}(v));
  return h;
}

}  // namespace

PackedRange occurrence_range(const scip::Occurrence& occ) {
  PackedRange typed = typed_range_to_wire(occ);
  if (!typed.empty()) return typed;
  return PackedRange(occ.range().begin(), occ.range().end());
}

// The records own copies of the strings and ranges, so they outlive the parsed document, which is
// dropped on return.
std::vector<ScipOccurrence> decode_occurrences(std::string_view blob) {
  std::string bytes = decompress(blob);
  scip::Document doc;
  parse_message(bytes, doc);
  std::vector<ScipOccurrence> out;
  out.reserve(doc.occurrences_size());
  for (const scip::Occurrence& occ : doc.occurrences())
    out.push_back(ScipOccurrence{occurrence_range(occ), occ.symbol(), occ.symbol_roles(), enclosing_range(occ)});
  return out;
}

std::vector<ScipRelationship> decode_relationships(std::string_view blob) {
  std::string bytes = decompress(blob);
  scip::SymbolInformation info;
  parse_message(bytes, info);
  std::vector<ScipRelationship> out;
  out.reserve(info.relationships_size());
  for (const scip::Relationship& r : info.relationships())
    out.push_back(ScipRelationship{r.symbol(), r.is_reference(), r.is_implementation(), r.is_type_definition(),
                                   r.is_definition()});
  return out;
}

RangePositions scip_range_to_positions(std::span<const std::int32_t> range_values) {
  RangePositions p;
  if (range_values.size() == 4) {
    p = {range_values[0], range_values[1], range_values[2], range_values[3]};
  } else if (range_values.size() == 3) {
    p = {range_values[0], range_values[1], range_values[0], range_values[2]};
  } else {
    throw OccurrenceDecodeError("unexpected range length " + std::to_string(range_values.size()) + ": " +
                                detail::range_text(range_values));
  }
  // Checked after unpacking, so one test serves both forms; the error shows the range as given,
  // for example (4, -1, 9).
  if (p.start_line < 0 || p.start_character < 0 || p.end_line < 0 || p.end_character < 0)
    throw OccurrenceDecodeError("negative position in range: " + detail::range_text(range_values));
  return p;
}

std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol) {
  std::optional<ScipSymbol> parsed = parse_scip_symbol(symbol);
  // Only the name is compared with the placeholder; a "." as manager or version does not hide the
  // package.
  if (!parsed || parsed->name == UNSPECIFIED_PACKAGE_TOKEN) return std::nullopt;
  return SymbolPackage{std::move(parsed->manager), std::move(parsed->name), std::move(parsed->version)};
}

std::optional<std::string> kind_name(std::optional<std::int64_t> kind) {
  // Checked before narrowing: 4294967301 would otherwise become 5 and could pass for a real kind.
  if (!kind || *kind < INT32_MIN || *kind > INT32_MAX) return std::nullopt;
  int k = static_cast<int>(*kind);
  if (!scip::SymbolInformation_Kind_IsValid(k)) return std::nullopt;
  return scip::SymbolInformation_Kind_Name(static_cast<scip::SymbolInformation_Kind>(k));
}

namespace detail {

std::string range_text(std::span<const std::int32_t> range_values) {
  std::string out = "(";
  for (std::size_t i = 0; i < range_values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(range_values[i]);
  }
  // A single value keeps its comma, (7,), to mark it as a sequence and not a number in
  // parentheses.
  if (range_values.size() == 1) out += ",";
  out += ")";
  return out;
}

}  // namespace detail
}  // namespace vorlan::occdecode

// Covers the same four fields as operator==, so equal occurrences hash alike; a field left out of
// equality must stay out of here too. hash_range and hash_mix are local to this file, so this
// definition has to stay in it, below them.
std::size_t std::hash<vorlan::occdecode::ScipOccurrence>::operator()(
    const vorlan::occdecode::ScipOccurrence& o) const noexcept {
  using namespace vorlan::occdecode;
  std::size_t h = hash_range(o.range);
  hash_mix(h, std::hash<std::string>{}(o.symbol));
  hash_mix(h, std::hash<std::int32_t>{}(o.symbol_roles));
  hash_mix(h, hash_range(o.enclosing_range));
  return h;
}

std::size_t std::hash<vorlan::occdecode::ScipRelationship>::operator()(
    const vorlan::occdecode::ScipRelationship& r) const noexcept {
  std::size_t h = std::hash<std::string>{}(r.symbol);
  // One bit for each flag, so every combination gives a different number: reference and definition
  // together give 1 + 8 = 9.
  unsigned flags = (r.is_reference ? 1u : 0u) | (r.is_implementation ? 2u : 0u) | (r.is_type_definition ? 4u : 0u) |
                   (r.is_definition ? 8u : 0u);
  vorlan::occdecode::hash_mix(h, flags);
  return h;
}

// Each field is hashed on its own. Hashing the joined text instead would make manager "ab" with
// name "c" collide with "a" and "bc".
std::size_t std::hash<vorlan::occdecode::SymbolPackage>::operator()(
    const vorlan::occdecode::SymbolPackage& p) const noexcept {
  std::size_t h = std::hash<std::string>{}(p.manager);
  vorlan::occdecode::hash_mix(h, std::hash<std::string>{}(p.name));
  vorlan::occdecode::hash_mix(h, std::hash<std::string>{}(p.version));
  return h;
}
