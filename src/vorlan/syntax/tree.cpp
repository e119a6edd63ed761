// Node and Tree over the tree-sitter runtime.
#include <cstring>

#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {

namespace {

// One reusable cursor per thread: collecting children allocates nothing after
// the first use, and each collection is a single pass over the siblings
// (ts_node_child(i) restarts from the first child every time).
class ThreadCursor {
 public:
  ThreadCursor() : cursor_{} {}
  // Runs at thread exit for the thread_local instance; a cursor that was never created has nothing
  // to delete.
  ~ThreadCursor() {
    if (used_) ts_tree_cursor_delete(&cursor_);
  }
  // The returned pointer is the same on every call, so a new call repositions the cursor under
  // anyone still iterating with it.
  TSTreeCursor* at(TSNode node) {
    if (used_) {
      // Reset keeps the cursor's allocated stack, whereas creating a new one here would leak it.
      ts_tree_cursor_reset(&cursor_, node);
    } else {
      cursor_ = ts_tree_cursor_new(node);
      used_ = true;
    }
    return &cursor_;
  }

 private:
  TSTreeCursor cursor_;
  bool used_ = false;
};

TSTreeCursor* cursor_at(TSNode node) {
  // Shared by all the collecting methods on this thread. Each must finish its pass before another
  // collection starts, so no callback or nested children() call belongs inside their loops.
  thread_local ThreadCursor cursor;
  return cursor.at(node);
}

}  // namespace

// The null checks here and below are needed because the runtime reads through the node's tree
// pointer, which a null node lacks.
std::string_view Node::type() const { return is_null() ? std::string_view() : ts_node_type(node_); }
bool Node::is_named() const { return !is_null() && ts_node_is_named(node_); }
bool Node::is_missing() const { return !is_null() && ts_node_is_missing(node_); }
bool Node::is_error() const { return !is_null() && ts_node_is_error(node_); }
bool Node::has_error() const { return !is_null() && ts_node_has_error(node_); }
// A null node gives 0, the same as a node at the start of the source; use is_null() to tell them
// apart.
uint32_t Node::start_byte() const { return is_null() ? 0 : ts_node_start_byte(node_); }
uint32_t Node::end_byte() const { return is_null() ? 0 : ts_node_end_byte(node_); }
TSPoint Node::start_point() const { return is_null() ? TSPoint{0, 0} : ts_node_start_point(node_); }
TSPoint Node::end_point() const { return is_null() ? TSPoint{0, 0} : ts_node_end_point(node_); }
uint32_t Node::child_count() const { return is_null() ? 0 : ts_node_child_count(node_); }
uint32_t Node::named_child_count() const { return is_null() ? 0 : ts_node_named_child_count(node_); }

Node Node::child_by_field(std::string_view field_name) const {
  if (is_null()) return Node();
  // The length is passed along, so the field name need not be null-terminated.
  return Node(ts_node_child_by_field_name(node_, field_name.data(),
                                          static_cast<uint32_t>(field_name.size())));
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  out.reserve(child_count());
  append_children(out);
  return out;
}

// Earlier elements of the vector stay in place, but growth may reallocate it and invalidate
// references into it. The walker therefore copies a node out of its arena before pushing that
// node's children.
void Node::append_children(std::vector<Node>& out) const {
  if (child_count() == 0) return;
  TSTreeCursor* cursor = cursor_at(node_);
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      out.emplace_back(ts_tree_cursor_current_node(cursor));
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
}

std::vector<Node> Node::named_children() const {
  std::vector<Node> out;
  // Also skips the pass for a node whose children are all anonymous tokens.
  if (named_child_count() == 0) return out;
  TSTreeCursor* cursor = cursor_at(node_);
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(cursor);
      if (ts_node_is_named(child)) out.emplace_back(child);
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
  return out;
}

std::vector<std::pair<Node, std::string_view>> Node::children_with_fields() const {
  std::vector<std::pair<Node, std::string_view>> out;
  const uint32_t n = child_count();
  if (n == 0) return out;
  out.reserve(n);
  TSTreeCursor* cursor = cursor_at(node_);
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      // Null when the parent gives this child no field; a string_view must not be built from null,
      // hence the check below.
      const char* field = ts_tree_cursor_current_field_name(cursor);
      out.emplace_back(Node(ts_tree_cursor_current_node(cursor)),
                       field ? std::string_view(field) : std::string_view());
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
  return out;
}

Node Node::parent() const { return is_null() ? Node() : Node(ts_node_parent(node_)); }
Node Node::next_sibling() const { return is_null() ? Node() : Node(ts_node_next_sibling(node_)); }
Node Node::prev_sibling() const { return is_null() ? Node() : Node(ts_node_prev_sibling(node_)); }

Tree::Tree(TSTree* tree) {
  // A shared_ptr made from null with a deleter would still call that deleter; skipping it leaves
  // the handle plainly empty.
  if (tree) tree_ = std::shared_ptr<TSTree>(tree, ts_tree_delete);
}

Tree::Tree(TSTree* tree, std::shared_ptr<void> memory, Memory holds) {
  if (!tree) return;
  // Either deleter captures the memory, so it outlives the last Tree copy's use. With HoldsTree
  // the deleter does nothing and destroying the capture releases the blocks; otherwise
  // ts_tree_delete runs first, while the memory is still held.
  if (holds == Memory::HoldsTree)
    tree_ = std::shared_ptr<TSTree>(tree, [memory = std::move(memory)](TSTree*) {});
  else
    tree_ = std::shared_ptr<TSTree>(tree, [memory = std::move(memory)](TSTree* t) { ts_tree_delete(t); });
}

// The node does not keep the tree alive. Moving the Tree leaves the underlying TSTree where it is,
// so nodes taken earlier stay valid as long as some handle remains.
Node Tree::root() const { return tree_ ? Node(ts_tree_root_node(tree_.get())) : Node(); }

}  // namespace vorlan::syntax
