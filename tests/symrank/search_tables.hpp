// The converter's tables that symbol search reads, as the symrank tests and the
// search benchmark create them (without foreign keys or indexes).
#pragma once

namespace vorlan::symrank::testing {

inline constexpr const char SEARCH_TABLES_SQL[] =
    "CREATE TABLE documents (id INTEGER PRIMARY KEY, language TEXT, relative_path TEXT NOT NULL UNIQUE,"
    " position_encoding TEXT, text TEXT);"
    "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL UNIQUE, display_name TEXT,"
    " kind INTEGER, documentation TEXT, signature BLOB, enclosing_symbol TEXT, relationships BLOB);"
    "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL,"
    " symbol_id INTEGER NOT NULL, start_line INTEGER NOT NULL, start_char INTEGER NOT NULL,"
    " end_line INTEGER NOT NULL, end_char INTEGER NOT NULL);";

}  // namespace vorlan::symrank::testing
