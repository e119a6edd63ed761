// The query layer's probes of a snapshot database.
#pragma once

#include "vorlan/common/sqlite.hpp"

namespace vorlan::query {

// True when the main database of `conn` has a table global_symbols with a
// column relationships holding at least one non-empty value: the snapshot
// carries SCIP type-relationship data. Only reads; database errors pass
// through unchanged.
bool relationship_data_present(sqlite::Connection& conn);

}  // namespace vorlan::query
