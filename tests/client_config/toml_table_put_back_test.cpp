// A removed table written back into a file changed since, from the text it was removed from: it
// comes back with its own lines (comments, key order, sub-tables), between the same neighbouring
// tables when they still stand together, else at the end; lines that cannot be taken as they are
// give way to the table written anew.
#include <gtest/gtest.h>

#include "clients/toml_text_edit.hpp"

namespace varnel::clients {
namespace {

const std::vector<std::string> relay{"model_providers", "tp"};

const std::string head = "# my Codex\nmodel_provider = \"mine\"\n\n";
const std::string mine =
    "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://api.openai.com/v1\"\n";
const std::string relay_lead = "# Relay One, set up by the tool\n";
const std::string relay_lines =
    "[model_providers.tp]\nname = \"Relay One\"   # shown in the picker\n"
    "base_url = \"https://relay.example.com/v1\"\n\n[model_providers.tp.http_headers]\nX-Team = \"a\"\n";
const std::string files = "[mcp_servers.files]\ncommand = \"/usr/bin/files\"\n";
// What `codex mcp add docs-server -- /usr/bin/true` appends.
const std::string added_server = "\n[mcp_servers.docs-server]\ncommand = \"/usr/bin/true\"\n";

toml::table relay_table(const std::string& text) {
    return *toml::parse(text)["model_providers"]["tp"].as_table();
}

std::string removed(const std::string& text) {
    TomlTextEdits edits;
    edits.table = TomlTableEdit{relay, std::nullopt};
    std::optional<std::string> edited = edit_toml_text(text, edits);
    EXPECT_TRUE(edited.has_value());
    return edited.value_or("");
}

std::string insert_before(std::string text, const std::string& marker, const std::string& inserted) {
    const std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at != std::string::npos) text.insert(at, inserted);
    return text;
}

TEST(TomlTablePutBack, TheTableComesBackAsItsCopyHasItInItsPlaceOrAtTheEnd) {
    const std::string middle = head + mine + "\n" + relay_lead + relay_lines + "\n" + files;
    const std::string last = head + mine + "\n" + relay_lead + relay_lines;
    const std::string scattered = head +
                                  relay_lines.substr(0, relay_lines.find("\n[model_providers.tp.http")) +
                                  "\n" + files + "\n[model_providers.tp.http_headers]\nX-Team = \"a\"\n";
    struct Case {
        const char* name;
        std::string copy;                        // the file before the table was removed
        std::string (*since)(std::string live);  // what the user did after
        std::string after;
    };
    const std::vector<Case> cases = {
        {"nothing since: the file as it was", middle, [](std::string live) { return live; }, middle},
        {"a server added at the end: back between its neighbours", middle,
         [](std::string live) { return live + added_server; }, middle + added_server},
        {"the table stood last and a server was added after it: back after the table above", last,
         [](std::string live) { return live + added_server; }, last + added_server},
        {"a table put between its neighbours: at the end", middle,
         [](std::string live) {
             return insert_before(live, "[mcp_servers.files]", "[profiles.fast]\nmodel = \"o4\"\n\n");
         },
         head + mine + "\n" + relay_lead + "\n[profiles.fast]\nmodel = \"o4\"\n\n" + files + "\n" +
             relay_lines},
        {"the table above it removed: at the end", middle,
         [](std::string live) {
             const std::size_t from = live.find("[model_providers.mine]");
             return live.erase(from, live.find(relay_lead) - from);
         },
         head + relay_lead + "\n" + files + "\n" + relay_lines},
        {"its sub-table stood apart in the copy: written anew at the end, with its sub-table", scattered,
         [](std::string live) { return live; },
         head + files +
             "\n[model_providers.tp]\nbase_url = \"https://relay.example.com/v1\"\nname = \"Relay One\"\n\n"
             "[model_providers.tp.http_headers]\nX-Team = \"a\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string live = c.since(removed(c.copy));
        TomlTextEdits put_back;
        put_back.table = TomlTableEdit{relay, relay_table(c.copy), c.copy};
        const std::optional<std::string> edited = edit_toml_text(live, put_back);
        ASSERT_TRUE(edited.has_value());
        EXPECT_EQ(*edited, c.after);
        EXPECT_EQ(relay_table(*edited), relay_table(c.copy));
    }
}

TEST(TomlTablePutBack, LinesThatWouldMeanSomethingElseHereAreNotTaken) {
    // The copy's table lines are right, but the table it names differs from the one to write back
    // (the copy is of another version of the table): the wanted table is written anew.
    const std::string copy = head + mine + "\n" + relay_lead + relay_lines;
    toml::table wanted = relay_table(copy);
    wanted.insert_or_assign("name", "Relay Two");
    TomlTextEdits put_back;
    put_back.table = TomlTableEdit{relay, wanted, copy};
    const std::optional<std::string> edited = edit_toml_text(removed(copy), put_back);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(relay_table(*edited), wanted);
    EXPECT_EQ(edited->find("shown in the picker"), std::string::npos) << *edited;
}

}  // namespace
}  // namespace varnel::clients
