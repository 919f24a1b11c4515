#include "codex_sync/restore_index_shift.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_sync/conversation_id.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;

// Whether the file has a line starting at `offset` (its end counts when it ends a line).
bool starts_line(int fd, off_t size, std::int64_t offset) {
    if (offset == 0) return true;
    if (offset < 0 || offset > size) return false;
    char before = 0;
    return ::pread(fd, &before, 1, static_cast<off_t>(offset - 1)) == 1 && before == '\n';
}

// Just past the first line the sync to `synced_provider` wrote in place of the copy's, `meta`;
// nothing when that sync left the line as it was.
std::optional<std::int64_t> synced_first_line_end(nlohmann::json meta, std::string_view synced_provider) {
    if (synced_provider.empty() || !retarget_session_meta(meta, std::string(synced_provider)))
        return std::nullopt;
    try {
        return static_cast<std::int64_t>(meta.dump().size()) + 1;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a line the sync could not write, and left as it was
    }
}

// Whether the offsets were written for the file as the sync left it, `synced_end` its first
// line's end and the copy's later lines after it, and not for the copy itself: an index Codex
// rebuilt for the copy's content, or any other, is left as it is. Offsets past both files' ends
// were written for lines the backup never held, and tell nothing.
bool indexed_for_synced_file(const OpenCopy& copy, std::int64_t synced_end,
                             const std::vector<std::int64_t>& offsets) {
    const std::int64_t change = copy.head.end - synced_end;
    const std::int64_t synced_size = copy.size - change;
    bool fits_synced = true;
    bool fits_copy = true;
    bool told = false;
    for (const std::int64_t offset : offsets) {
        if (offset > std::max<std::int64_t>(copy.size, synced_size)) continue;
        told = true;
        fits_copy = fits_copy && starts_line(copy.fd.get(), copy.size, offset);
        fits_synced =
            fits_synced &&
            (offset == 0 || (offset >= synced_end && starts_line(copy.fd.get(), copy.size, offset + change)));
    }
    return told && fits_synced && !fits_copy;
}

// Whether each offset the change moves sits where a line of the live file starts, its end
// included: an index of the file as it is, whatever first line it has. With `cut_end`, the restore
// takes off the line break a sync gave a last line cut short: every line start before it keeps its
// place, the file's end moves to the cut line's end, and that break's end is no line start.
bool on_live_line_starts(int live, off_t live_size, const std::vector<std::int64_t>& offsets,
                         const FirstLineChange& change, bool cut_end) {
    for (const std::int64_t offset : offsets) {
        if (!change.moves(offset)) continue;
        const bool file_end = offset == live_size;
        const bool on_line =
            cut_end ? offset < live_size && (starts_line(live, live_size, offset) || offset == live_size - 1)
                    : file_end || starts_line(live, live_size, offset);
        if (!on_line) return false;
    }
    return true;
}

// Whether the plan puts back the copy's later lines in place of the same lines the sync wrote
// back, a last line cut short ended with a line break.
bool puts_back_cut_line(const OpenCopy& copy, const RestPlan& plan, const FirstLine& live_head,
                        off_t live_size) {
    const bool rest_kept = plan.copy_end == copy.head.end && plan.live_from == live_head.end;
    return !rest_kept && plan.copy_end == copy.size && plan.live_from == live_size &&
           !rest_shape(copy.fd.get(), copy.head.end, copy.size).carriage_return;
}

// The copy's first line as read_first_rollout_line gives it, parsed: read through the open copy,
// whose bytes are the ones put back.
std::optional<nlohmann::json> copy_meta(const OpenCopy& copy) {
    const auto length = static_cast<std::size_t>(copy.head.end);
    if (length == 0 || length > max_session_meta_bytes + 2) return std::nullopt;
    std::string line(length, '\0');
    if (::pread(copy.fd.get(), line.data(), length, 0) != static_cast<ssize_t>(length)) return std::nullopt;
    if (line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.size() > max_session_meta_bytes || !util::is_valid_utf8(line))
        return std::nullopt;
    auto meta = parse_session_meta(line);
    if (!meta) return std::nullopt;
    return std::move(meta).value();
}

// The offsets as they would be in the live file had its first line ended at `live_end` and not at
// `indexed_end`.
std::vector<std::int64_t> offsets_in_live_file(std::vector<std::int64_t> offsets, std::int64_t indexed_end,
                                               std::int64_t live_end) {
    for (std::int64_t& offset : offsets) {
        if (offset >= indexed_end) offset += live_end - indexed_end;
    }
    return offsets;
}

}  // namespace

RestShape rest_shape(int fd, off_t from, off_t to) {
    std::array<char, chunk_bytes> buffer{};
    char last = '\n';
    while (from < to) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(to - from, chunk_bytes));
        const ssize_t got = ::pread(fd, buffer.data(), wanted, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (chunk.find('\r') != std::string_view::npos) return RestShape{true, false};
        last = chunk.back();
        from += got;
    }
    return RestShape{false, last == '\n'};
}

base::Result<std::optional<FirstLineChange>> prepare_whole_index_shift(ThreadHistoryIndex* index,
                                                                       const OpenCopy& copy,
                                                                       const fs::path& target,
                                                                       std::string_view synced_provider) {
    const auto none = std::optional<FirstLineChange>();
    if (index == nullptr || synced_provider.empty() || !copy.head.broken) return none;
    // Later lines the sync wrote back with "\n" for "\r\n" moved by more than the first line: the
    // sync left the index to Codex. A last line it only ended moved by the first line's change.
    if (rest_shape(copy.fd.get(), copy.head.end, copy.size).carriage_return) return none;
    auto meta = copy_meta(copy);
    if (!meta) return none;
    const std::optional<std::string> thread = session_conversation_id(*meta, target);
    if (!thread) return none;
    const std::optional<std::int64_t> synced = synced_first_line_end(*meta, synced_provider);
    if (!synced || *synced == copy.head.end) return none;
    const std::int64_t synced_end = *synced;
    auto offsets = index->offsets_of(*thread);
    if (!offsets) return offsets.error();
    if (!indexed_for_synced_file(copy, synced_end, *offsets)) return none;
    FirstLineChange change{*thread, target, synced_end, copy.head.end};
    auto prepared = index->prepare(change);
    if (!prepared) return prepared.error();
    if (!*prepared) return none;
    return std::optional<FirstLineChange>(std::move(change));
}

base::Result<bool> ended_line_indexed(ThreadHistoryIndex* index, const OpenCopy& copy, const fs::path& target,
                                      const RestPlan& plan, const FirstLine& live_head, off_t live_size) {
    if (index == nullptr || !puts_back_cut_line(copy, plan, live_head, live_size)) return false;
    const auto meta = copy_meta(copy);
    const std::optional<std::string> thread = meta ? session_conversation_id(*meta, target) : std::nullopt;
    if (!thread) return false;
    auto offsets = index->offsets_of(*thread);
    if (!offsets) return offsets.error();
    return std::find(offsets->begin(), offsets->end(), static_cast<std::int64_t>(live_size)) !=
           offsets->end();
}

base::Result<std::optional<FirstLineChange>> prepare_index_shift(ThreadHistoryIndex* index,
                                                                 const OpenCopy& copy, const fs::path& target,
                                                                 const RestPlan& plan, int live,
                                                                 const FirstLine& live_head, off_t live_size,
                                                                 std::string_view synced_provider) {
    const auto none = std::optional<FirstLineChange>();
    const bool rest_kept = plan.copy_end == copy.head.end && plan.live_from == live_head.end;
    const bool cut_end = puts_back_cut_line(copy, plan, live_head, live_size);
    if (index == nullptr || !(rest_kept || cut_end) || !copy.head.broken || !live_head.broken) return none;
    auto meta = copy_meta(copy);
    if (!meta) return none;
    std::optional<std::string> thread = session_conversation_id(*meta, target);
    if (!thread) return none;
    FirstLineChange change{*thread, target, live_head.end, copy.head.end};
    auto offsets = index->offsets_of(*thread);
    if (!offsets) return offsets.error();
    if (!on_live_line_starts(live, live_size, *offsets, change, cut_end)) {
        const std::optional<std::int64_t> synced_end = synced_first_line_end(*meta, synced_provider);
        if (!synced_end || *synced_end == live_head.end ||
            !on_live_line_starts(live, live_size, offsets_in_live_file(*offsets, *synced_end, live_head.end),
                                 change, cut_end))
            return none;
        change.old_end = *synced_end;
    }
    if (change.length_change() == 0) return none;
    auto prepared = index->prepare(change);
    if (!prepared) return prepared.error();
    if (!*prepared) return std::optional<FirstLineChange>();
    return std::optional<FirstLineChange>(std::move(change));
}

}  // namespace varnel::codex_sync
