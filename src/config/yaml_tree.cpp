/*
 * Parses YAML text through yaml-cpp's event parser into an immutable tree of shared Node values.
 * TreeBuilder receives the events in document order. Scalars and nulls become leaves. Each
 * sequence or mapping start pushes a Frame that gathers children until its end event. Every
 * finished node is stored under its anchor, then attached to the enclosing frame or made the root.
 * Aliases reuse the stored node, and a running count of expanded nodes limits alias and merge
 * growth. parse_yaml runs the builder over the first document and turns each exception into a
 * "yaml: ..." error.
 */
#include "config/yaml_tree.h"

#include <spanstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "core/json.h"
#include "core/strings.h"

namespace tamro::config {

using core::fail;

std::string at_line(int line, std::string_view what) {
  return line > 0 ? fmt::format("yaml: line {}: {}", line, what) : fmt::format("yaml: {}", what);
}

namespace {

// Builds the tree once from the parser's events.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // The first document's root; a null node for an empty file.
  NodeRef root() const { return root_ ? root_ : std::make_shared<const Node>(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { finish(make(mark, Node::Kind::Null), anchor); }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = make(mark, Node::Kind::Scalar);
    // A quoted scalar reaches the handler with the non-specific tag "!", and an explicit !!str
    // arrives as its full tag name; either marks the text as a string whatever it looks like.
    n->quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
    n->text = value;
    finish(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The anchor is known to the parser but its node is still open: it would contain itself.
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      throw DecodeFailure{at_line(mark.line + 1, "anchor value contains itself")};
    }
    NodeRef target = anchors_[anchor];
    // The alias adds the whole expanded size of its target to the running total, so aliasing a
    // mapping that stands for 1,000 nodes costs 1,000 though only a pointer is shared.
    count(mark, target->expanded);
    attach(std::move(target));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, Node::Kind::Sequence);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, Node::Kind::Mapping);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor = 0;
    size_t counted_before = 0;
    NodeRef key;                  // of a mapping: the key whose value comes next
    std::vector<NodeRef> merges;  // of a mapping: values of its "<<" keys, in order
  };

  // A quoted "<<" stays an ordinary key.
  static bool is_merge_key(const Node& key) { return key.is_scalar() && key.text == "<<" && !key.quoted; }

  void count(const YAML::Mark& mark, size_t nodes) {
    counted_ += nodes;
    if (counted_ > kMaxDocumentNodes) {
      throw DecodeFailure{at_line(mark.line + 1, fmt::format("document too large: more than {} nodes with "
                                                             "aliases and merge keys expanded",
                                                             kMaxDocumentNodes))};
    }
  }

  std::shared_ptr<Node> make(const YAML::Mark& mark, Node::Kind kind) {
    count(mark, 1);
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = mark.is_null() ? 0 : mark.line + 1;
    return n;
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, Node::Kind kind) {
    if (frames_.size() >= kMaxNesting) throw DecodeFailure{at_line(mark.line + 1, "nesting too deep")};
    auto n = make(mark, kind);
    frames_.push_back(Frame{std::move(n), anchor, counted_, nullptr, {}});
  }

  void close() {
    // The frame is popped before finish, so the finished node attaches to the enclosing frame and
    // not to itself.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.node->is_map()) apply_merges(f);
    // Example: a mapping whose own count brings counted_ to 10 holds one key and one scalar value
    // and closes at 12, giving 12 - 10 + 1 = 3 with the mapping itself.
    f.node->expanded = counted_ - f.counted_before + 1;
    finish(std::move(f.node), f.anchor);
  }

  // A key written twice is ambiguous: refused rather than silently keeping one of the values.
  // Written keys win over merged ones, and among several merged mappings the earlier one wins.
  static void apply_merges(Frame& f) {
    Node& n = *f.node;
    std::unordered_map<std::string_view, int> seen;
    for (const auto& [k, v] : n.entries) {
      // Keys are compared by text only, so a quoted and a plain key with the same text clash; each
      // key's line is kept for the message.
      if (auto [it, fresh] = seen.emplace(k->text, k->line); !fresh) {
        throw DecodeFailure{at_line(k->line, fmt::format("mapping key {} already defined at line {}",
                                                         core::quote(k->text), it->second))};
      }
    }
    auto merge_one = [&](const NodeRef& source) {
      if (!source->is_map()) {
        throw DecodeFailure{at_line(source->line, "map merge requires map or sequence of maps as the value")};
      }
      for (const auto& entry : source->entries) {
        // A key already written, or brought in by an earlier merge, is skipped without error;
        // merged entries share the source's nodes.
        if (seen.emplace(entry.first->text, 0).second) n.entries.push_back(entry);
      }
    };
    for (const NodeRef& m : f.merges) {
      // A sequence merges each of its items in turn; any other value goes to merge_one, which
      // refuses it unless it is a mapping.
      if (m->is_sequence()) {
        for (const NodeRef& item : m->items) merge_one(item);
      } else {
        merge_one(m);
      }
    }
  }

  void finish(NodeRef n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = n;
    }
    attach(std::move(n));
  }

  void attach(NodeRef n) {
    if (frames_.empty()) {
      // Only the first top-level node becomes the root; a later one is dropped.
      if (!root_) root_ = std::move(n);
      return;
    }
    Frame& f = frames_.back();
    if (f.node->is_sequence()) {
      f.node->items.push_back(std::move(n));
    } else if (!f.key) {
      f.key = std::move(n);
    } else if (is_merge_key(*f.key)) {
      f.key = nullptr;
      f.merges.push_back(std::move(n));
    } else if (f.key->is_scalar()) {
      f.node->entries.emplace_back(std::move(f.key), std::move(n));
      f.key = nullptr;
    } else {
      f.key = nullptr;
    }
  }

  std::vector<Frame> frames_;
  std::vector<NodeRef> anchors_;  // by the parser's anchor number; empty while the node is open
  NodeRef root_;
  size_t counted_ = 0;
};

}  // namespace

// Only the first document is read.
core::Result<NodeRef> parse_yaml(std::string_view text) {
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    TreeBuilder tree;
    // HandleNextDocument consumes one document, so anything after the first is never parsed.
    parser.HandleNextDocument(tree);
    return tree.root();
  } catch (const DecodeFailure& f) {
    return fail(f.text);
  } catch (const YAML::DeepRecursion& e) {
    return fail(at_line(e.mark.line + 1, "nesting too deep"));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail(at_line(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace tamro::config
