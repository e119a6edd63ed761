/*
 * Checks the decoding of zstd-compressed SCIP messages into plain records, and the helpers for
 * ranges, symbols and kinds. Most tests build a protobuf message, serialize it, compress it with
 * the helper below and compare the decoded records. Others feed damaged, truncated or oversized
 * input and expect OccurrenceDecodeError, whose text names the stage that failed: decompression
 * first, then parsing. The fuzz test at the end of that group accepts success or that one error
 * type and nothing else.
 */
#include "vorlan/occdecode/occdecode.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <set>
#include <unordered_set>

#include "scip.pb.h"

namespace vorlan::occdecode {
namespace {

// Compresses `raw` into one frame, with or without its size in the header, because the decoder has
// to handle both. Checks use EXPECT since ASSERT cannot be used in a function that returns a
// value.
std::string zstd(const std::string& raw, bool declare_size = true) {
  if (declare_size) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    // The one-shot call knows the full length and writes it into the header.
    std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
  }
  // Streaming without a pledged size leaves the content size out of the header.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // This first call must not be ZSTD_e_end: zstd would then see the whole input at once and record
  // its size.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue)));
  ZSTD_inBuffer rest{nullptr, 0, 0};
  std::size_t rc;
  do {
    // Passes on whatever input is left, then an empty buffer. A result of 0 means that the frame
    // is complete and flushed, so the loop needs an output buffer with enough room.
    rc = ZSTD_compressStream2(cctx, &ob, in.pos == in.size ? &rest : &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(rc));
  } while (rc != 0);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

unsigned long long declared_size(const std::string& frame) {
  return ZSTD_getFrameContentSize(frame.data(), frame.size());
}

// Five occurrences, each a different mix of old and typed ranges. Tests refer to them by index, so
// their order matters.
scip::Document sample_document() {
  scip::Document doc;
  auto* a = doc.add_occurrences();
  a->set_symbol("scip-typescript npm pkg 1.0 src/`a.ts`/Foo#");
  a->set_symbol_roles(scip::Definition | scip::WriteAccess);
  // These four integers must lose to the typed range set below, which decodes to {4, 2, 9}. The
  // enclosing range has just the old form and is therefore used as stored.
  for (int v : {1, 2, 3, 4}) a->add_range(v);
  a->mutable_single_line_range()->set_line(4);
  a->mutable_single_line_range()->set_start_character(2);
  a->mutable_single_line_range()->set_end_character(9);
  for (int v : {0, 0, 10, 1}) a->add_enclosing_range(v);
  auto* b = doc.add_occurrences();
  b->set_symbol("local 3");
  b->set_symbol_roles(scip::ReadAccess);
  for (int v : {5, 6, 5, 8}) b->add_range(v);  // legacy 4-integer form stays as stored
  auto* c = doc.add_occurrences();  // no range at all
  c->set_symbol("scip-typescript npm pkg 1.0 src/`a.ts`/bar().");
  auto* d = doc.add_occurrences();
  d->set_symbol("x");
  auto* m = d->mutable_multi_line_range();  // equal lines still give 4 integers
  m->set_start_line(7);
  m->set_start_character(1);
  m->set_end_line(7);
  m->set_end_character(3);
  auto* e = d->mutable_single_line_enclosing_range();
  e->set_line(6);
  e->set_start_character(0);
  e->set_end_character(40);
  for (int v : {9, 9}) d->add_enclosing_range(v);  // typed enclosing range wins
  auto* f = doc.add_occurrences();
  for (int v : {1, 2}) f->add_range(v);  // a bad legacy range is passed on unchecked
  return doc;
}

TEST(DecodeOccurrences, ReadsEveryOccurrenceWithNewestRangeEncodingFirst) {
  std::string raw = sample_document().SerializeAsString();
  for (bool declare : {true, false}) {
    std::vector<ScipOccurrence> occs = decode_occurrences(zstd(raw, declare));
    ASSERT_EQ(occs.size(), 5u);
    EXPECT_EQ(occs[0], (ScipOccurrence{{4, 2, 9}, "scip-typescript npm pkg 1.0 src/`a.ts`/Foo#",
                                       scip::Definition | scip::WriteAccess, {0, 0, 10, 1}}));
    EXPECT_EQ(occs[1], (ScipOccurrence{{5, 6, 5, 8}, "local 3", scip::ReadAccess, {}}));
    EXPECT_EQ(occs[2].range, PackedRange{});
    EXPECT_EQ(occs[2].enclosing_range, PackedRange{});
    // A multi-line range gives four integers even on a single line, while the single-line form
    // gives three: line, start, end.
    EXPECT_EQ(occs[3].range, (PackedRange{7, 1, 7, 3}));
    EXPECT_EQ(occs[3].enclosing_range, (PackedRange{6, 0, 40}));
    EXPECT_EQ(occs[4].range, (PackedRange{1, 2}));
    EXPECT_TRUE(occs[0].is_definition());
    EXPECT_FALSE(occs[1].is_definition());
  }
  // The two frame kinds really differ in their headers.
  EXPECT_EQ(declared_size(zstd(raw, true)), raw.size());
  EXPECT_EQ(declared_size(zstd(raw, false)), ZSTD_CONTENTSIZE_UNKNOWN);
}

TEST(DecodeOccurrences, RecordsAreValuesUsableAsKeys) {
  std::vector<ScipOccurrence> occs = decode_occurrences(zstd(sample_document().SerializeAsString()));
  // Five distinct records must stay five in both containers, and adding a copy of the first must
  // not make a sixth. This needs ordering, equality and hash to agree.
  std::set<ScipOccurrence> ordered(occs.begin(), occs.end());
  std::unordered_set<ScipOccurrence> hashed(occs.begin(), occs.end());
  occs.push_back(occs[0]);
  hashed.insert(occs.back());
  EXPECT_EQ(ordered.size(), 5u);
  EXPECT_EQ(hashed.size(), 5u);
}

TEST(DecodeOccurrences, IsDefinitionTestsOnlyTheDefinitionBit) {
  ScipOccurrence o;
  // Roles are bit flags, so other bits may be set along with the definition bit.
  o.symbol_roles = SymbolRoles::DEFINITION | SymbolRoles::IMPORT | SymbolRoles::TEST;
  EXPECT_TRUE(o.is_definition());
  o.symbol_roles = SymbolRoles::IMPORT;
  EXPECT_FALSE(o.is_definition());
  EXPECT_EQ(SymbolRoles::UNSPECIFIED, 0);
  EXPECT_EQ(SymbolRoles::FORWARD_DEFINITION, 64);
  EXPECT_EQ(SymbolRoles::READ_ACCESS, 8);
}

TEST(DecodeOccurrences, EmptyContentAndTrailingBytes) {
  // Zero bytes are a valid protobuf message with no fields, so an empty payload gives an empty
  // list. An empty blob is different: it holds no frame and is an error.
  EXPECT_TRUE(decode_occurrences(zstd("")).empty());
  EXPECT_TRUE(decode_occurrences(zstd("", false)).empty());
  EXPECT_TRUE(decode_relationships(zstd("")).empty());
  // Only the first frame is read; what follows it is ignored, even garbage.
  scip::Document one;
  one.add_occurrences()->set_symbol("first");
  scip::Document two;
  two.add_occurrences()->set_symbol("second");
  std::string blob = zstd(one.SerializeAsString()) + zstd(two.SerializeAsString()) + "junk";
  std::vector<ScipOccurrence> occs = decode_occurrences(blob);
  ASSERT_EQ(occs.size(), 1u);
  EXPECT_EQ(occs[0].symbol, "first");
}

// Runs the occurrence decoder (which == 0) or the relationship decoder over `blob`.
void decode_with(int which, const std::string& blob) {
  // The results are dropped on purpose; callers care only about whether something is thrown.
  if (which == 0)
    decode_occurrences(blob);
  else
    decode_relationships(blob);
}

// Requires both decoders to fail with a message that starts with `prefix`, goes on with further
// text and carries a cause. Any other exception type escapes and fails the test.
void expect_decode_error(const std::string& blob, const std::string& prefix) {
  for (int which = 0; which < 2; ++which) {
    try {
      decode_with(which, blob);
      ADD_FAILURE() << "no error for " << prefix;
    } catch (const OccurrenceDecodeError& e) {
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "library text missing";
      EXPECT_TRUE(e.cause()) << "cause missing: " << e.what();
    }
  }
}

TEST(DecodeOccurrences, DamageFailsClosedWithItsStage) {
  std::string raw = sample_document().SerializeAsString();
  std::string good = zstd(raw);
  const std::string Z = "zstd decompression failed: ";
  expect_decode_error("", Z);
  expect_decode_error(raw, Z);  // uncompressed message: fails in decompression
  expect_decode_error(good.substr(0, good.size() / 2), Z);
  expect_decode_error(zstd(raw, false).substr(0, 12), Z);
  // Frames made by the one-shot call carry no checksum by default, so the damage may go unnoticed
  // by zstd. That is why both outcomes are accepted here.
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[corrupt.size() / 2 + 1] ^= 0x33;
  try {
    decode_occurrences(corrupt);
  } catch (const OccurrenceDecodeError&) {
  }  // may decode to garbage that parses or fails either stage; never crashes
  // Valid frames whose content is not a message fail in parsing.
  expect_decode_error(zstd("\xff\xff\xff\xff"), "protobuf decode failed: ");
  expect_decode_error(zstd(std::string("\x12\x05\x0a\x03", 4)), "protobuf decode failed: ");
}

TEST(DecodeOccurrences, InvalidUtf8InAStringFieldIsAParseFailure) {
  // Built by hand: Document.occurrences[0].symbol = "\xff".
  std::string raw("\x12\x03\x12\x01\xff", 5);
  // The frame and the message structure are intact; the string content alone causes the refusal.
  // Protobuf requires string fields to be valid UTF-8.
  EXPECT_THROW(decode_occurrences(zstd(raw)), OccurrenceDecodeError);
}

// A frame header that declares a huge content size, followed by a tiny raw block.
std::string frame_declaring(unsigned long long size) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += static_cast<char>(0xE0 | 0x20);  // 8-byte content size, single segment
  // Writes the size with its lowest byte first: 1000 is 0x3E8, so the bytes are E8, 03 and six
  // zeros.
  for (int i = 0; i < 8; ++i) f += static_cast<char>((size >> (8 * i)) & 0xff);
  // The explicit length is needed because the literal contains zero bytes, at which a plain append
  // would stop.
  f += std::string("\x09\x00\x00", 3);  // last raw block of 1 byte
  f += 'x';
  return f;
}

TEST(DecodeOccurrences, DeclaredSizeAboveTheCapIsRefusedBeforeAllocating) {
  try {
    // The frame carries a single byte of content, so the size named in the message can only come
    // from the header.
    decode_occurrences(frame_declaring(100'000'001ULL));
    FAIL();
  } catch (const OccurrenceDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("zstd decompression failed: declared content size 100000001"),
              std::string::npos)
        << e.what();
  }
  // Declaring far more than the frame holds is a zstd failure too (size mismatch).
  expect_decode_error(frame_declaring(1000), "zstd decompression failed: ");
}

TEST(DecodeOccurrences, UndeclaredOutputAboveTheCapFails) {
  // 100,000,001 zero bytes compress to a few kilobytes.
  std::string big(100'000'001, '\0');
  std::string frame = zstd(big, false);
  big.clear();
  // clear() keeps the memory; this asks for the 100 MB to be given back before the decoders need
  // their own.
  big.shrink_to_fit();
  expect_decode_error(frame, "zstd decompression failed: ");
}

TEST(DecodeRelationships, ReadsEveryRelationshipInOrder) {
  scip::SymbolInformation info;
  info.set_symbol("ignored");
  info.set_kind(scip::SymbolInformation::Class);
  auto* r1 = info.add_relationships();
  r1->set_symbol("a#");
  r1->set_is_implementation(true);
  auto* r2 = info.add_relationships();
  r2->set_symbol("b#");
  r2->set_is_reference(true);
  r2->set_is_type_definition(true);
  r2->set_is_definition(true);
  std::vector<ScipRelationship> rels = decode_relationships(zstd(info.SerializeAsString()));
  // The flags are listed with reference first and implementation second. The symbol and kind of
  // the enclosing message do not appear in the result.
  EXPECT_EQ(rels, (std::vector<ScipRelationship>{{"a#", false, true, false, false}, {"b#", true, false, true, true}}));
}

TEST(DecodeBothBlobs, RandomTruncatedAndMutatedInputNeverCrashes) {
  // The fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  scip::Document doc = sample_document();
  scip::SymbolInformation info;
  for (int i = 0; i < 3; ++i) info.add_relationships()->set_symbol("r" + std::to_string(i));
  std::vector<std::string> seeds = {zstd(doc.SerializeAsString()), zstd(doc.SerializeAsString(), false),
                                    zstd(info.SerializeAsString()), doc.SerializeAsString()};
  // Index 0 counts inputs that decoded, index 1 those refused with OccurrenceDecodeError.
  int outcomes[2] = {0, 0};
  // Catches just the expected error, so any other exception ends the test as a failure.
  auto feed = [&](const std::string& blob) {
    for (int which = 0; which < 2; ++which) {
      try {
        decode_with(which, blob);
        ++outcomes[0];
      } catch (const OccurrenceDecodeError&) {
        ++outcomes[1];
      }
    }
  };
  for (int iter = 0; iter < 3000; ++iter) {
    const std::string& seed = seeds[iter % seeds.size()];
    std::string b;
    switch (iter % 4) {
      case 0: {  // random bytes, sometimes behind a real magic number
        b.resize(rng() % 64);
        for (char& ch : b) ch = static_cast<char>(rng());
        // With the magic number in front, the random bytes get past the first check and reach the
        // frame header parser.
        if (rng() % 2) b = std::string("\x28\xb5\x2f\xfd", 4) + b;
        break;
      }
      case 1:
        // The cut can fall anywhere from 0 bytes to the full length, so empty and undamaged inputs
        // occur as well.
        b = seed.substr(0, rng() % (seed.size() + 1));
        break;
      default: {
        b = seed;
        int flips = 1 + rng() % 4;
        // The XOR value lies between 1 and 255 and is never 0, so each step really changes its
        // byte.
        for (int k = 0; k < flips && !b.empty(); ++k) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      }
    }
    feed(b);
    // Damage inside the compressed payload as well as in the message itself.
    std::string raw = doc.SerializeAsString();
    // The damage is done before compression, so the frame is valid and the bad bytes reach the
    // protobuf parser.
    raw[rng() % raw.size()] ^= static_cast<char>(1 + rng() % 255);
    feed(zstd(raw.substr(0, rng() % (raw.size() + 1))));
  }
  EXPECT_GT(outcomes[1], 0);
}

TEST(ScipRangeToPositions, LengthsAndNegativePositions) {
  // Three integers mean one line, so the line is repeated for the end: {7, 1, 5} becomes 7:1 to
  // 7:5.
  EXPECT_EQ(scip_range_to_positions(PackedRange{7, 1, 5}), (RangePositions{7, 1, 7, 5}));
  EXPECT_EQ(scip_range_to_positions(PackedRange{1, 2, 3, 4}), (RangePositions{1, 2, 3, 4}));
  EXPECT_EQ(scip_range_to_positions(PackedRange{9, 9, 1, 0}), (RangePositions{9, 9, 1, 0}));  // no order test
  // Messages print the range as a tuple, with a trailing comma when it has one element.
  struct Case {
    PackedRange r;
    std::string message;
  } cases[] = {
      {{}, "unexpected range length 0: ()"},
      {{1}, "unexpected range length 1: (1,)"},
      {{1, 2}, "unexpected range length 2: (1, 2)"},
      {{1, 2, 3, 4, 5}, "unexpected range length 5: (1, 2, 3, 4, 5)"},
      {{7, -1, 5}, "negative position in range: (7, -1, 5)"},
      {{0, 0, 0, -3}, "negative position in range: (0, 0, 0, -3)"},
  };
  for (const Case& c : cases) {
    try {
      scip_range_to_positions(c.r);
      ADD_FAILURE() << c.message;
    } catch (const OccurrenceDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The range is checked directly and no library error is wrapped, so there is no cause.
      EXPECT_FALSE(e.cause());
    }
  }
}

TEST(OccurrenceRange, ReadsAParsedMessage) {
  scip::Occurrence occ;
  EXPECT_EQ(occurrence_range(occ), PackedRange{});
  occ.add_range(3);
  occ.add_range(4);
  occ.add_range(5);
  EXPECT_EQ(occurrence_range(occ), (PackedRange{3, 4, 5}));
  // Setting one field makes the typed range present. It then wins over the three old integers, and
  // its unset fields read as 0.
  occ.mutable_multi_line_range()->set_end_line(2);
  EXPECT_EQ(occurrence_range(occ), (PackedRange{0, 0, 2, 0}));
}

TEST(ParseSymbolPackage, PackageTriples) {
  using P = std::optional<SymbolPackage>;
  // Fields are separated by single spaces, and a doubled space stands for a real one: "my  pkg"
  // gives "my pkg". The version needs a space before it, so "a b c" has no package while "a b c "
  // has an empty version. A dot for both name and version means no package; one dot alone is kept.
  // "local " with its space marks a local symbol, so "localx" is an ordinary scheme.
  struct Case {
    std::string symbol;
    P expected;
  } cases[] = {
      {"a b c d e", SymbolPackage{"b", "c", "d"}},
      {"scip-python python my  pkg 1.0 `m`/f().", SymbolPackage{"python", "my pkg", "1.0"}},
      {"s npm `a b` 1 x.", SymbolPackage{"npm", "`a", "b`"}},  // backticks quote descriptors only
      {"scip-typescript npm . . `lib.d.ts`/Array#", std::nullopt},
      {"s . name v desc", SymbolPackage{".", "name", "v"}},
      {"s m name . desc", SymbolPackage{"m", "name", "."}},
      {"s m n `v 1 x", SymbolPackage{"m", "n", "`v"}},
      {"local 42", std::nullopt},
      {"localx m n v d", SymbolPackage{"m", "n", "v"}},
      {"", std::nullopt},
      {"a b c", std::nullopt},
      {"a b c ", SymbolPackage{"b", "c", ""}},
      {"a b c d", SymbolPackage{"b", "c", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_symbol_package(c.symbol), c.expected) << c.symbol;
}

TEST(KindName, NamesFromTheSchema) {
  EXPECT_EQ(kind_name(7), "Class");
  EXPECT_EQ(kind_name(26), "Method");
  EXPECT_EQ(kind_name(0), "UnspecifiedKind");
  EXPECT_EQ(kind_name(86), "Concept");
  EXPECT_EQ(kind_name(48), "String");
  EXPECT_EQ(kind_name(std::nullopt), std::nullopt);
  // A number inside the range of known kinds may still have no name.
  EXPECT_EQ(kind_name(83), std::nullopt);
  EXPECT_EQ(kind_name(-1), std::nullopt);
  // The low 32 bits of this value are all 0. Narrowing it before the lookup would wrongly give
  // "UnspecifiedKind".
  EXPECT_EQ(kind_name(1LL << 40), std::nullopt);
}

}  // namespace
}  // namespace vorlan::occdecode
