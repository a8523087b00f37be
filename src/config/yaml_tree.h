// The configuration file as a tree of nodes: read within bounds on size, nesting and alias
// expansion, with aliases resolved and merge keys applied. Decoding and the presence questions
// of the defaults both read this one tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tamro::config {

// Raised while building or decoding the tree and caught where the file is read: decoding is deep
// recursion over records, and a single failure abandons the whole file, so unwinding to the top
// is the simplest correct path.
struct DecodeFailure {
  std::string text;
};

// A configuration is small; anything near these limits is a mistake or an attack.
inline constexpr size_t kMaxConfigBytes = 16 << 20;
// Nodes the document stands for with every alias and merge key expanded: a few aliased mappings
// merged into each other double at every level, so a kilobyte can stand for billions of nodes.
inline constexpr size_t kMaxDocumentNodes = 100000;
inline constexpr size_t kMaxNesting = 64;

// An alias shares the node it names instead of copying it, so memory follows the file rather
// than its expansion.
struct Node;
using NodeRef = std::shared_ptr<const Node>;

struct Node {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  bool quoted = false;  // a scalar written in quotes or tagged !!str: always a string
  int line = 0;         // 1-based; 0 when unknown
  std::string text;     // of a scalar
  std::vector<NodeRef> items;  // of a sequence
  // Of a mapping: the written keys in order, then the merged keys it does not write itself.
  // Keys that are not scalars are left out.
  std::vector<std::pair<NodeRef, NodeRef>> entries;
  size_t expanded = 1;  // nodes it stands for with its aliases and merges expanded

  bool is_null() const { return kind == Kind::Null; }
  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_map() const { return kind == Kind::Mapping; }

  const Node* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k->text == key) return v.get();
    }
    return nullptr;
  }
};

// "yaml: line N: WHAT", or "yaml: WHAT" when the line is unknown (0).
std::string at_line(int line, std::string_view what);

// The first document of text; a null node for an empty one. Errors are "yaml: ..." texts.
core::Result<NodeRef> parse_yaml(std::string_view text);

// Answers whether a key occurs at a path of the file. A step whose value is not a mapping ends
// the walk, and every key below it counts as absent.
class Presence {
 public:
  explicit Presence(const Node& root) : root_(root) {}

  bool has(std::initializer_list<std::string_view> path) const {
    const Node* node = &root_;
    for (std::string_view step : path) {
      if (!node->is_map()) return false;
      node = node->find(step);
      if (!node) return false;
    }
    return true;
  }

 private:
  const Node& root_;
};

}  // namespace tamro::config
