// Parse arenas: the memory of one parse and the tree it makes, taken from
// large regions and given back whole when the tree goes.
//
// A parse allocates and frees hundreds of thousands of small blocks; through
// malloc, with a worker on every core, that traffic costs about as much as a
// sixth of the parse. Within an arena a block costs a pointer bump, a block
// freed during its own parse is kept for the next one of its size, and
// nothing is freed one by one afterwards. Only a parse that runs inside
// ParseArena::Scope uses one; every other tree-sitter allocation goes to
// malloc as before.
#pragma once

#include <memory>

namespace vorlan::syntax::detail {

class ParseArena;

// Tree-sitter allocates from `arena` on this thread while the scope lives.
// The scope must end before anything allocated outside it (a cached parser,
// a tree cursor) may grow again; a parser made and deleted within the scope
// is the safe use. Scopes do not nest.
class ArenaScope {
 public:
  explicit ArenaScope(ParseArena& arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
};

// A new arena, or none when the address range of the arenas cannot be
// reserved (then parses use malloc). Its memory returns to the shared pool
// when the last holder lets go of it: the tree made in it holds it.
std::shared_ptr<ParseArena> new_parse_arena();

// Whether every block tree-sitter took inside `arena`'s scopes came from the
// arena (none from malloc after the arenas' range ran out): then giving the
// arena back frees its tree whole, without walking it.
bool holds_all_its_blocks(const ParseArena& arena);

}  // namespace vorlan::syntax::detail
