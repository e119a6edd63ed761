/*
 * Tells whether a snapshot records type relationships, checking table, column and then a non-empty
 * value, because a query naming an absent table or column raises an error.
 */
#include "vorlan/query/query.hpp"

#include <algorithm>

namespace vorlan::query {

bool relationship_data_present(sqlite::Connection& conn) {
  if (!conn.has_table("global_symbols")) return false;
  auto columns = conn.table_columns("global_symbols");
  if (std::find(columns.begin(), columns.end(), "relationships") == columns.end()) return false;
  auto st = conn.prepare(
      "SELECT 1 FROM main.global_symbols WHERE relationships IS NOT NULL AND length(relationships) > 0 LIMIT 1");
  return st.step();
}

}  // namespace vorlan::query
