/*
 * Reads the signed-in user's keys and groups from the relay and keeps a local SQLite copy of the
 * key list. Both commands first obtain an access token, returning its error if there is none, and
 * pass it on to the reading functions. The key sync walks the pages, turns each into summaries and
 * hands the full list to the cache writer, whose failure does not change the result. The group
 * listing joins two replies: a failed group call is returned as an error, while failed rates just
 * leave the groups as they were read.
 */
#include "keys/key_list.hpp"

#include <iostream>
#include <map>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "auth/session_store.hpp"
#include "relay/api.hpp"
#include "relay/local_store.hpp"
#include "util/database.hpp"
#include "util/time.hpp"

namespace varnel::keys {
namespace {

// The text is built from the constant the check compares with, so message and limit stay in step.
base::CommandError too_many_keys() {
    return base::new_command_error(
        base::ErrorCode::invalid_input,
        "API key list exceeds the supported limit of " + std::to_string(max_synced_keys) + " records.");
}

// The user's own rate per group id text; none when the call or its reply fails in any way.
std::optional<std::map<std::string, double>> read_user_rates(const RelayContext& relay,
                                                             const std::string& access_token) {
    base::Result<nlohmann::json> data =
        relay::relay_get(*relay.client, relay.endpoints.api_base, "groups/rates", {}, access_token);
    // A reply that is null, a list or a scalar counts as a failure. An empty object gives an empty
    // map instead, which the caller treats the same way.
    if (!data || !data->is_object()) return std::nullopt;
    std::map<std::string, double> rates;
    for (auto it = data->begin(); it != data->end(); ++it) {
        // One rate that is not a number discards the whole reply, so groups never receive a
        // partial set of rates.
        if (!it.value().is_number()) return std::nullopt;
        rates[it.key()] = it.value().get<double>();
    }
    return rates;
}

// Binds by position, so the order here must match ?1 to ?12 in the statement prepared by
// write_key_metadata_cache. That one statement serves every row; the reset at the end lets it be
// bound and run again.
void insert_row(SQLite::Statement& insert, const KeySummary& s, const std::string& synced_at) {
    insert.bind(1, static_cast<int64_t>(s.id));
    insert.bind(2, s.name);
    insert.bind(3, s.masked_key);
    // Derived from usable, not from s.status, so this column and the usable column cannot
    // disagree.
    insert.bind(4, s.usable ? "active" : "inactive");
    insert.bind(5, s.group_name);
    insert.bind(6, s.platform);
    insert.bind(7, s.quota);
    insert.bind(8, s.quota_used);
    insert.bind(9, s.expires_at);
    insert.bind(10, s.last_used_at);
    insert.bind(11, s.usable ? 1 : 0);
    insert.bind(12, synced_at);
    insert.exec();
    insert.reset();
}

}  // namespace

base::Result<std::vector<KeySummary>> read_key_list(const RelayContext& relay,
                                                    const std::string& access_token) {
    std::vector<KeySummary> summaries;
    // A page with fewer than 100 summaries ends the walk: 250 keys come as 100, 100 and 50, while
    // exactly 200 need a third, empty page.
    for (int page = 1; page <= max_key_pages; ++page) {
        relay::RelayRequest request = signed_relay_request("GET", "keys", access_token);
        request.query = {{"page", std::to_string(page)}, {"page_size", std::to_string(key_page_size)}};
        base::Result<KeyListData> list = send_signed(relay, std::move(request), read_key_list_data);
        // One failed page fails the whole read and drops the pages gathered so far, so a partial
        // list never replaces the cache.
        if (!list) return std::move(list).error();
        std::vector<KeySummary> page_summaries = key_list_summaries(std::move(list).value());
        const std::size_t yielded = page_summaries.size();
        summaries.insert(summaries.end(), std::make_move_iterator(page_summaries.begin()),
                         std::make_move_iterator(page_summaries.end()));
        // Exactly 2000 summaries pass. With full pages the limit is crossed on page 21, at 2100,
        // long before the page bound.
        if (summaries.size() > max_synced_keys) return too_many_keys();
        if (yielded < static_cast<std::size_t>(key_page_size)) break;
    }
    return summaries;
}

base::Status write_key_metadata_cache(const std::vector<KeySummary>& summaries) {
    base::Result<SQLite::Database> database = relay::open_local_store();
    if (!database) return std::move(database).error();
    // Taken once, so all rows of one sync carry the same time.
    const std::string synced_at = util::format_rfc3339_utc(util::utc_now());
    try {
        // One transaction: a failure, or a second sync writing at the same time, never leaves
        // the table half rewritten.
        SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::IMMEDIATE);
        // Emptying the table first also removes keys the relay no longer lists; an empty list
        // leaves an empty table.
        database->exec("DELETE FROM key_metadata");
        SQLite::Statement insert(
            *database,
            "INSERT INTO key_metadata (id, name, masked_key, status, group_name, platform, "
            "quota, quota_used, expires_at, last_used_at, usable, synced_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        for (const KeySummary& summary : summaries) insert_row(insert, summary, synced_at);
        // If anything above throws, this is not reached and the transaction's destructor rolls
        // back, restoring the deleted rows.
        transaction.commit();
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return {};
}

base::Result<std::vector<KeyGroup>> read_key_groups_with_rates(const RelayContext& relay,
                                                               const std::string& access_token) {
    base::Result<std::vector<KeyGroup>> groups =
        send_signed(relay, signed_relay_request("GET", "groups/available", access_token), read_key_groups);
    if (!groups) return groups;

    const std::optional<std::map<std::string, double>> rates = read_user_rates(relay, access_token);
    if (!rates || rates->empty()) return groups;
    for (KeyGroup& group : *groups) {
        // Rates are keyed by the id as decimal text, so group 7 looks up "7". A group without an
        // entry keeps the user rate its own record carried, if it had one.
        const auto rate = rates->find(std::to_string(group.id));
        if (rate != rates->end()) group.user_rate_multiplier = rate->second;
    }
    return groups;
}

base::Result<std::vector<KeySummary>> sync_keys(const KeysContext& context) {
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    base::Result<std::vector<KeySummary>> summaries = read_key_list(relay_context(context), *token);
    if (!summaries) return summaries;
    if (base::Status cached = write_key_metadata_cache(*summaries); !cached) {
        std::cerr << "key metadata cache failed: " << cached.error().message << std::endl;
    }
    return summaries;
}

base::Result<std::vector<KeyGroup>> list_key_groups(const KeysContext& context) {
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    return read_key_groups_with_rates(relay_context(context), *token);
}

}  // namespace varnel::keys
