#include "logs/journal.h"

#include <climits>

#include "core/process.h"
#include "core/utf8.h"
#include "runtime/log.h"
#include "logs/spool.h"

namespace tamro::logs {


JournalCommandRunner journalCommandRunner(std::string program, std::chrono::milliseconds exitGrace) {
  return [program = std::move(program), exitGrace](const core::Context& ctx,
                                                   const std::vector<std::string>& args) -> core::Result<JournalStream> {
    auto cmd = core::StreamedCommand::start(ctx, program, args);
    if (!cmd) return core::fail(cmd.error());
    std::shared_ptr<core::StreamedCommand> c = std::move(*cmd);
    return JournalStream{[c](const core::Context& ctx, char* buf, size_t n, std::chrono::milliseconds wait) {
                           return c->read(ctx, buf, n, wait);
                         },
                         [c, exitGrace](const core::Context& ctx, bool kill) {
                           return kill ? c->wait(true) : c->finish(ctx, exitGrace);
                         }};
  };
}

core::Result<JournalStream> defaultJournalCommandRunner(const core::Context& ctx, const std::vector<std::string>& args) {
  static const JournalCommandRunner runner = journalCommandRunner("journalctl", kJournalExitGrace);
  return runner(ctx, args);
}

JournalReader::JournalReader(std::shared_ptr<CheckpointStore> checkpoint, LineSink sink, JournalCommandRunner runCommand)
    : sleep(core::sleep_with_context), checkpoint_(std::move(checkpoint)), sink_(std::move(sink)), runCommand_(std::move(runCommand)) {}

std::vector<std::string> JournalReader::arguments() {
  // --all: without it journalctl gives fields over 4096 bytes as null.
  std::vector<std::string> args{"-o", "json", "-f", "--all"};
  if (auto cursor = lastRead_.empty() ? checkpoint_->JournalCursor() : lastRead_; !cursor.empty()) {
    args.push_back("--after-cursor=" + cursor);
  } else {
    args.insert(args.end(), {"--since", "now"});
  }
  return args;
}

void JournalReader::run(const core::Context& ctx) {
  auto delay = std::chrono::nanoseconds(std::chrono::seconds(1));
  while (!ctx.done()) {
    auto stream = runCommand_(ctx, arguments());
    if (!stream) {
      runtime::Error("journal_reader_start_failed", stream.error());
    } else {
      auto st = consume(ctx, *stream);
      // After a read error journalctl may still be running: it is killed rather than waited for.
      auto exitErr = stream->wait(ctx, ctx.done() || !st);
      if (ctx.done()) {
        // The cursor at the stop is saved, so that the next start does not send the last entries again.
        if (unsaved_) saveCursor();
        return;
      }
      if (!st) {
        runtime::Error("journal_reader_read_failed", st.error());
      } else if (exitErr) {
        runtime::Error("journal_reader_exited", *exitErr);
      }
    }
    if (!sleep(ctx, delay)) return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30));
  }
}

namespace {

// journalctl -o json writes a field that is not printable text (a colour code, invalid UTF-8) as an
// array of its bytes; such a field becomes the text it holds, invalid UTF-8 as U+FFFD. An array of
// anything else (a field given several times) stays as it is.
void decodeByteArrays(Json& entry) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    Json& value = it.value();
    if (!value.is_array() || value.empty()) continue;
    std::string bytes;
    bytes.reserve(value.size());
    bool ok = true;
    for (const auto& b : value) {
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
        ok = false;
        break;
      }
      bytes += char(b.get<int64_t>());
    }
    if (ok) value = core::valid_utf8(bytes);
  }
}

}  // namespace

void JournalReader::handleLine(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  decodeByteArrays(*parsed);
  auto entry = std::make_shared<const Json>(std::move(*parsed));
  RawLine raw;
  raw.SourceName = "journald";
  if (auto m = entry->find("MESSAGE"); m != entry->end() && m->is_string()) raw.Message = m->get<std::string>();
  raw.ReadAt = Time::now();
  raw.origin = {source_, ++seq_};
  std::string cursor;
  // A cursor too long to pass back to journalctl as an argument is not kept.
  if (auto c = entry->find("__CURSOR"); c != entry->end() && c->is_string() && c->get_ref<const std::string&>().size() <= kMaxJournalCursor)
    cursor = c->get<std::string>();
  raw.Journal = std::move(entry);
  one_.clear();
  one_.push_back(std::move(raw));
  sink_.handle(one_);
  if (cursor.empty()) return;
  lastRead_ = cursor;
  cursors_.emplace_back(seq_, std::move(cursor));
  unsaved_ = true;
  // The list of cursors is pruned every 50 entries; the file is written at most every checkpoint
  // interval, not once per 50 entries of a burst.
  if (++stored_ % 50 == 0) {
    const auto now = std::chrono::steady_clock::now();
    const bool due = now >= nextSave_;
    if (due) nextSave_ = now + kCheckpointInterval;
    saveCursor(due);
  }
}

void JournalReader::saveCursor(bool toDisk) {
  const auto held = sink_.heldFrom ? sink_.heldFrom(kJournalSource) : std::nullopt;
  const int64_t limit = held.value_or(INT64_MAX);
  // Keep the newest entry before the first one still held; drop everything older.
  while (cursors_.size() > 1 && cursors_[1].first < limit) cursors_.pop_front();
  if (!cursors_.empty() && cursors_.front().first < limit) checkpoint_->SetJournalCursor(cursors_.front().second);
  // While an entry is still held, the cursor has further to go: the next quiet moment tries again.
  unsaved_ = !toDisk || cursors_.size() > 1 || (!cursors_.empty() && cursors_.front().first >= limit);
  if (toDisk) (void)checkpoint_->Save();
}

core::Status JournalReader::consume(const core::Context& ctx, const JournalStream& stream) {
  std::string line;
  bool skipping = false;  // inside an entry longer than the limit
  char buf[64 * 1024];
  core::Status result;
  for (;;) {
    // A quiet journal still gets its cursor saved within a few seconds, like the files' offsets.
    auto n = stream.read(ctx, buf, sizeof buf, kCheckpointInterval);
    if (ctx.done()) return {};
    if (!n) {
      result = core::fail(n.error());
      break;
    }
    if (!*n) {
      if (unsaved_) saveCursor();
      continue;
    }
    if (**n == 0) break;
    std::string_view data(buf, **n);
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (skipping) {
        skipping = nl == std::string_view::npos;
      } else if (line.size() + piece.size() > kMaxSpoolLine) {
        // One oversized entry is skipped rather than ending the stream: it would come back after
        // every restart of the follower and stop the journal for good.
        line.clear();
        skipping = nl == std::string_view::npos;
        if (sink_.skipped) sink_.skipped();
      } else if (nl == std::string_view::npos) {
        line += piece;
      } else if (line.empty()) {
        handleLine(piece);
      } else {
        line += piece;
        handleLine(line);
        line.clear();
      }
      data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
      if (ctx.done()) return {};
    }
  }
  // The stream ended: an entry without its newline is still a whole entry.
  if (!skipping && !line.empty()) handleLine(line);
  saveCursor();
  return result;
}

}  // namespace tamro::logs
