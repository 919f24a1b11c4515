#pragma once

// Lays out a Codex home the way Codex writes one (config.toml, the two history databases,
// rollout files with session-meta first lines, the desktop global state) and takes snapshots of
// it: every file's bytes and every `threads` row. Shared by the tests and the benchmark.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/test_files.hpp"

namespace varnel::codex_sync::testing {

namespace fs = std::filesystem;

using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// A session-meta line as Codex writes it, the provider inside `payload`.
inline std::string session_meta_line(const std::string& id, const std::optional<std::string>& provider,
                                     const std::string& cwd = "/home/user/projects/app") {
    std::string line =
        R"({"timestamp":"2025-09-30T08:12:44.101Z","type":"session_meta","payload":{"id":")" + id +
        R"(","timestamp":"2025-09-30T08:12:44.098Z","cwd":")" + cwd +
        R"(","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":null,"source":"cli")";
    if (provider) line += R"(,"model_provider":")" + *provider + "\"";
    line +=
        R"(,"git":{"commit_hash":"4f1c2d9e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e","branch":"main","repository_url":"git@example.com:user/app.git"}}})";
    return line;
}

// The conversation id of the session file named `stem`, as Codex names its conversations (a UUID):
// the one that ends the name of a file named as Codex names them, else one made from the name, the
// same each time.
inline std::string thread_id_for(const std::string& stem) {
    if (stem.size() >= 36) {
        const std::string tail = stem.substr(stem.size() - 36);
        if (tail[8] == '-' && tail[13] == '-' && tail[18] == '-' && tail[23] == '-' &&
            tail.find_first_not_of("0123456789abcdef-") == std::string::npos)
            return tail;
    }
    std::string hex;
    for (std::uint64_t seed : {14695981039346656037ull, 1099511628211ull}) {
        std::uint64_t hash = seed;
        for (const char c : stem) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        for (int shift = 60; shift >= 0; shift -= 4) hex.push_back("0123456789abcdef"[(hash >> shift) & 15]);
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20, 12);
}

// One conversation line of a rollout file, padded to about `bytes` bytes.
inline std::string response_line(std::size_t index, std::size_t bytes) {
    std::string text =
        R"({"timestamp":"2025-09-30T08:13:0)" + std::to_string(index % 10) +
        R"(.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")";
    const std::size_t pad = bytes > text.size() + 8 ? bytes - text.size() - 8 : 1;
    text.append(pad, static_cast<char>('a' + index % 26));
    text += R"("}]}})";
    return text;
}

struct ThreadRow {
    std::string id;
    std::optional<std::string> provider;
    std::optional<std::int64_t> has_user_event;
};

class CodexHomeBuilder {
public:
    explicit CodexHomeBuilder(fs::path home) : home_(std::move(home)) { fs::create_directories(home_); }

    const fs::path& home() const { return home_; }

    void config(const std::string& provider) {
        write_text(home_ / "config.toml", "model = \"gpt-5\"\nmodel_provider = \"" + provider +
                                              "\"\n\n[model_providers.morvale]\nname = \"Morvale\"\n"
                                              "base_url = \"https://relay.example/v1\"\n\n"
                                              "[model_providers.openai]\nname = \"OpenAI\"\n");
    }

    // A `threads` table as Codex's databases hold it; `wal` leaves the database in WAL mode.
    void database(const std::string& name, const std::vector<ThreadRow>& rows, bool wal = false) {
        SQLite::Database db((home_ / name).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        if (wal) db.exec("PRAGMA journal_mode=WAL");
        db.exec(
            "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, "
            "updated_at INTEGER, source TEXT, model_provider TEXT, cwd TEXT, title TEXT, "
            "has_user_event INTEGER)");
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db,
                                 "INSERT INTO threads VALUES (?, ?, 1727683964, 1727684000, 'cli', ?, "
                                 "'/home/user/projects/app', 'Fix the build', ?)");
        for (const ThreadRow& row : rows) {
            insert.bind(1, row.id);
            insert.bind(2, "sessions/2025/09/30/rollout-" + row.id + ".jsonl");
            if (row.provider)
                insert.bind(3, *row.provider);
            else
                insert.bind(3);
            if (row.has_user_event)
                insert.bind(4, *row.has_user_event);
            else
                insert.bind(4);
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }

    // A rollout file of `lines` conversation lines after its session-meta line.
    fs::path rollout(const std::string& relative, const std::optional<std::string>& provider, int lines = 3,
                     std::size_t line_bytes = 120) {
        const std::string stem = fs::path(relative).stem().string();
        std::string text = session_meta_line(uuid_ids_ ? thread_id_for(stem) : stem, provider) + "\n";
        for (int i = 0; i < lines; ++i) text += response_line(static_cast<std::size_t>(i), line_bytes) + "\n";
        write_text(home_ / relative, text);
        return home_ / relative;
    }

    // From here on, rollout files name their conversation by a UUID (thread_id_for), as Codex does
    // and as its turn index needs; otherwise by the file's stem, which names no conversation Codex
    // could lock or index.
    void uuid_conversation_ids() { uuid_ids_ = true; }

    void global_state(const std::string& text) { write_text(home_ / ".codex-global-state.json", text); }

private:
    fs::path home_;
    bool uuid_ids_ = false;
};

// Where each line of the file starts, and the file's end after them.
inline std::vector<std::int64_t> line_starts(const std::string& bytes) {
    std::vector<std::int64_t> starts = {0};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && i + 1 < bytes.size()) starts.push_back(static_cast<std::int64_t>(i) + 1);
    }
    if (!bytes.empty()) starts.push_back(static_cast<std::int64_t>(bytes.size()));
    return starts;
}

// Codex's turn index tables as Codex creates them, in WAL mode.
inline void create_thread_history_tables(SQLite::Database& db) {
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(
        "CREATE TABLE thread_turns (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, rollout_ordinal INTEGER "
        "NOT NULL, status TEXT NOT NULL, error_json TEXT, started_at INTEGER, completed_at INTEGER, "
        "duration_ms INTEGER, first_user_item_id TEXT, final_agent_item_id TEXT, rollout_byte_offset "
        "INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER, root_turn_id TEXT, PRIMARY "
        "KEY (thread_id, turn_id))");
    db.exec(
        "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY, next_rollout_byte_offset "
        "INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL)");
}

// Codex's turn index (thread_history_1.sqlite, in WAL mode, its tables as Codex creates them) of
// the conversations in the listed session files, each under its thread_id_for (the id its first
// line names when the builder wrote it with uuid_conversation_ids): one
// turn for every two lines after the first, with the byte offsets where it starts and ends, and
// where the next line goes. `other_rows` adds a conversation with no file in the home.
inline void thread_history_index(const fs::path& home, const std::vector<fs::path>& files,
                                 bool other_rows = true) {
    SQLite::Database db((home / "thread_history_1.sqlite").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    create_thread_history_tables(db);
    SQLite::Transaction transaction(db);
    SQLite::Statement turn(db,
                           "INSERT INTO thread_turns VALUES (?, ?, ?, 'completed', NULL, 1797395621, "
                           "1797395622, 1120, NULL, NULL, ?, ?, ?, ?)");
    SQLite::Statement state(db, "INSERT INTO thread_history_projection_state VALUES (?, ?, ?)");
    auto add = [&](const std::string& thread, const std::vector<std::int64_t>& starts) {
        const int lines = static_cast<int>(starts.size()) - 1;
        for (int first = 1; first < lines; first += 2) {
            const int end = std::min(first + 2, lines);
            const std::string id = thread + "-turn-" + std::to_string(first);
            turn.bind(1, thread);
            turn.bind(2, id);
            turn.bind(3, first);
            turn.bind(4, starts[static_cast<std::size_t>(first)]);
            turn.bind(5, end - 1);
            turn.bind(6, starts[static_cast<std::size_t>(end)]);
            turn.bind(7, id);
            turn.exec();
            turn.reset();
        }
        state.bind(1, thread);
        state.bind(2, starts.back());
        state.bind(3, lines);
        state.exec();
        state.reset();
    };
    for (const fs::path& file : files) add(thread_id_for(file.stem().string()), line_starts(read_text(file)));
    if (other_rows) add("not-in-this-home", {0, 700, 1400, 2100, 2800, 3500});
    transaction.commit();
}

// Every byte offset of the turn index by "{thread}|{turn or state}|{column}".
inline std::map<std::string, std::int64_t> thread_history_offsets(const fs::path& home) {
    std::map<std::string, std::int64_t> offsets;
    SQLite::Database db((home / "thread_history_1.sqlite").string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement turns(
        db, "SELECT thread_id, turn_id, rollout_byte_offset, rollout_end_byte_offset FROM thread_turns");
    while (turns.executeStep()) {
        const std::string key = turns.getColumn(0).getString() + "|" + turns.getColumn(1).getString();
        offsets[key + "|start"] = turns.getColumn(2).getInt64();
        offsets[key + "|end"] = turns.getColumn(3).getInt64();
    }
    SQLite::Statement states(
        db, "SELECT thread_id, next_rollout_byte_offset FROM thread_history_projection_state");
    while (states.executeStep())
        offsets[states.getColumn(0).getString() + "|state|next"] = states.getColumn(1).getInt64();
    return offsets;
}

// For each offset of a conversation with a file in `files`: the number of the line it starts
// ("line N"; the file's end counts as the line after the last), or where it falls when that is
// no line start. What a correct index keeps however the first line changes.
inline std::map<std::string, std::string> thread_history_lines(const fs::path& home,
                                                               const std::vector<fs::path>& files) {
    std::map<std::string, std::vector<std::int64_t>> starts;
    for (const fs::path& file : files)
        starts[thread_id_for(file.stem().string())] = line_starts(read_text(file));
    std::map<std::string, std::string> lines;
    for (const auto& [key, offset] : thread_history_offsets(home)) {
        auto found = starts.find(key.substr(0, key.find('|')));
        if (found == starts.end()) continue;
        const auto& at = found->second;
        auto line = std::find(at.begin(), at.end(), offset);
        lines[key] = line == at.end() ? "byte " + std::to_string(offset) + " inside a line"
                                      : "line " + std::to_string(line - at.begin());
    }
    return lines;
}

// Every regular file below the home by relative path, leaving out what the history operations
// add of their own (backups, the lock folders, safety copies) and, when asked, the databases.
inline std::map<std::string, std::string> file_snapshot(const fs::path& home, bool with_databases) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), home).string();
        if (relative.rfind("backups_state", 0) == 0 || relative.rfind("tmp", 0) == 0 ||
            relative.rfind("thread-writer-locks", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        if (relative.find(".history-management-") != std::string::npos) continue;
        // Left by a run killed before it put its rewrite in place.
        if (relative.find(".history-sync-tmp") != std::string::npos) continue;
        if (relative == ".codex-global-state.json.bak") continue;
        if (!with_databases && relative.find(".sqlite") != std::string::npos) continue;
        files[relative] = read_text(it->path());
    }
    return files;
}

// Every file below the home, nothing left out, with its bytes: what "changes nothing" compares.
inline std::map<std::string, std::string> whole_tree(const fs::path& home) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), home).string();
        files[relative] = it->is_regular_file() ? read_text(it->path()) : std::string("<folder>");
    }
    return files;
}

// Every row of `threads`, each as one text, ordered by id.
inline std::vector<std::string> thread_rows(const fs::path& database) {
    std::vector<std::string> rows;
    // A writer of the test's own may hold the database: wait for it as any reader would.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement query(db, "SELECT * FROM threads ORDER BY id");
    while (query.executeStep()) {
        std::string row;
        for (int i = 0; i < query.getColumnCount(); ++i) {
            row += query.getColumn(i).isNull() ? std::string("<null>") : query.getColumn(i).getString();
            row += '|';
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace varnel::codex_sync::testing
