// The two halves of the semantic stage and the standalone stage.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/semantic/stage.hpp"

namespace fs = std::filesystem;

namespace vorlan::semantic {

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run cannot make a duration
// negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every call draws a fresh chunk_id, so a re-chunked file gets new ids even where its text and
// vector are unchanged; only carried rows keep theirs. A chunk without a symbol is stored with an
// empty symbol_name.
Row new_row(const chunker::Chunk& c, const Vector& vector, const TableIdentity& id) {
  return Row{.chunk_id = uuid4_hex(),
             .content_hash = c.content_hash,
             .file_hash = c.file_hash,
             .file_path = c.file_path,
             .start_line = c.start_line,
             .end_line = c.end_line,
             .symbol_name = c.symbol_name.value_or(""),
             .language = c.language,
             .content = c.content,
             .vector = vector,
             .model_name = id.model_name,
             .model_revision = id.model_revision,
             .query_prefix = id.query_prefix,
             .doc_prefix = id.doc_prefix,
             .content_format = id.content_format};
}

// Texts handed to the encoder per call: Ctrl+C is honoured between calls.
constexpr std::size_t ENCODE_SLICE = 256;

}  // namespace

// Each walked file ends in exactly one place: `skipped` with a reason, `carried` through its
// previous rows, or `inputs`. `admitted` counts the last two.
SemanticWork prepare_semantic(const fs::path& repo_path, std::string_view slug, const PrepareOptions& options) {
  embeddings::EmbeddingModel* model = options.model ? options.model : &embeddings::default_model();
  SemanticWork work;
  work.slug = std::string(slug);
  work.model = model;
  work.store = std::make_shared<SemanticStore>(config::lancedb_dir(options.root));
  const auto [query_prefix, doc_prefix] = model->prefixes();
  const auto [model_name, model_revision] = model->identity();
  work.identity = {model_name, model_revision, query_prefix, doc_prefix, chunker::CONTENT_FORMAT};

  RowsByPath previous;
  try {
    // Vectors are comparable only under one identity. When any part of it differs, `previous`
    // stays empty, so nothing is carried, no vector is reused and every admitted file becomes an
    // input.
    if (work.store->table_identity(slug) == work.identity) previous = work.store->rows_by_path(slug);
  } catch (const CorruptTableError& e) {
    // Nothing of it can be reused; the finish replaces it whole.
    work.unreadable_table = e.what();
  }
  // Points into `previous`, whose entries must therefore stay in place until the walk is over; the
  // loop below empties row lists but removes no entry.
  std::unordered_map<std::string, std::vector<Row>*> previous_by_path;
  for (auto& [path, rows] : previous) {
    previous_by_path.emplace(path, &rows);
    // Copies the vectors before any row is moved out. This covers every previous path, including
    // files since changed, renamed or deleted, so a chunk whose text moved to another file still
    // finds its vector.
    for (const Row& r : rows) work.vector_by_hash[r.content_hash] = r.vector;
  }

  std::unordered_map<std::string, const synsnap::CapturedFile*> captured;
  if (options.manifest)
    for (const synsnap::CapturedFile& f : options.manifest->files) captured[f.file_path] = &f;

  const std::vector<std::string>& prefixes = options.include_prefixes;
  for (const chunker::SourceFile& file : chunker::iter_source_files(repo_path, prefixes)) {
    check_interrupt();
    const std::string& rel = file.rel_path;
    const bool forced = chunker::force_included(rel, prefixes);
    // The size test comes before the read, so an oversized file is never loaded. It measures the
    // work-tree file even when a captured copy exists, and a forced path bypasses it.
    if (!forced) {
      if (auto reason = chunker::oversized_file_reason(fs::file_size(file.walked_path))) {
        work.skipped.push_back({rel, *reason});
        continue;
      }
    }
    std::string bytes;
    std::string file_hash;
    fs::path source_path;
    auto it = captured.find(rel);
    // A captured entry without a source path is treated like an uncaptured file and read from the
    // work tree.
    if (it != captured.end() && it->second->source_path) {
      source_path = *it->second->source_path;
      bytes = vorlan::read_file(source_path);
      const std::optional<std::string>& recorded = it->second->file_hash;
      file_hash = recorded && !recorded->empty() ? *recorded : chunker::hash_file(bytes);
    } else {
      source_path = file.walked_path;
      bytes = vorlan::read_file(source_path);
      file_hash = chunker::hash_file(bytes);
    }
    // The hash above must be taken first: it covers the raw bytes, and valid UTF-8 is moved out of
    // `bytes` here.
    const std::string text = is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_replace(bytes);
    // Runs before the carry test, so an unchanged file that is now refused loses its old rows.
    if (auto reason = chunker::skip_reason(rel, text, prefixes)) {
      work.skipped.push_back({rel, *reason});
      continue;
    }
    ++work.admitted;
    // The first row's file hash stands for all rows of the path. A file that had no rows last time
    // has nothing to compare and becomes an input again.
    if (auto prev = previous_by_path.find(rel); prev != previous_by_path.end() && !prev->second->empty() &&
                                                prev->second->front().file_hash == file_hash) {
      for (Row& r : *prev->second) work.carried.push_back(std::move(r));
      // The rows are moved-from now; the empty list makes the test above fail should the path come
      // up again.
      prev->second->clear();
      continue;
    }
    work.inputs.push_back({rel, source_path, file_hash, std::string(chunker::language_for(file.walked_path).value_or(""))});
  }
  return work;
}

std::set<std::string, std::less<>> semantic_parse_paths(const SemanticWork& work) {
  std::set<std::string, std::less<>> out;
  const auto& by_syntax = chunker::def_node_types();
  for (const SemanticInput& in : work.inputs)
    if (by_syntax.contains(in.language)) out.insert(in.file_path);
  return out;
}

std::optional<TokenStats> token_stats(std::vector<std::int64_t> estimates) {
  // Without this guard, n - 1 below would wrap around and back() would have no element.
  if (estimates.empty()) return std::nullopt;
  std::sort(estimates.begin(), estimates.end());
  const std::size_t n = estimates.size();
  // Indices into the sorted list, rounded down: for n = 20, p50 is element 10 and p90 element 18;
  // for n = 5, they are elements 2 and 4, the latter also being the maximum.
  const std::size_t p90 = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.9));
  return TokenStats{estimates[n / 2], estimates[p90], estimates.back()};
}

SemanticIndexReport finish_semantic(SemanticWork& work, const PreparedChunks& prepared_chunks,
                                    syntax::ParserPool& pool) {
  SemanticIndexReport report;
  auto started = Clock::now();

  // 1. Chunks of the inputs, in input order.
  std::vector<chunker::Chunk> chunks;
  for (const SemanticInput& in : work.inputs) {
    check_interrupt();
    auto prepared = prepared_chunks.find(in.file_path);
    // An empty prepared list passes too, since all_of holds for no elements; the file then adds no
    // chunks and is not read again.
    const bool usable = prepared != prepared_chunks.end() &&
                        std::all_of(prepared->second.begin(), prepared->second.end(),
                                    [&](const chunker::Chunk& c) { return c.file_hash == in.file_hash; });
    if (usable) {
      chunks.insert(chunks.end(), prepared->second.begin(), prepared->second.end());
      continue;
    }
    const std::string bytes = vorlan::read_file(in.source_path);
    const std::string text = is_valid_utf8(bytes) ? bytes : decode_utf8_replace(bytes);
    std::vector<chunker::Chunk> cut =
        chunker::chunk_file(in.file_path, text, in.file_hash, in.language, {.pool = &pool});
    for (chunker::Chunk& c : cut) chunks.push_back(std::move(c));
  }
  report.times.chunking = seconds_since(started);

  // 2. Content to encode: each new content hash once, in first-seen order.
  std::vector<std::string> pending_hashes;
  std::vector<std::string> pending_texts;
  {
    // `vector_by_hash` gains the new vectors only in step 3, so repeats within this run need their
    // own set. With hashes A, B, A and B already known, only A is pending, once.
    std::unordered_set<std::string> seen;
    for (const chunker::Chunk& c : chunks) {
      if (!seen.insert(c.content_hash).second) continue;
      if (work.vector_by_hash.contains(c.content_hash)) continue;
      pending_hashes.push_back(c.content_hash);
      pending_texts.push_back(c.content);
    }
  }

  // 3. Encoding; the first call loads the model, even for nothing pending.
  started = Clock::now();
  embeddings::EmbeddingModel& model = *work.model;
  std::size_t done = 0;
  // 600 pending texts go out as 256, 256 and 88. With none pending, the body still runs once with
  // an empty slice.
  do {
    const std::size_t end = std::min(pending_texts.size(), done + ENCODE_SLICE);
    std::vector<std::string> slice(pending_texts.begin() + static_cast<std::ptrdiff_t>(done),
                                   pending_texts.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<Vector> vectors = model.embed_texts(slice);
    // Vectors are matched to hashes by position alone, so a different count would attach them to
    // the wrong content.
    if (vectors.size() != slice.size())
      throw Error("the model returned " + std::to_string(vectors.size()) + " vectors for " +
                  std::to_string(slice.size()) + " texts");
    for (std::size_t i = 0; i < vectors.size(); ++i)
      work.vector_by_hash[pending_hashes[done + i]] = std::move(vectors[i]);
    done = end;
    check_interrupt();
  } while (done < pending_texts.size());
  report.embedded = static_cast<std::int64_t>(pending_texts.size());

  // 4. Over-length count; its failure only loses the figure.
  try {
    report.truncated = static_cast<std::int64_t>(model.count_oversized(pending_texts));
  } catch (const std::exception&) {
    report.truncated = std::nullopt;
  }
  // Includes the time of the over-length count.
  report.times.embedding = seconds_since(started);

  // 5. Token statistics over this run's chunks, duplicates included.
  std::vector<std::int64_t> estimates;
  estimates.reserve(chunks.size());
  for (const chunker::Chunk& c : chunks) estimates.push_back(chunker::tokens(c.content));
  report.token_stats = token_stats(std::move(estimates));

  // 6. Rows: carried rows first, then one per chunk.
  started = Clock::now();
  // Takes the carried rows out of `work`, so a second finish of the same work would write a table
  // without them.
  std::vector<Row> rows = std::move(work.carried);
  work.carried.clear();
  rows.reserve(rows.size() + chunks.size());
  // at() always finds a vector here: each chunk's hash was either known beforehand or encoded in
  // step 3.
  for (const chunker::Chunk& c : chunks) rows.push_back(new_row(c, work.vector_by_hash.at(c.content_hash), work.identity));

  // 7. One whole-table write.
  work.store->overwrite(work.slug, rows);
  report.times.writing = seconds_since(started);

  report.rows = static_cast<std::int64_t>(rows.size());
  // Counts carried files and inputs alike, even those that yielded no chunks.
  report.files = work.admitted;
  report.skipped = work.skipped;
  report.prefix_warning = model.prefix_warning();
  return report;
}

SemanticIndexReport index_semantic(const fs::path& repo_path, std::string_view slug, const PrepareOptions& options) {
  PrepareOptions o = options;
  o.manifest = nullptr;
  SemanticWork work = prepare_semantic(repo_path, slug, o);
  syntax::ParserPool pool;
  // With no prepared chunks, every input is read again and cut with this pool.
  return finish_semantic(work, {}, pool);
}

}  // namespace vorlan::semantic
