#pragma once

// The purify execution: scans again, keeps the findings the user selected, backs every file it
// may touch up, then removes the selected findings per category. Only selected findings are
// removed; a finding the user left out is never touched, whatever else the scan found.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/write_intent.hpp"
#include "purify/context.hpp"
#include "purify/findings.hpp"

namespace varnel::purify {

struct PurifyOutcome {
    std::string id;
    std::string category;
    std::string title;
    bool success = false;
    std::vector<std::string> changed;
    std::string message;
    // The names the message lists, each whole, so that the page lists them in its own language.
    std::vector<std::string> message_names;
};

struct PurifyReport {
    std::string backup_id;
    std::vector<PurifyOutcome> outcomes;
    std::vector<std::string> warnings;
    std::uint64_t remaining = 0;
};

nlohmann::ordered_json write_purify_report(const PurifyReport& report);

// Two-space indentation, no final line break, members in ascending key order.
std::string write_pretty_json(const nlohmann::json& value);

// `ids` empty means every finding. Fails only when the backup cannot be made, before any change.
// A finding a file of which the backup could not keep is not run: its own outcome (the finding's
// id) fails with "该项未清理：{the file} 无法先备份（{why}）", and the other findings go on.
// The caller holds the configuration-operation lock. What it changes is recorded in the backup
// ahead of each write (write_ahead.hpp); `observer` hears each step ("backup made", "record ahead",
// "category cleaned", "record settled").
base::Result<PurifyReport> purify_selected_findings(const relay::Endpoints& endpoints,
                                                    const std::vector<std::string>& ids,
                                                    const clients::WriteStepObserver& observer = {});

// The command: takes the configuration-operation lock for the whole run.
base::Result<PurifyReport> purify_environment(PurifyContext& context, const std::vector<std::string>& ids);

}  // namespace varnel::purify
