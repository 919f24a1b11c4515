#include "local_bridge/claude_slots.hpp"

namespace varnel::bridge {

base::Result<ClaudeDesktopModels> read_claude_desktop_models(const util::JsonNode& node,
                                                             util::ArrayForm array_form) {
    util::RecordReader r(node, "ClaudeDesktopModels",
                         {{"sonnet"},
                          {"opus"},
                          {"haiku"},
                          {"fable"},
                          {"sonnet1m"},
                          {"opus1m"},
                          {"haiku1m"},
                          {"fable1m"},
                          {"oneMillionContext"}},
                         array_form);
    ClaudeDesktopModels models;
    r.optional("sonnet", models.sonnet);
    r.optional("opus", models.opus);
    r.optional("haiku", models.haiku);
    r.optional("fable", models.fable);
    r.optional("sonnet1m", models.sonnet1m);
    r.optional("opus1m", models.opus1m);
    r.optional("haiku1m", models.haiku1m);
    r.optional("fable1m", models.fable1m);
    r.optional("oneMillionContext", models.one_million_context);
    if (!r.ok()) return r.error();
    return models;
}

nlohmann::ordered_json write_claude_desktop_models(const ClaudeDesktopModels& models) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sonnet"] = models.sonnet;
    out["opus"] = models.opus;
    out["haiku"] = models.haiku;
    out["fable"] = models.fable;
    out["sonnet1m"] = models.sonnet1m;
    out["opus1m"] = models.opus1m;
    out["haiku1m"] = models.haiku1m;
    out["fable1m"] = models.fable1m;
    out["oneMillionContext"] = models.one_million_context;
    return out;
}

}  // namespace varnel::bridge
