/*
 * Persists the CheckpointStore state as one JSON object with an optional journal_cursor and a
 * files map of inode/offset pairs. Load decodes what it can and returns the first problem together
 * with the store. The setters take mu_ and bump version_ only when a value really changes. Save
 * takes a snapshot under mu_, writes it outside the lock, and records which version the file now
 * holds, so unchanged state is not rewritten.
 */
#include "logs/checkpoint.h"

#include "core/files.h"
#include "core/json.h"

namespace tamro::logs {
namespace {

// 16 << 20 is 16 MiB, the most that read_own_file_if_exists is allowed to read.
constexpr size_t kMaxCheckpointFile = size_t{16} << 20;

// Takes what decodes: a cursor that is a string, file members with an unsigned inode and an offset
// that is not negative. The first mismatch is reported.
std::optional<core::Error> decode(const core::Json& j, CheckpointState& st) {
  if (!j.is_object()) return core::Error("decode checkpoint: not a JSON object");
  std::optional<core::Error> err;
  // A null cursor counts the same as an absent one and leaves the cursor empty.
  if (auto c = j.find("journal_cursor"); c != j.end() && !c->is_null()) {
    if (!c->is_string()) err = core::Error("decode checkpoint: journal_cursor is not a string");
    else if (c->get_ref<const std::string&>().size() > kMaxJournalCursor)
      err = core::Error("decode checkpoint: journal_cursor is longer than " + std::to_string(kMaxJournalCursor) + " bytes");
    else st.JournalCursor = c->get<std::string>();
  }
  auto files = j.find("files");
  if (files == j.end() || files->is_null()) return err;
  // An earlier cursor error takes precedence, because only the first mismatch is reported.
  if (!files->is_object()) return err ? err : core::Error("decode checkpoint: files is not an object");
  for (const auto& [path, fc] : files->items()) {
    const auto inode = fc.is_object() ? fc.find("inode") : fc.end();
    const auto offset = fc.is_object() ? fc.find("offset") : fc.end();
    // Negative inodes fail is_number_unsigned and negative offsets fail the check on the right; a
    // bad entry is skipped while later good entries are still kept.
    if (!fc.is_object() || inode == fc.end() || offset == fc.end() || !inode->is_number_unsigned() ||
        !offset->is_number_integer() || offset->get<int64_t>() < 0) {
      if (!err) err = core::Error("decode checkpoint: bad entry for " + core::quote(path));
      continue;
    }
    st.Files[path] = FileCheckpoint{inode->get<uint64_t>(), offset->get<int64_t>()};
  }
  return err;
}

}  // namespace

std::pair<std::shared_ptr<CheckpointStore>, std::optional<core::Error>> CheckpointStore::load(std::string path) {
  std::shared_ptr<CheckpointStore> s(new CheckpointStore(std::move(path)));
  auto text = core::read_own_file_if_exists(s->path_, kMaxCheckpointFile);
  if (!text) return {s, text.error()};
  if (!*text) return {s, std::nullopt};
  auto j = core::parse_json(**text);
  if (!j) return {s, j.error().wrap("decode checkpoint")};
  // decode writes straight into the store's state, so entries decoded before an error stay in the
  // returned store.
  return {s, decode(*j, s->state_)};
}

std::string CheckpointStore::JournalCursor() {
  std::lock_guard lock(mu_);
  return state_.JournalCursor;
}

void CheckpointStore::SetJournalCursor(std::string cursor) {
  std::lock_guard lock(mu_);
  if (state_.JournalCursor == cursor) return;
  state_.JournalCursor = std::move(cursor);
  ++version_;
}

std::optional<FileCheckpoint> CheckpointStore::fileCheckpoint(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = state_.Files.find(path);
  if (it == state_.Files.end()) return std::nullopt;
  return it->second;
}

void CheckpointStore::SetFileCheckpoint(const std::string& path, uint64_t inode, int64_t offset) {
  std::lock_guard lock(mu_);
  FileCheckpoint& fc = state_.Files[path];
  if (fc == FileCheckpoint{inode, offset}) return;
  fc = {inode, offset};
  ++version_;
}

core::Status CheckpointStore::Save() {
  std::lock_guard save(saveMu_);
  std::string text;
  uint64_t version;
  {
    std::lock_guard lock(mu_);
    // savedVersion_ starts empty and so never equals version_ at first, which makes the first Save
    // always write.
    if (savedVersion_ == version_) return {};
    version = version_;
    core::Json j = core::Json::object();
    if (!state_.JournalCursor.empty()) j["journal_cursor"] = state_.JournalCursor;
    if (!state_.Files.empty()) {
      core::Json files = core::Json::object();
      for (const auto& [p, fc] : state_.Files) files[p] = core::Json{{"inode", fc.Inode}, {"offset", fc.Offset}};
      j["files"] = std::move(files);
    }
    auto enc = core::encode_json(j);
    if (!enc) return core::fail(enc.error());
    text = std::move(*enc);
  }
  // The disk work runs outside mu_, so setters are not blocked; saveMu_ still keeps saves in
  // order.
  if (auto st = core::make_dirs(core::parent_dir(path_), 0700); !st) return st;
  if (auto st = core::write_file_atomic(path_, text, 0600); !st) return st;
  std::lock_guard lock(mu_);
  // This records the snapshot's version, not the current one, so a change made during the write
  // keeps version_ ahead and the next Save writes again.
  savedVersion_ = version;
  return {};
}

}  // namespace tamro::logs
