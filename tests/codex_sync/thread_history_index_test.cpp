// Codex's turn index (thread_history_1.sqlite) through the history commands: a sync to a longer
// or a shorter provider id and a restore change each session file's first line, and every byte
// offset of that conversation after the line moves with its later lines, in the same run.
#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/thread_history_index.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

const char* const two_turns = "sessions/2026/12/16/rollout-two-turns.jsonl";
const char* const archived = "archived_sessions/rollout-archived.jsonl";
const char* const already_synced = "sessions/2026/12/16/rollout-already-synced.jsonl";

// The offset key of where the numbered turn of the file named `stem` starts.
std::string turn_key(const std::string& stem, int turn) {
    const std::string thread = thread_id_for(stem);
    return thread + "|" + thread + "-turn-" + std::to_string(turn) + "|start";
}

class ThreadHistoryIndexTest : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.uuid_conversation_ids();
        builder_.database("state_5.sqlite", {{"rollout-two-turns", "openai", 0}}, /*wal=*/true);
        files_ = {builder_.rollout(two_turns, "openai", 4), builder_.rollout(archived, "azure", 7),
                  builder_.rollout(already_synced, "morvale", 3)};
    }

    app::Reply sync_to(const std::string& provider) {
        return call("sync_codex_history", {{"options", {{"targetProvider", provider}}}});
    }

    std::vector<fs::path> files_;
};

TEST_F(ThreadHistoryIndexTest, SyncsAndARestoreKeepEveryOffsetOnItsLine) {
    thread_history_index(home(), files_);
    const auto lines = thread_history_lines(home(), files_);
    const auto offsets = thread_history_offsets(home());
    ASSERT_EQ(lines.size(), 19u);

    // Longer by 20 bytes, then shorter than the original, then the first backup put back.
    const std::string longer = "openai-relay-with-a-20b-longer";
    std::string first_backup;
    for (const std::string& provider : {longer, std::string("x")}) {
        SCOPED_TRACE(provider);
        const app::Reply synced = sync_to(provider);
        ASSERT_TRUE(synced.resolved()) << synced.value().dump();
        if (first_backup.empty())
            first_backup = fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        EXPECT_EQ(thread_history_lines(home(), files_), lines);
    }
    const auto now = thread_history_offsets(home());
    const std::string first_turn = turn_key("rollout-two-turns", 1);
    EXPECT_NE(now.at(first_turn), offsets.at(first_turn));
    for (const auto& [key, offset] : offsets) {
        if (key.starts_with("not-in-this-home|")) {
            EXPECT_EQ(now.at(key), offset) << key;
        }
    }

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", first_backup}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_EQ(thread_history_offsets(home()), offsets) << "the first line is as before the syncs";
    EXPECT_EQ(thread_history_lines(home(), files_), lines);
    EXPECT_FALSE(fs::exists(home() / "tmp/thread-index-shifts") &&
                 !fs::is_empty(home() / "tmp/thread-index-shifts"));
}

// An index that cannot be read, found while the restore stages its files, fails the restore naming
// the index: its offsets are never left behind their lines without a word.
TEST_F(ThreadHistoryIndexTest, AnIndexThatCannotBeReadFailsTheRestoreNamingIt) {
    thread_history_index(home(), files_);
    const app::Reply synced = sync_to("openai-relay-with-a-20b-longer");
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    const std::string backup = fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
    write_text(home() / "thread_history_1.sqlite", "not a database\n");

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup}});
    ASSERT_FALSE(restored.resolved());
    EXPECT_NE(restored.value()["message"].get<std::string>().find("Codex's turn index could not be updated"),
              std::string::npos)
        << restored.value().dump();
}

// Sets the conversation's offsets to `offsets`' values for it, as Codex does when it indexes the
// conversation again.
void reindex(const fs::path& home, const std::string& thread,
             const std::map<std::string, std::int64_t>& offsets) {
    SQLite::Database db((home / "thread_history_1.sqlite").string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement turn(db,
                           "UPDATE thread_turns SET rollout_byte_offset = ?, rollout_end_byte_offset = ? "
                           "WHERE thread_id = ? AND turn_id = ?");
    SQLite::Statement state(
        db, "UPDATE thread_history_projection_state SET next_rollout_byte_offset = ? WHERE thread_id = ?");
    const std::string prefix = thread + "|";
    for (const auto& [key, offset] : offsets) {
        if (!key.starts_with(prefix)) continue;
        const std::string rest = key.substr(prefix.size());
        if (rest == "state|next") {
            state.bind(1, offset);
            state.bind(2, thread);
            state.exec();
            state.reset();
        } else if (rest.ends_with("|start")) {
            const std::string turn_id = rest.substr(0, rest.size() - 6);
            turn.bind(1, offset);
            turn.bind(2, offsets.at(prefix + turn_id + "|end"));
            turn.bind(3, thread);
            turn.bind(4, turn_id);
            turn.exec();
            turn.reset();
        }
    }
}

// Session files gone while their conversations stay come back whole, their first line as before
// the sync: the offsets the sync moved move back, and those the sync never moved (a file already
// naming the provider, one whose "\r\n" lines the sync wrote back otherwise) or that Codex wrote
// again for the file as it comes back stay where they are.
TEST_F(ThreadHistoryIndexTest, ASessionFileRestoredWholeHasItsOffsetsOnItsLines) {
    struct Case {
        const char* name;
        const char* provider;
        bool reindexed;
    };
    const Case cases[] = {
        {"a longer provider", "openai-relay-with-a-20b-longer", false},
        {"a shorter provider", "x", false},
        {"a longer provider, indexed again for the backup's file", "openai-relay-with-a-20b-longer", true},
        {"a shorter provider, indexed again for the backup's file", "x", true},
        {"the provider one file names already", "morvale", false},
    };
    const char* const crlf = "sessions/2026/12/16/rollout-crlf.jsonl";
    std::string crlf_text = read_text(builder_.rollout(crlf, "openai", 4));
    for (std::size_t at = crlf_text.find('\n'); at != std::string::npos; at = crlf_text.find('\n', at + 2))
        crlf_text.insert(at, "\r");
    write_text(home() / crlf, crlf_text);
    std::vector<fs::path> files = files_;
    files.push_back(home() / crlf);
    std::map<fs::path, std::string> originals;
    for (const fs::path& file : files) originals[file] = read_text(file);
    const std::vector<fs::path> deleted = {home() / two_turns, home() / already_synced, home() / crlf};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [file, text] : originals) write_text(file, text);
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(home() / (std::string("thread_history_1.sqlite") + suffix));
        thread_history_index(home(), files);
        const auto lines = thread_history_lines(home(), files);
        const auto offsets = thread_history_offsets(home());

        const app::Reply synced = sync_to(c.provider);
        ASSERT_TRUE(synced.resolved()) << synced.value().dump();
        const std::string backup =
            fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        for (const fs::path& file : deleted) {
            fs::remove(file);
            if (c.reindexed) reindex(home(), thread_id_for(file.stem().string()), offsets);
        }

        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup}});
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(restored.value()["restoredDeletedSessionFiles"], deleted.size());
        for (const auto& [file, text] : originals) EXPECT_EQ(read_text(file), text) << file;
        EXPECT_EQ(thread_history_lines(home(), files), lines);
        EXPECT_EQ(thread_history_offsets(home()), offsets);
        EXPECT_FALSE(has_interrupted_index_shifts(home()));
    }
}

// No index, or one from before the offset columns: the sync and the restore work as before and
// leave it as it is.
TEST_F(ThreadHistoryIndexTest, AHomeWithoutTheIndexOrItsColumnsChangesNothingThere) {
    struct Case {
        const char* name;
        const char* schema;
    };
    const Case cases[] = {
        {"no index", nullptr},
        {"no offset columns",
         "CREATE TABLE thread_turns (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, status TEXT);"
         "INSERT INTO thread_turns VALUES ('rollout-two-turns', 'a', 'completed')"},
        {"no tables",
         "CREATE TABLE unrelated (thread_id TEXT, rollout_byte_offset INTEGER);"
         "INSERT INTO unrelated VALUES ('rollout-two-turns', 5)"},
    };
    const std::string original = read_text(home() / two_turns);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path index = home() / "thread_history_1.sqlite";
        fs::remove(index);
        if (c.schema)
            SQLite::Database(index.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec(c.schema);
        const auto before = c.schema ? read_text(index) : std::string();

        const app::Reply synced = sync_to("openai-relay-with-a-20b-longer");
        ASSERT_TRUE(synced.resolved()) << synced.value().dump();
        EXPECT_NE(read_text(home() / two_turns), original);
        const std::string backup =
            fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup}});
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(read_text(home() / two_turns), original);

        EXPECT_EQ(fs::exists(index), c.schema != nullptr);
        if (c.schema) {
            EXPECT_EQ(read_text(index), before);
        }
    }
}

// More conversations than one transaction takes: their shifts are committed in several batches
// while the renames go on, and every offset ends on its line.
TEST_F(ThreadHistoryIndexTest, ASyncOfManyConversationsKeepsEveryOffsetOnItsLine) {
    std::vector<fs::path> files = files_;
    for (int i = 0; i < 1200; ++i) {
        const std::string folder = "sessions/2026/12/" + std::to_string(10 + i % 7) + "/";
        files.push_back(builder_.rollout(folder + "rollout-many-" + std::to_string(i) + ".jsonl",
                                         i % 2 ? "openai" : "azure", 2 + i % 3, 40));
    }
    thread_history_index(home(), files);
    const auto lines = thread_history_lines(home(), files);

    const app::Reply synced = sync_to("openai-relay-with-a-20b-longer");
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    EXPECT_EQ(thread_history_lines(home(), files), lines);
    EXPECT_NE(
        thread_history_offsets(home()).at(turn_key("rollout-many-7", 1)),
        static_cast<std::int64_t>(session_meta_line(thread_id_for("rollout-many-7"), "openai").size() + 1));
    EXPECT_FALSE(has_interrupted_index_shifts(home()));
}

// A run killed between a file's rename and its shift's commit: the next start shifts the offsets
// once, from a journal line or from the single record an older version wrote, passes over a line
// cut short and a shift cancelled after it was written, and leaves nothing behind.
TEST_F(ThreadHistoryIndexTest, AShiftLeftByAKilledRunIsFinishedOnceFromEitherRecordForm) {
    struct Case {
        const char* name;
        const char* record_name;
        bool cancelled;
    };
    const Case cases[] = {
        {"an older version's record", "0f3a9c.json", false},
        {"a journal line", "shifts-41-1797395621000.jsonl", false},
        {"a journal line, then its cancel", "shifts-41-1797395621000.jsonl", true},
    };
    const std::string original = read_text(home() / two_turns);
    const std::string thread = thread_id_for("rollout-two-turns");
    const fs::path folder = home() / "tmp/thread-index-shifts";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(home() / (std::string("thread_history_1.sqlite") + suffix));
        write_text(home() / two_turns, original);
        thread_history_index(home(), files_);
        const auto lines = thread_history_lines(home(), files_);
        const auto offsets = thread_history_offsets(home());

        // The first line renamed into place 23 bytes longer, its shift not yet committed.
        const std::size_t old_end = original.find('\n') + 1;
        const std::string longer = "openai-relay-longer-by-23-b";
        std::string renamed = original;
        renamed.replace(original.find("\"openai\""), 8, "\"" + longer + "\"");
        write_text(home() / two_turns, renamed);
        std::int64_t sum = 0;
        std::int64_t shifted = 0;
        for (const auto& [key, offset] : offsets) {
            if (!key.starts_with(thread + "|")) continue;
            sum += offset;
            shifted += offset >= static_cast<std::int64_t>(old_end) ? 1 : 0;
        }
        nlohmann::ordered_json record = {{"threadId", thread}, {"file", (home() / two_turns).string()},
                                         {"oldEnd", old_end},  {"newEnd", renamed.find('\n') + 1},
                                         {"offsetSum", sum},   {"shiftedOffsets", shifted}};
        std::string text;
        if (std::string(c.record_name).ends_with(".jsonl")) {
            text = record.dump() + "\n";
            if (c.cancelled) {
                record["cancelled"] = true;
                text += record.dump() + "\n";
            }
            // Cut short by the kill, for a file never renamed.
            text += R"({"threadId":"rollout-archived","file":")";
        } else {
            text = record.dump(2);
        }

        // Twice: a record whose shift is done already moves nothing.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            write_text(folder / c.record_name, text);
            EXPECT_TRUE(has_interrupted_index_shifts(home()));
            EXPECT_EQ(finish_interrupted_index_shifts(home()), std::vector<std::string>());
            if (c.cancelled) {
                EXPECT_EQ(thread_history_offsets(home()), offsets);
            } else {
                EXPECT_EQ(thread_history_lines(home(), files_), lines);
            }
            EXPECT_FALSE(has_interrupted_index_shifts(home()));
        }
    }
}

// A session file whose last line a killed Codex left without its line break: the sync ends the
// line, and every line start before it, and the index's end of what it read, move by the first
// line's change; the restore, in place or of a file gone since, takes the break off again and
// every offset back, unless Codex indexed the ended line since: then the break stays.
TEST_F(ThreadHistoryIndexTest, ALastLineCutShortMovesWithTheFirstLineBothWays) {
    const char* const cut = "sessions/2026/12/16/rollout-cut-last-line.jsonl";
    const fs::path file = builder_.rollout(cut, "openai", 4);
    std::vector<fs::path> files = files_;
    files.push_back(file);
    thread_history_index(home(), files);
    // Indexed up to its last whole line, then cut in the middle of the next.
    write_text(file, read_text(file) + R"({"timestamp":"2025-09-30T08:13:09.000Z","type":"response_it)");
    const std::string original = read_text(file);
    const auto lines = thread_history_lines(home(), files);
    const auto offsets = thread_history_offsets(home());
    const fs::path index = home() / "thread_history_1.sqlite";
    const fs::path index_copy = root_ / "index-before.sqlite";
    fs::copy_file(index, index_copy);

    enum class After { nothing, file_gone, ended_line_indexed };
    for (const After after : {After::nothing, After::file_gone, After::ended_line_indexed}) {
        SCOPED_TRACE(static_cast<int>(after));
        const bool gone = after == After::file_gone;
        write_text(file, original);
        fs::copy_file(index_copy, index, fs::copy_options::overwrite_existing);
        const app::Reply synced = sync_to("openai-relay-with-a-20b-longer");
        ASSERT_TRUE(synced.resolved()) << synced.value().dump();
        EXPECT_EQ(read_text(file).back(), '\n');
        EXPECT_EQ(thread_history_lines(home(), files), lines);
        EXPECT_NE(thread_history_offsets(home()), offsets);

        if (gone) fs::remove(file);
        if (after == After::ended_line_indexed) {
            SQLite::Database db(index.string(), SQLite::OPEN_READWRITE);
            SQLite::Statement next(db,
                                   "UPDATE thread_history_projection_state SET next_rollout_byte_offset = ? "
                                   "WHERE thread_id = ?");
            next.bind(1, static_cast<std::int64_t>(fs::file_size(file)));
            next.bind(2, thread_id_for(file.stem().string()));
            next.exec();
        }
        const std::string backup =
            fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup}});
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        if (after == After::ended_line_indexed) {
            EXPECT_EQ(read_text(file), original + "\n");
            for (const auto& [key, line] : thread_history_lines(home(), files))
                EXPECT_EQ(line.find("inside"), std::string::npos) << key << ": " << line;
            continue;
        }
        EXPECT_EQ(read_text(file), original);
        EXPECT_EQ(thread_history_offsets(home()), offsets);
        EXPECT_FALSE(has_interrupted_index_shifts(home()));
    }
}

// The user edits a synced file's first line by hand before the restore. Offsets on the lines of the
// file as it is then (an edit of the same length, Codex indexing the edited file again) move by the
// difference between that line and the one put back; offsets still where the sync put them move by
// the difference between the sync's line and the one put back; offsets on the lines of neither are
// left as they are.
TEST_F(ThreadHistoryIndexTest, ARestoreAfterAFirstLineEditedByHandKeepsEveryOffsetOnItsLine) {
    enum class Index { as_synced, indexed_again, on_no_line };
    struct Case {
        const char* name;
        const char* by;
        Index index;
    };
    const Case cases[] = {
        {"the same length", "/home/user/projects/ape", Index::as_synced},
        {"longer, indexed again", "/home/user/projects/another-app", Index::indexed_again},
        {"longer, never indexed again", "/home/user/projects/another-app", Index::as_synced},
        {"shorter, never indexed again", "/app", Index::as_synced},
        {"longer, offsets on no line", "/home/user/projects/another-app", Index::on_no_line},
    };
    const std::string replaced = "/home/user/projects/app";
    const fs::path file = home() / two_turns;
    const std::string original = read_text(file);
    const std::string thread = thread_id_for("rollout-two-turns");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file, original);
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(home() / (std::string("thread_history_1.sqlite") + suffix));
        thread_history_index(home(), files_);
        const auto lines = thread_history_lines(home(), files_);
        const app::Reply synced = sync_to("openai-relay-with-a-20b-longer");
        ASSERT_TRUE(synced.resolved()) << synced.value().dump();

        std::string edited = read_text(file);
        edited.replace(edited.find(replaced), replaced.size(), c.by);
        write_text(file, edited);
        if (c.index == Index::indexed_again) {
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::remove(home() / (std::string("thread_history_1.sqlite") + suffix));
            thread_history_index(home(), files_);
        } else if (c.index == Index::on_no_line) {
            SQLite::Database db((home() / "thread_history_1.sqlite").string(), SQLite::OPEN_READWRITE);
            db.exec(
                "UPDATE thread_turns SET rollout_byte_offset = rollout_byte_offset + 3 WHERE thread_id = '" +
                thread + "'");
        }
        const auto before_restore = thread_history_offsets(home());
        const std::string backup =
            fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup}});
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(read_text(file), original);
        if (c.index == Index::on_no_line) {
            for (const auto& [key, offset] : thread_history_offsets(home())) {
                if (key.starts_with(thread + "|")) {
                    EXPECT_EQ(offset, before_restore.at(key)) << key;
                }
            }
        } else {
            EXPECT_EQ(thread_history_lines(home(), files_), lines);
        }
        EXPECT_FALSE(has_interrupted_index_shifts(home()));
    }
}

}  // namespace
}  // namespace varnel::codex_sync
