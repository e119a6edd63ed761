// Inside the encoder: the safetensors reader, the tokenizers, the matrix
// products and the threads of the forward pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/embeddings/encoder/linear.hpp"
#include "vorlan/embeddings/encoder/model.hpp"
#include "vorlan/embeddings/encoder/safetensors.hpp"
#include "vorlan/embeddings/encoder/tokenizer.hpp"

namespace vorlan::embeddings::encoder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shifting writes the lowest byte first whatever the host's byte order: 1000 is 0x3e8 and becomes
// e8 03 followed by six zero bytes.
std::string le64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// A safetensors file is the header's length in 8 bytes, the JSON header, then the data. Offsets in
// the header count from the start of the data, so they can be fixed before the header's own length
// is known.
std::string file_with(const nlohmann::json& header, const std::string& data) {
  const std::string h = header.dump();
  return le64(h.size()) + h + data;
}

TEST(Safetensors, ReadsF32F16AndBf16AsFloats) {
  TempDir dir("vorlan-st-");
  // The values reach the edges of half precision: 65504 is its largest finite number and
  // 6.1035156e-05 its smallest normal one, 2^-14.
  const std::vector<float> values = {1.0f, -2.5f, 0.0f, 65504.0f, 6.1035156e-05f, 3.140625f};
  std::string f32(values.size() * 4, '\0');
  std::memcpy(f32.data(), values.data(), f32.size());
  std::string f16, bf16;
  for (float v : values) {
    // Both 16-bit forms are stored low byte first.
    for (auto [out, h] : {std::pair{&f16, f32_to_f16(v)}, std::pair{&bf16, f32_to_bf16(v)}}) {
      out->push_back(static_cast<char>(h & 0xff));
      out->push_back(static_cast<char>(h >> 8));
    }
  }
  // Six values take 24 bytes as F32 and 12 in each 16-bit form, so the tensors end at 24, 36 and
  // 48, and the I32 one fills 48 to 52.
  const std::size_t a = f32.size(), b = a + f16.size(), c = b + bf16.size();
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}},
                           {"a", {{"dtype", "F32"}, {"shape", {2, 3}}, {"data_offsets", {0, a}}}},
                           {"b", {{"dtype", "F16"}, {"shape", {6}}, {"data_offsets", {a, b}}}},
                           {"c", {{"dtype", "BF16"}, {"shape", {3, 2}}, {"data_offsets", {b, c}}}},
                           {"i", {{"dtype", "I32"}, {"shape", {1}}, {"data_offsets", {c, c + 4}}}}};
  write_file(dir.path() / "m.safetensors", file_with(header, f32 + f16 + bf16 + std::string(4, '\0')));
  SafetensorsFile st(dir.path() / "m.safetensors");
  // The metadata entry is no tensor and must not be listed. The I32 tensor is listed, since its
  // type is refused when it is fetched, not when the file is opened.
  EXPECT_THAT(st.names(), ElementsAre("a", "b", "c", "i"));
  const FloatTensor ta = st.get("a"), tb = st.get("b"), tc = st.get("c");
  EXPECT_THAT(ta.shape, ElementsAre(2, 3));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(ta.data[i], values[i]);
    EXPECT_EQ(tb.data[i], values[i]);  // every value is exact in half precision
    // BF16 keeps 8 significant bits, so the error stays within 1/128 of the value even if the rest
    // is cut off: about 512 for 65504. For 0 the tolerance is 0, so it must be exact.
    EXPECT_NEAR(tc.data[i], values[i], std::abs(values[i]) / 128);
  }
  EXPECT_THAT(vorlan::testing::error_text<vorlan::Error>([&] { st.get("i"); }), HasSubstr("dtype I32"));
  EXPECT_THAT(vorlan::testing::error_text<vorlan::Error>([&] { st.get("zzz"); }), HasSubstr("no tensor zzz"));
}

TEST(Safetensors, DamagedFilesAreRefusedNamingTheFault) {
  TempDir dir("vorlan-st-");
  // One F32 tensor whose offsets and shape can be made to disagree with each other or with the
  // data.
  const auto t = [](std::uint64_t begin, std::uint64_t end, std::vector<int> shape) {
    return nlohmann::json{{"x", {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, end}}}}};
  };
  struct Case {
    std::string bytes;
    std::string expect;
  };
  // Each file gets past the earlier checks to reach its own fault. "{nope" is exactly the 5 bytes
  // announced, so the parser is what fails. Offsets 0 to 16 fit four floats but the data has 8
  // bytes; 0 to 8 lies inside the data but four floats need 16. In the last one the end precedes
  // the begin, where an unsigned subtraction would wrap to a huge size.
  for (const Case& c : std::vector<Case>{
           {"abc", "shorter than its header length"},
           {le64(1000) + "{}", "header length 1000 exceeds the file"},
           {le64(5) + "{nope", "malformed header"},
           {file_with(t(0, 16, {4}), std::string(8, '\0')), "outside the data section"},
           {file_with(t(0, 8, {4}), std::string(8, '\0')), "8 bytes for its shape"},
           {file_with(t(8, 4, {1}), std::string(8, '\0')), "outside the data section"},
       }) {
    SCOPED_TRACE(c.expect);
    write_file(dir.path() / "bad.safetensors", c.bytes);
    // No tensor is fetched: opening the file must already refuse it.
    EXPECT_THAT(vorlan::testing::error_text<vorlan::Error>([&] { SafetensorsFile f(dir.path() / "bad.safetensors"); }), HasSubstr(c.expect));
  }
}

TEST(Tokenizers, WordPieceCleansSplitsLowersAndMatchesLongestPieces) {
  TempDir dir("vorlan-wp-");
  vorlan::testing::write_tiny_model(dir.path(), {.arch = vorlan::testing::TinyModelShape::Arch::Bert});
  auto wp = load_wordpiece_tokenizer(dir.path() / "vocab.txt", {});
  std::map<std::string, std::int32_t> id;
  {
    const std::string vocab = read_file(dir.path() / "vocab.txt");
    std::int32_t n = 0;
    // A piece's id is its line number in the vocabulary, counted from 0.
    for (std::string_view line : vorlan::split(vocab, "\n")) id[std::string(line)] = n++;
  }
  // Wraps the expected pieces in [CLS] and [SEP], as encode does. The lookup with at throws for a
  // piece missing from the vocabulary, so a mistyped expectation can't pass as id 0.
  auto ids = [&](std::initializer_list<const char*> toks) {
    std::vector<std::int32_t> out{id["[CLS]"]};
    for (const char* t : toks) out.push_back(id.at(t));
    out.push_back(id["[SEP]"]);
    return out;
  };
  EXPECT_EQ(wp->encode(""), ids({}));
  EXPECT_EQ(wp->encode("Hello,\tWORLD!"), ids({"hello", ",", "world", "!"}));
  // The accent is stripped along with the case. "codes" takes the longest piece that fits, "code",
  // and the rest continues as "##s".
  EXPECT_EQ(wp->encode("Caf\xc3\xa9 codes"), ids({"cafe", "code", "##s"}));
  // Chinese characters each stand as a word of their own, so the x after them starts a new word
  // and gets no "##".
  EXPECT_EQ(wp->encode("\xe4\xb8\xad\xe6\x96\x87x"), ids({"\xe4\xb8\xad", "\xe6\x96\x87", "x"}));
  // The control byte is removed, not turned into a space, so a and b form one word. The literal is
  // split because "\x01b" would be read as one longer hex escape.
  EXPECT_EQ(wp->encode("a\x01" "b \xc3\xb1"), ids({"a", "##b", "n"}));
  EXPECT_EQ(wp->encode("\xe2\x82\xac"), ids({"[UNK]"}));  // no piece covers the word
  // BERT's WordPiece gives up on words of more than 100 characters, so 101 letters become a single
  // [UNK].
  EXPECT_EQ(wp->encode(std::string(101, 'a')), ids({"[UNK]"}));
  auto cased = load_wordpiece_tokenizer(dir.path() / "vocab.txt", {.lower_case = false});
  // Without lowercasing, the capital H finds no match in a vocabulary that has "hello".
  EXPECT_EQ(cased->encode("Hello"), ids({"[UNK]"}));
}

TEST(Tokenizers, SentencePieceUsesTheXlmRobertaIdMapping) {
  TempDir dir("vorlan-spm-");
  vorlan::testing::write_tiny_model(dir.path(), {});
  auto sp = load_sentencepiece_tokenizer(dir.path() / "sentencepiece.bpe.model");
  // XLM-RoBERTa puts <s>, <pad>, </s> and <unk> at 0 to 3, unlike SentencePiece's own numbering,
  // so an empty text is just 0 and 2.
  EXPECT_THAT(sp->encode(""), ElementsAre(0, 2));
  const auto ids = sp->encode("return the vector \xe2\x98\x83");
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 2);
  EXPECT_EQ(ids[ids.size() - 2], 3);  // the snowman is unknown: <unk> is 3
  // The ids in between depend on the tiny model's vocabulary, so they are checked for padding and
  // not for exact values.
  for (std::size_t i = 1; i + 1 < ids.size(); ++i) EXPECT_NE(ids[i], 1);  // never <pad>
}

// User plus system time. RUSAGE_SELF covers all threads of the process and RUSAGE_THREAD the
// calling one, so their difference is the time spent on other threads.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Both kernels against a plain double-precision product, over shapes that end
// inside a register tile, a panel, a block of the inner dimension and a block
// of rows, with stacked parts, every epilogue, and outputs narrower than their
// row stride (the columns beyond stay untouched).
TEST(Linear, BothKernelsMatchThePlainProductAtEveryEdge) {
  // The widths in outs belong to parts stacked side by side in one output row: {5, 40, 7} gives 52
  // columns with seams at 5 and 45.
  struct Case {
    std::size_t rows, in;
    std::vector<std::size_t> outs;
  };
  const std::vector<Case> cases = {{1, 1, {1}},        {5, 7, {31, 33}},    {12, 300, {64}},
                                   {13, 256, {5, 40, 7}}, {200, 257, {32}}, {25, 64, {17, 16}}};
  std::uint32_t seed = 11;
  // A generator with a fixed seed, so a failure repeats. The low 8 bits are dropped because they
  // cycle quickly; the remainder, 0 to 2000, maps to -1 to 1 in steps of 0.001.
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> weights, biases;
    std::vector<Linear::Part> parts;
    std::size_t out = 0;
    for (std::size_t o : c.outs) {
      weights.emplace_back(o * c.in);
      biases.emplace_back(o);
      for (float& f : weights.back()) f = next();
      for (float& f : biases.back()) f = next();
      // The part points into the inner vectors' buffers. These stay put when the outer vectors
      // grow, because growing moves the inner vectors without copying their elements.
      parts.push_back({weights.back().data(), biases.back().data(), o});
      out += o;
    }
    std::vector<float> x(c.rows * c.in);
    for (float& f : x) f = next();
    // Three spare columns at the end of each row reveal a kernel that writes past its width.
    const std::size_t ldy = out + 3;
    // The output starts with random numbers, so Store must overwrite them and Accumulate must add
    // to them.
    std::vector<float> start(c.rows * ldy);
    for (float& f : start) f = next();
    for (LinearKernel kernel : {LinearKernel::Best, LinearKernel::Blas}) {
      const Linear lin(parts, c.in, kernel);
      ASSERT_EQ(lin.out(), out);
      for (auto then : {Linear::Then::Store, Linear::Then::Gelu, Linear::Then::Accumulate}) {
        for (bool tanh_form : {false, true}) {
          // The tanh form is a choice within Gelu, so the other epilogues run once.
          if (then != Linear::Then::Gelu && tanh_form) continue;
          SCOPED_TRACE(::testing::Message() << "rows " << c.rows << " in " << c.in << " out " << out
                                            << " kernel " << int(kernel) << " then " << int(then)
                                            << " tanh " << tanh_form);
          std::vector<float> y = start;
          lin.apply(x.data(), c.rows, y.data(), ldy, then, tanh_form);
          double worst = 0;
          for (std::size_t r = 0; r < c.rows; ++r) {
            std::size_t col = 0;
            for (std::size_t p = 0; p < parts.size(); ++p) {
              for (std::size_t o = 0; o < c.outs[p]; ++o, ++col) {
                // Weights are laid out with one row of c.in values per output. The bias comes
                // first, then the products; Accumulate adds the old output, and Gelu is applied to
                // the finished sum.
                double v = biases[p][o];
                for (std::size_t k = 0; k < c.in; ++k) v += double(x[r * c.in + k]) * weights[p][o * c.in + k];
                if (then == Linear::Then::Accumulate) v += start[r * ldy + col];
                if (then == Linear::Then::Gelu) {
                  v = tanh_form ? 0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)))
                                : 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
                }
                // Dividing by 1 + |v| makes the bound absolute near zero and relative for large
                // values: at v = 99 a difference of just under 0.001 passes.
                worst = std::max(worst, std::abs(v - y[r * ldy + col]) / (1 + std::abs(v)));
              }
            }
            for (std::size_t k = out; k < ldy; ++k) ASSERT_EQ(y[r * ldy + k], start[r * ldy + k]);
          }
          EXPECT_LT(worst, 1e-5);
        }
      }
    }
  }
}

// One set of threads: a short text costs no CPU outside the calling thread
// (no worker is woken, no second pool spins), and a batch long enough to be
// cut into row blocks on several threads gives every text the vector it has
// alone.
TEST(EncoderThreads, ShortTextsStayOnTheCallingThreadAndRowBlocksMatchTextsAlone) {
  if (encoder_threads() < 2) GTEST_SKIP() << "one core: nothing to share";
  TempDir dir("vorlan-threads-");
  vorlan::testing::write_tiny_model(dir.path(), {.hidden = 256, .layers = 2, .heads = 4, .intermediate = 1024});
  ModelFolder folder(dir.path().string(), std::nullopt, hub_settings_from_env());
  auto enc = Encoder::load(folder, 512);

  const auto query = enc->tokenize("return the vector of a node");
  ASSERT_LT(query.size(), 32u);
  // An untimed first call keeps one-off setup costs out of the measurement.
  enc->encode_ids({query});
  // The process clock is read first here and last below, so its interval encloses the thread's and
  // their difference covers the other threads' work.
  const double process_before = cpu_seconds(RUSAGE_SELF), thread_before = cpu_seconds(RUSAGE_THREAD);
  for (int i = 0; i < 200; ++i) enc->encode_ids({query});
  const double on_thread = cpu_seconds(RUSAGE_THREAD) - thread_before;
  const double elsewhere = cpu_seconds(RUSAGE_SELF) - process_before - on_thread;
  // Allows 5 percent plus 2 ms: with 1 s on the calling thread, up to 52 ms elsewhere. The fixed
  // part keeps a very short run from failing on clock granularity.
  EXPECT_LT(elsewhere, 0.05 * on_thread + 0.002) << "calling thread " << on_thread << " s";

  std::uint32_t seed = 7;
  std::vector<std::vector<std::int32_t>> batch;
  // Lengths count the opening 0 and closing 2, so 2 is a text with no tokens between them and 17
  // has 15. They are deliberately out of order: each result must come back at its text's index.
  for (std::size_t len : {300, 17, 2, 250, 511, 64, 130}) {
    std::vector<std::int32_t> seq{0};
    while (seq.size() + 1 < len) {
      seed = seed * 1664525u + 1013904223u;
      // Ids start at 4 to stay clear of the special tokens 0 to 3 and end at vocab - 1.
      seq.push_back(static_cast<std::int32_t>(4 + (seed >> 8) % (enc->shape().vocab - 4)));
    }
    seq.push_back(2);
    batch.push_back(std::move(seq));
  }
  const auto together = enc->encode_ids(batch);
  ASSERT_EQ(together.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    const auto alone = enc->encode_ids({batch[i]})[0];
    double worst = 0;
    for (std::size_t c = 0; c < alone.size(); ++c) worst = std::max(worst, double(std::abs(alone[c] - together[i][c])));
    // Close rather than equal, since a different cut into blocks may round differently.
    EXPECT_LT(worst, 1e-5);
  }
}

}  // namespace
}  // namespace vorlan::embeddings::encoder
