// The query layer over small converted SCIP databases written here: two
// TypeScript files, a class with a method, a function calling it, and what
// the layer answers or refuses about them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scip.pb.h"
#include "support/support.hpp"
#include "synsnap/fixtures.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/query/query.hpp"

namespace vorlan::query {
namespace {

// The trailing space separates the package part from the descriptors appended below. Backticks
// quote the file name because it contains a dot; `#` ends a type, `().` a method or function.
const std::string PKG = "scip-typescript npm app 1.0.0 ";
const std::string SHAPE = PKG + "src/`shapes.ts`/Shape#";
const std::string SQUARE = PKG + "src/`shapes.ts`/Square#";
const std::string AREA = PKG + "src/`shapes.ts`/Square#area().";
const std::string TOTAL = PKG + "src/`shapes.ts`/totalArea().";
const std::string REPORT = PKG + "src/`main.ts`/report().";
// SCIP role bits, which may be combined in one value, so they are tested with a mask. Role 0 is a
// plain use.
const int DEF = 1, IMPORT = 2;

// One occurrence to plant in a document. An aggregate, so the tables below can leave out the
// enclosing range where the symbol has none.
struct Occ {
  std::string symbol;
  int roles = 0;
  std::vector<int> range;            // line, start, end (one line) or four numbers
  std::vector<int> enclosing = {};   // empty: none
};

// A converted SCIP database with the converter's tables; documents, symbols
// and mentions added as the converter writes them.
class Snapshot {
 public:
  // `conn` is declared last but is still open here, because members are initialised before the
  // constructor body runs.
  Snapshot() { synsnap::fixtures::create_converter_tables(conn); }

  std::int64_t document(const std::string& path, const std::vector<Occ>& occs) {
    auto d = conn.prepare("INSERT INTO documents (language, relative_path) VALUES ('typescript', ?)");
    d.bind(1, path).run();
    // Read before the next insert, which would move the last rowid on to the chunk.
    std::int64_t doc = conn.last_insert_rowid();
    scip::Document proto;
    for (const Occ& o : occs) {
      scip::Occurrence* m = proto.add_occurrences();
      m->set_symbol(o.symbol);
      m->set_symbol_roles(o.roles);
      for (int v : o.range) m->add_range(v);
      for (int v : o.enclosing) m->add_enclosing_range(v);
    }
    auto c = conn.prepare(
        "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) VALUES (?, 0, 0, 100, ?)");
    c.bind(1, doc).bind_blob(2, synsnap::fixtures::zstd_compress(proto.SerializeAsString())).run();
    // Taken before the loop for the same reason: the mention inserts change the last rowid.
    std::int64_t chunk = conn.last_insert_rowid();
    for (const Occ& o : occs) {
      // Local symbols get no global row and no mention, so they can be found only by decoding the
      // blob of their own file.
      if (o.symbol.starts_with("local ")) continue;
      auto m = conn.prepare("INSERT OR IGNORE INTO mentions (chunk_id, symbol_id, role) VALUES (?, ?, ?)");
      // Only the definition bit is kept: DEF stores 1, while IMPORT (2 & 1) stores 0 like a plain
      // use. Imports can therefore be told apart only from the roles in the blob.
      m.bind(1, chunk).bind(2, symbol(o.symbol)).bind(3, o.roles & DEF).run();
    }
    return doc;
  }
  // Called repeatedly for the same name, by documents and bodies alike, so callers rely on getting
  // that symbol's id each time.
  std::int64_t symbol(const std::string& s) { return synsnap::fixtures::add_global_symbol(conn, s); }
  // Records the lines a definition spans, which the call queries need. Columns are fixed at 0 and
  // 1, so the area() row covers 6:0 to 8:1, not the 6:2 to 8:3 of its occurrence.
  void body(std::int64_t doc, const std::string& s, int start_line, int end_line) {
    auto st = conn.prepare(
        "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, end_char) "
        "VALUES (?, ?, ?, 0, ?, 1)");
    st.bind(1, doc).bind(2, symbol(s)).bind(3, start_line).bind(4, end_line).run();
  }
  // `sub` implements `super`.
  void implements(const std::string& sub, const std::string& super) {
    // The relationship is stored on the implementing side only; nothing is written to the row of
    // `super`.
    scip::SymbolInformation info;
    info.set_symbol(sub);
    scip::Relationship* r = info.add_relationships();
    r->set_symbol(super);
    r->set_is_implementation(true);
    // Makes sure the row exists, since an UPDATE that matches no row changes nothing and reports
    // no error.
    symbol(sub);
    auto st = conn.prepare("UPDATE global_symbols SET relationships = ? WHERE symbol = ?");
    // Overwrites the whole column, so a second call for the same `sub` replaces its first
    // supertype.
    st.bind_blob(1, synsnap::fixtures::zstd_compress(info.SerializeAsString())).bind(2, sub).run();
  }

  // An in-memory database lives exactly as long as this connection, so each Snapshot starts empty.
  sqlite::Connection conn{":memory:"};
};

// shapes.ts                                   main.ts
//  0 export interface Shape {                  0 import { Square, totalArea } from './shapes';
//  4 export class Square implements Shape {    2 function report(): string {
//  6   area(): number { ... }                  3   return `${totalArea([new Square(2)])}`;
// 11 export function totalArea(...) {          4 }
// 13   for (const s of shapes) sum += s.area(); 6 console.log(totalArea([]));
class Navigation : public ::testing::Test {
 protected:
  // Lines and columns count from 0 and the end column is exclusive: `Square` at 13 to 19 has six
  // letters. shapes.ts goes in before main.ts, so a result in path order cannot be mere insertion
  // order.
  void SetUp() override {
    shapes_ = db_.document("src/shapes.ts", {{SHAPE, DEF, {0, 17, 22}, {0, 0, 2, 1}},
                                             {SQUARE, DEF, {4, 13, 19}, {4, 0, 9, 1}},
                                             {SHAPE, 0, {4, 31, 36}},
                                             {AREA, DEF, {6, 2, 6}, {6, 2, 8, 3}},
                                             {TOTAL, DEF, {11, 16, 25}, {11, 0, 15, 1}},
                                             {"local 0", DEF, {13, 13, 14}},
                                             {"local 0", 0, {13, 32, 33}},
                                             {AREA, 0, {13, 34, 38}}});
    main_ = db_.document("src/main.ts", {{SQUARE, IMPORT, {0, 9, 15}},
                                         {TOTAL, IMPORT, {0, 17, 26}},
                                         {REPORT, DEF, {2, 9, 15}, {2, 0, 4, 1}},
                                         {TOTAL, 0, {3, 14, 23}},
                                         {SQUARE, 0, {3, 29, 35}},
                                         {TOTAL, 0, {6, 12, 21}}});
  }
  // Kept out of SetUp so that a test can first see what the layer does without enclosing-range
  // rows. Shape gets no row even here.
  void with_bodies() {
    db_.body(shapes_, SQUARE, 4, 9);
    db_.body(shapes_, AREA, 6, 8);
    db_.body(shapes_, TOTAL, 11, 15);
    db_.body(main_, REPORT, 2, 4);
  }
  sqlite::Connection& conn() { return db_.conn; }

  Snapshot db_;
  std::int64_t shapes_ = 0, main_ = 0;
};

TEST_F(Navigation, TheSymbolAtAPositionAndWhereItOccurs) {
  struct Case {
    int line, character;
    std::optional<std::string> symbol;
  };
  for (const Case& c : std::vector<Case>{{4, 13, SQUARE},
                                         {4, 19, SQUARE},  // right after the name still hits it
                                         {4, 20, std::nullopt},
                                         {13, 34, AREA},
                                         {13, 13, "local 0"},
                                         {1, 0, std::nullopt}}) {
    std::optional<occdecode::ScipOccurrence> o = occurrence_at(conn(), "src/shapes.ts", c.line, c.character);
    EXPECT_EQ(o ? std::optional(o->symbol) : std::nullopt, c.symbol) << c.line << ":" << c.character;
  }

  // The stored three-number range {11, 16, 25} comes back as four numbers, with the line repeated
  // for the end.
  const Range total_def{11, 16, 11, 25};
  // A global symbol needs no path, hence the empty string; the last argument restricts the answer
  // to definitions.
  EXPECT_EQ(occurrences_of(conn(), TOTAL, "", true),
            (std::vector<Location>{{"src/shapes.ts", total_def, true, false}}));
  EXPECT_EQ(occurrences_of(conn(), TOTAL, "", false),
            (std::vector<Location>{{"src/main.ts", {0, 17, 0, 26}, false, true},
                                   {"src/main.ts", {3, 14, 3, 23}, false, false},
                                   {"src/main.ts", {6, 12, 6, 21}, false, false},
                                   {"src/shapes.ts", total_def, true, false}}))
      << "files in path order, imports marked";
  // A name like `local 0` is unique only within one file, so the path is required. The two hits
  // are the definition at 13:13 and the use at 13:32.
  EXPECT_EQ(occurrences_of(conn(), "local 0", "src/shapes.ts", false).size(), 2u);
  EXPECT_TRUE(occurrences_of(conn(), "local 0", "src/main.ts", false).empty()) << "a local symbol lives in its file";
  EXPECT_TRUE(occurrences_of(conn(), PKG + "src/`gone.ts`/x().", "", false).empty());
}

TEST_F(Navigation, NamesResolveToOneSymbolOrSayWhyNot) {
  EXPECT_EQ(resolve_symbol(conn(), TOTAL), TOTAL) << "a SCIP symbol of the snapshot names itself";
  EXPECT_EQ(resolve_symbol(conn(), "totalArea"), TOTAL);
  EXPECT_EQ(resolve_symbol(conn(), "Square.area"), AREA);
  EXPECT_THROW(resolve_symbol(conn(), "perimeter"), NotFoundError);

  // A second `area` defined here: the bare name is ambiguous, the dotted one is not.
  db_.document("src/circle.ts", {{PKG + "src/`circle.ts`/Circle#area().", DEF, {1, 2, 6}}});
  // No match and several matches throw the same type, so the message is what shows that this is
  // the ambiguous case.
  std::string text = vorlan::testing::error_text<NotFoundError>([&] { resolve_symbol(conn(), "area"); });
  EXPECT_TRUE(text.starts_with("2 symbols match 'area'")) << text;
  EXPECT_EQ(resolve_symbol(conn(), "Circle.area"), PKG + "src/`circle.ts`/Circle#area().");

  // A symbol only used here loses to one defined here.
  db_.document("src/use.ts", {{"scip-typescript npm lib 2.0.0 `index.d.ts`/totalArea().", 0, {0, 0, 9}}});
  EXPECT_EQ(resolve_symbol(conn(), "totalArea"), TOTAL);
}

TEST_F(Navigation, CallersAndCallees) {
  // Must run before with_bodies(): missing data has to be an error, not an empty answer that would
  // read as "nobody calls this".
  EXPECT_THROW(incoming_calls(conn(), TOTAL), MissingDataError) << "no enclosing ranges, no call data";
  EXPECT_THROW(outgoing_calls(conn(), TOTAL), MissingDataError);
  with_bodies();

  std::vector<CallSite> in = incoming_calls(conn(), TOTAL);
  // Fatal on a mismatch, because the lines below index both elements.
  ASSERT_EQ(in.size(), 2u);
  ASSERT_TRUE(in[0].other.has_value());
  EXPECT_EQ(in[0].other->symbol, REPORT);
  EXPECT_EQ(in[0].path, "src/main.ts");
  EXPECT_EQ(in[0].ranges, (std::vector<Range>{{3, 14, 3, 23}})) << "the import is no call";
  EXPECT_FALSE(in[1].other.has_value()) << "a call at the top level of a file has no caller";
  EXPECT_EQ(in[1].ranges, (std::vector<Range>{{6, 12, 6, 21}}));

  std::vector<CallSite> out = outgoing_calls(conn(), TOTAL);
  ASSERT_EQ(out.size(), 1u) << "the local variable and the definition itself are no callees";
  EXPECT_EQ(out[0].other->symbol, AREA);
  EXPECT_EQ(out[0].other->qualified_name, "src.shapes.ts.Square.area");
  EXPECT_EQ(out[0].ranges, (std::vector<Range>{{13, 34, 13, 38}}));
  // With call data present, an unknown symbol gives an empty list rather than an error.
  EXPECT_TRUE(outgoing_calls(conn(), PKG + "src/`gone.ts`/x().").empty());
}

TEST_F(Navigation, TypeHierarchyNeedsRelationshipData) {
  // No symbol has relationships yet, so the query refuses instead of reporting a type without
  // relatives.
  EXPECT_THROW(type_hierarchy(conn(), SQUARE), MissingDataError);
  db_.implements(SQUARE, SHAPE);
  TypeHierarchy square = type_hierarchy(conn(), SQUARE);
  EXPECT_EQ(square.supertypes, std::vector<std::string>{SHAPE});
  EXPECT_TRUE(square.subtypes.empty());
  // Shape stores no relationship itself; its subtype is found by following Square's record
  // backwards.
  EXPECT_EQ(type_hierarchy(conn(), SHAPE).subtypes, std::vector<std::string>{SQUARE});
}

TEST_F(Navigation, OutlineFromScipNestsByRange) {
  // with_bodies() is not called, so nesting must come from the enclosing ranges of the
  // occurrences: area() at 6:2 to 8:3 lies within Square at 4:0 to 9:1.
  Outline outline = document_outline(conn(), "src/shapes.ts");
  EXPECT_EQ(outline.provider, "scip");
  EXPECT_EQ(outline.coverage, "unknown") << "no syntax tables";
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const OutlineEntry& e : outline.entries) got.emplace_back(e.info.symbol, e.parent);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                     {SHAPE, std::nullopt}, {SQUARE, std::nullopt}, {AREA, SQUARE}, {TOTAL, std::nullopt}}))
      << "locals left out, members under their type";
  // `range` is the whole definition and `selection` just the name, 6:2 to 6:6.
  EXPECT_EQ(outline.entries[2].range, (Range{6, 2, 8, 3}));
  EXPECT_EQ(outline.entries[2].selection, (Range{6, 2, 6, 6}));

  EXPECT_THROW(document_outline(conn(), "src/none.ts"), NotFoundError);
  // For an unknown path the two queries throw different types, which a caller catching only one of
  // them must know.
  EXPECT_THROW(occurrence_at(conn(), "src/none.ts", 0, 0), MissingDataError);
}

}  // namespace
}  // namespace vorlan::query
