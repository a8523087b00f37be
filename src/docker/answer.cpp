#include "docker/answer.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamro::docker {
namespace {

using core::Json;

// What the decoder counts per kept value (its slot in the tree, the container entry that holds it
// and the allocator's headers), and per byte of a kept string or key (once in the tree, once in the
// record copied from it).
constexpr size_t kValueBytes = 128;
constexpr size_t kBytesPerChar = 2;
// Values between two looks at the context.
constexpr size_t kValuesPerContextCheck = 4096;

const KeptKey* findKey(const KeyFilter& f, std::string_view key) {
  for (const auto& k : f.keys)
    if (k.key == key) return &k;
  return nullptr;
}

// Members are appended as they come; a key written twice keeps its first place and its last value,
// as the whole-tree parser does, without looking each key up as it arrives.
void mergeDuplicateKeys(Json::object_t& obj) {
  if (obj.size() < 2) return;
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(obj.size());
  bool duplicates = false;
  for (auto it = obj.begin(); it != obj.end() && !duplicates; ++it)
    duplicates = !first.emplace(it->first, size_t(it - obj.begin())).second;
  if (!duplicates) return;
  first.clear();
  Json::object_t merged;
  merged.reserve(obj.size());  // never reallocated below: the views in `first` stay valid
  for (auto& [k, v] : obj) {
    if (auto it = first.find(k); it != first.end()) {
      (merged.begin() + it->second)->second = std::move(v);
    } else {
      merged.emplace_back(k, std::move(v));
      first.emplace(merged.back().first, merged.size() - 1);
    }
  }
  obj = std::move(merged);
}

// SAX handler that builds the kept part of a document.
class KeptBuilder {
 public:
  KeptBuilder(const KeyFilter* keep, const core::Context& ctx, size_t limit) : root_filter_(keep), ctx_(ctx), limit_(limit) {}

  bool null() { return scalar(Json()); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) {
    if (skip_ == 0 && !discard_next_ && !charge(v.size() * kBytesPerChar)) return false;
    return scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return scalar(Json()); }

  bool start_object(size_t) { return open(Json::object(), true); }
  bool start_array(size_t) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_ > 0) return tick();
    Frame& top = stack_.back();
    next_filter_ = nullptr;
    if (top.filter) {
      const KeptKey* kept = findKey(*top.filter, k);
      if (!kept) {
        discard_next_ = true;
        return tick();
      }
      next_filter_ = kept->nested;
    }
    if (!charge(kValueBytes + k.size() * kBytesPerChar)) return false;
    auto& obj = top.value->get_ref<Json::object_t&>();
    obj.emplace_back(std::move(k), Json());
    slot_ = &obj.back().second;
    return tick();
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  core::Result<Json> result() {
    if (!error_.empty()) return core::fail(error_);
    return std::move(root_);
  }

 private:
  struct Frame {
    Json* value;
    const KeyFilter* filter;  // of the record this container is, or whose elements it holds
  };

  bool tick() {
    if (++values_ % kValuesPerContextCheck == 0)
      if (auto err = ctx_.err()) {
        error_ = err->message();
        return false;
      }
    return true;
  }

  bool charge(size_t bytes) {
    used_ += bytes;
    if (used_ <= limit_) return true;
    error_ = "decode docker answer: kept part exceeds " + std::to_string(limit_) + " bytes";
    return false;
  }

  // Where the next value goes, or nullptr when it is not kept; `filter` gets the value's own filter.
  Json* place(Json&& v, const KeyFilter*& filter) {
    if (stack_.empty()) {
      filter = root_filter_;
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_object()) {
      filter = next_filter_;
      Json* at = slot_;
      slot_ = nullptr;
      *at = std::move(v);
      return at;
    }
    filter = top.filter;  // a list: each element is one of its records
    auto& arr = top.value->get_ref<Json::array_t&>();
    arr.push_back(std::move(v));
    return &arr.back();
  }

  bool scalar(Json&& v) {
    if (skip_ > 0) return tick();
    if (discard_next_) {
      discard_next_ = false;
      return tick();
    }
    if (!stack_.empty() && stack_.back().value->is_array() && !charge(kValueBytes)) return false;
    const KeyFilter* filter = nullptr;
    place(std::move(v), filter);
    return tick();
  }

  bool open(Json&& container, bool object) {
    if (skip_ > 0 || discard_next_) {
      discard_next_ = false;
      ++skip_;
      return tick();
    }
    if (!stack_.empty() && stack_.back().value->is_array() && !charge(kValueBytes)) return false;
    const KeyFilter* filter = nullptr;
    Json* at = place(std::move(container), filter);
    if (object && filter && !charge(filter->recordBytes)) return false;
    stack_.push_back({at, filter});
    return tick();
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return tick();
    }
    Json* done = stack_.back().value;
    stack_.pop_back();
    if (done->is_object()) mergeDuplicateKeys(done->get_ref<Json::object_t&>());
    return tick();
  }

  const KeyFilter* root_filter_;
  const core::Context& ctx_;
  size_t limit_;
  size_t used_ = 0;
  size_t values_ = 0;
  Json root_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;  // depth inside a value that is not kept
  bool discard_next_ = false;
  const KeyFilter* next_filter_ = nullptr;
  Json* slot_ = nullptr;
  std::string error_;
};

// Replays a parsed document into the builder, as the parser would.
bool replay(const Json& v, KeptBuilder& b) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (!b.start_object(v.size())) return false;
      for (const auto& [k, member] : v.items()) {
        std::string key = k;
        if (!b.key(key) || !replay(member, b)) return false;
      }
      return b.end_object();
    }
    case Json::value_t::array:
      if (!b.start_array(v.size())) return false;
      for (const auto& e : v)
        if (!replay(e, b)) return false;
      return b.end_array();
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      return b.string(s);
    }
    case Json::value_t::boolean: return b.boolean(v.get<bool>());
    case Json::value_t::number_integer: return b.number_integer(v.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned: return b.number_unsigned(v.get<Json::number_unsigned_t>());
    case Json::value_t::number_float: return b.number_float(v.get<Json::number_float_t>(), "");
    default: return b.null();
  }
}

}  // namespace

core::Result<Json> decodeKept(std::string_view text, const KeyFilter* keep, const core::Context& ctx, size_t limit) {
  // Refused before parsing, as every document read from outside is.
  if (core::json_nesting_depth(text) > core::kMaxJsonDepth)
    return core::fail("json: nesting exceeds " + std::to_string(core::kMaxJsonDepth) + " levels");
  KeptBuilder b(keep, ctx, limit);
  Json::sax_parse(text.begin(), text.end(), &b);
  return b.result();
}

core::Result<Json> keepOnly(const Json& doc, const KeyFilter* keep, const core::Context& ctx, size_t limit) {
  KeptBuilder b(keep, ctx, limit);
  replay(doc, b);
  return b.result();
}

}  // namespace tamro::docker
