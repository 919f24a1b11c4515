// Edits of a TOML file's text: the lines an edit does not need stay byte for byte, and what the
// editor cannot do line by line it refuses.
#include <gtest/gtest.h>

#include "clients/toml_text_edit.hpp"

namespace varnel::clients {
namespace {

const toml::table ours{
    {"base_url", "https://relay.test/v1"}, {"name", "Morvane"}, {"requires_openai_auth", false}};
const std::string ours_text =
    "[model_providers.morvale]\nbase_url = \"https://relay.test/v1\"\nname = \"Morvane\"\n"
    "requires_openai_auth = false\n";

TomlTextEdits apply_edits() {
    TomlTextEdits edits;
    edits.root = {{"model_provider", "morvale"}, {"model", "gpt-5"}};
    edits.table = TomlTableEdit{{"model_providers", "morvale"}, ours};
    return edits;
}

TomlTextEdits removal_edits() {
    TomlTextEdits edits;
    edits.root = {{"model_provider", "openai"}, {"model", std::nullopt}};
    edits.table = TomlTableEdit{{"model_providers", "morvale"}, std::nullopt};
    return edits;
}

TomlTextEdits table_removal(std::vector<std::string> path) {
    TomlTextEdits edits;
    edits.table = TomlTableEdit{std::move(path), std::nullopt};
    return edits;
}

const std::string byte_order_mark = "\xEF\xBB\xBF";

TEST(TomlTextEdit, EditsOnlyTheLinesTheyMust) {
    struct Case {
        const char* name;
        std::string before;
        TomlTextEdits edits;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"empty file", "", apply_edits(), "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n" + ours_text},
        {"values replaced where they stand, comments kept",
         "# my settings\nmodel = 'o4-mini'   # the fast one\napproval_policy = \"never\"\n\n"
         "[mcp_servers.docs]\ncommand = \"docs-server\"\n",
         apply_edits(),
         "# my settings\nmodel = \"gpt-5\"   # the fast one\napproval_policy = \"never\"\nmodel_provider = "
         "\"morvale\"\n\n[mcp_servers.docs]\ncommand = \"docs-server\"\n\n" +
             ours_text},
        {"new keys before the comments that lead to the first table",
         "approval_policy = \"never\"\n\n# servers\n[mcp_servers.docs]\ncommand = \"x\"\n", apply_edits(),
         "approval_policy = \"never\"\nmodel_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n# servers\n"
         "[mcp_servers.docs]\ncommand = \"x\"\n\n" +
             ours_text},
        {"only tables: new keys on top", "[mcp_servers.docs]\ncommand = \"x\"\n", apply_edits(),
         "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n[mcp_servers.docs]\ncommand = \"x\"\n\n" +
             ours_text},
        {"only comments and tables: the file's note stays on top, the table's note with its table",
         "# My config\n\n# servers\n[mcp_servers.docs]\ncommand = \"x\"\n", apply_edits(),
         "# My config\n\nmodel_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n# servers\n[mcp_servers.docs]\n"
         "command = \"x\"\n\n" +
             ours_text},
        {"no table: new keys at the end", "# just a note\n", apply_edits(),
         "# just a note\nmodel_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n" + ours_text},
        {"our table replaced whole with its sub-tables; the next table's comment stays",
         "model = \"gpt-5\"\nmodel_provider = \"morvale\"\n\n[model_providers.morvale]\nenv_key = \"X\"\n"
         "[model_providers.morvale.http_headers]\na = \"b\"\n\n# mine\n[model_providers.local]\nname = "
         "\"L\"\n",
         apply_edits(),
         "model = \"gpt-5\"\nmodel_provider = \"morvale\"\n\n" + ours_text +
             "\n# mine\n[model_providers.local]\nname = \"L\"\n"},
        {"a value that already holds is not rewritten",
         "model = 'gpt-5'\nmodel_provider = 'morvale'\n\n" + ours_text, apply_edits(),
         "model = 'gpt-5'\nmodel_provider = 'morvale'\n\n" + ours_text},
        {"a multi-line value is replaced whole and its inner lines are no headers",
         "model = \"\"\"\n[not.a.table]\n\"\"\"\n[other]\nx = 1\n", apply_edits(),
         "model = \"gpt-5\"\nmodel_provider = \"morvale\"\n[other]\nx = 1\n\n" + ours_text},
        {"windows line ends stay", "model = \"a\"\r\n[other]\r\nx = 1\r\n", apply_edits(),
         "model = \"gpt-5\"\r\nmodel_provider = \"morvale\"\r\n[other]\r\nx = 1\r\n\r\n" +
             std::string("[model_providers.morvale]\r\nbase_url = \"https://relay.test/v1\"\r\nname = "
                         "\"Morvane\"\r\nrequires_openai_auth = false\r\n")},
        {"a last line without a line end gets one", "model = \"a\"", apply_edits(),
         "model = \"gpt-5\"\nmodel_provider = \"morvale\"\n\n" + ours_text},
        {"removal takes our lines and the emptied parent header",
         "model = \"gpt-5\" # ours\nmodel_provider = \"morvale\"\napproval_policy = \"never\"\n\n"
         "[model_providers]\n\n" +
             ours_text + "\n[mcp_servers.docs]\ncommand = \"x\"\n",
         removal_edits(),
         "model_provider = \"openai\"\napproval_policy = \"never\"\n\n\n[mcp_servers.docs]\ncommand = "
         "\"x\"\n"},
        {"a byte-order mark before a first-line header stays in front",
         byte_order_mark + "[mcp_servers.docs] # mine\ncommand = 'x'\n", apply_edits(),
         byte_order_mark +
             "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n[mcp_servers.docs] # mine\n"
             "command = 'x'\n\n" +
             ours_text},
        {"a byte-order mark before a top-level value replaced in place",
         byte_order_mark + "model = 'o4-mini' # mine\n", apply_edits(),
         byte_order_mark + "model = \"gpt-5\" # mine\nmodel_provider = \"morvale\"\n\n" + ours_text},
        {"a byte-order mark before our table, removed",
         byte_order_mark + ours_text + "\n# docs\n[mcp_servers.docs]\ncommand = 'x'\n",
         table_removal({"model_providers", "morvale"}),
         byte_order_mark + "\n# docs\n[mcp_servers.docs]\ncommand = 'x'\n"},
        {"a removed table takes its sub-tables that stand below other tables",
         "[model_providers.morvale]\nname = \"x\"\n\n[other]\nx = 1\n\n"
         "[model_providers.morvale.http_headers]\na = \"b\"\n[model_providers.morvale.http_headers.deep]\n"
         "c = 1\n\n# last\n[model_providers.local]\nname = 'L'\n",
         table_removal({"model_providers", "morvale"}),
         "\n[other]\nx = 1\n\n# last\n[model_providers.local]\nname = 'L'\n"},
        {"a replaced table takes its sub-tables that stand below other tables",
         ours_text + "\n[other]\nx = 1\n\n[model_providers.morvale.http_headers]\na = \"b\"\n", apply_edits(),
         "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n" + ours_text + "\n[other]\nx = 1\n"},
        {"an inline table on its own line, removed with its comment",
         "[model_providers]\n# mine\nlocal = { name = 'L' }\nmorvale = { name = \"x\", base_url = \"y\" } # "
         "ours\n"
         "\n[other]\nx = 1\n",
         table_removal({"model_providers", "morvale"}),
         "[model_providers]\n# mine\nlocal = { name = 'L' }\n\n[other]\nx = 1\n"},
        {"the only inline table removed with its emptied header",
         "a = 1\n\n[model_providers]\n\"morvale\" = { name = \"x\" }\n",
         table_removal({"model_providers", "morvale"}), "a = 1\n\n"},
        {"non-ASCII text before a value", "name = \"Zoë\"\nmodel = \"ä\" # ü\n", apply_edits(),
         "name = \"Zoë\"\nmodel = \"gpt-5\" # ü\nmodel_provider = \"morvale\"\n\n" + ours_text},
        {"headers with quoted names holding dots and brackets are read, not refused",
         "[model_providers.\"my.proxy\"] # theirs\nname = \"P\"\n[ model_providers . 'a]b' ]\nname = 'Q'\n",
         apply_edits(),
         "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n[model_providers.\"my.proxy\"] # theirs\nname = "
         "\"P\"\n[ model_providers . 'a]b' ]\nname = 'Q'\n\n" +
             ours_text},
        {"a header with an escaped key is read as the parser reads it",
         "[\"a\\u0041\"]\nx = 1\n[model_providers.\"mor\\u0076ale\"]\nname = \"old\"\n", apply_edits(),
         "model_provider = \"morvale\"\nmodel = \"gpt-5\"\n\n[\"a\\u0041\"]\nx = 1\n" + ours_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> edited = edit_toml_text(c.before, c.edits);
        ASSERT_TRUE(edited.has_value());
        EXPECT_EQ(*edited, c.after);
        EXPECT_NO_THROW((void)toml::parse(*edited));
    }
}

TEST(TomlTextEdit, RemovesATableInEveryFormItIsWritten) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> path;
        std::string after;
    };
    const std::vector<std::string> tp{"model_providers", "tp"};
    const std::vector<std::string> proxy{"model_providers", "my.proxy"};
    const std::vector<Case> cases = {
        {"dotted keys at the top level, a value over several lines among them",
         "# mine\nmodel_providers.tp.name = \"T\"\nmodel_providers.tp.headers = [\n  \"a\",   # why\n]\n"
         "model_providers.local.name = \"L\"\n[other]\nx = 1\n",
         tp, "# mine\nmodel_providers.local.name = \"L\"\n[other]\nx = 1\n"},
        {"dotted keys under the parent's header, blanks around a dot, a sub-table further down",
         "[model_providers]\n# the tool's\ntp . name = 'T'\n\"tp\".text = \"\"\"\n[not.a.header]\n\"\"\"\n"
         "local = { name = \"L\" }\n\n[model_providers.tp.query_params]\nv = \"1\"\n\n[mcp]\nx = 1\n",
         tp, "[model_providers]\n# the tool's\nlocal = { name = \"L\" }\n\n[mcp]\nx = 1\n"},
        {"the parent's only table, in dotted keys: its emptied header goes, the comments stay",
         "a = 1\n\n[model_providers]\n# tool\ntp.name = \"T\"\ntp.base_url = \"u\"\n", tp,
         "a = 1\n\n# tool\n"},
        {"a quoted name with a dot, its sub-table in the other quotes",
         "# mine\n[model_providers.\"my.proxy\"]\nname = \"P\"\n\n[model_providers.'my.proxy'.http_headers]\n"
         "X = \"1\"\n\n[model_providers.local]\nname = \"L\"\n",
         proxy, "# mine\n\n[model_providers.local]\nname = \"L\"\n"},
        {"blanks inside the brackets and an escaped dot",
         "[ model_providers . \"my\\u002Eproxy\" ]  # the tool's\nname = \"P\"\n# "
         "local\n[model_providers.local]\n"
         "name = \"L\"\n",
         proxy, "# local\n[model_providers.local]\nname = \"L\"\n"},
        {"an inline table under a dotted key", "model_providers.tp = { name = \"x\" }\n", tp, ""},
        {"an inline table under a quoted dotted key, an array in it over several lines",
         "model_providers.\"my.proxy\" = { name = \"P\", tags = [\n  \"a\",\n] }  # tool\n"
         "model_providers.local.name = \"L\"\n",
         proxy, "model_providers.local.name = \"L\"\n"},
        {"windows line ends, a byte-order mark and no last line end",
         byte_order_mark + "model_providers.tp.name = \"T\"\r\n# keep\r\nmodel_providers.tp.base_url = \"u\"",
         tp, byte_order_mark + "# keep\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> edited = edit_toml_text(c.before, table_removal(c.path));
        ASSERT_TRUE(edited.has_value());
        EXPECT_EQ(*edited, c.after);
        EXPECT_NO_THROW((void)toml::parse(*edited));
    }
}

TEST(TomlTextEdit, RefusesWhatItCannotEditLineByLine) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"inline providers table", "model_providers = { morvale = { name = \"x\" } }\n"},
        {"our table made of dotted keys", "[model_providers]\nmorvale.name = \"x\"\n"},
        {"a dotted top-level key in place of a value", "model.name = \"x\"\n"},
        {"not TOML", "model = \n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(edit_toml_text(text, apply_edits()), std::nullopt) << name;
    }
    const std::vector<std::pair<const char*, std::string>> removals = {
        {"our inline table inside an inline table", "model_providers = { morvale = { name = \"x\" } }\n"},
    };
    for (const auto& [name, text] : removals) {
        EXPECT_EQ(edit_toml_text(text, table_removal({"model_providers", "morvale"})), std::nullopt) << name;
    }
}

TEST(TomlTextEdit, ARewriteKeepsTheTextOnlyWhenItGivesTheWantedDocument) {
    const std::string text = "# mine\n[model_providers.a]\nname = 'A'\n\n[model_providers.b]\nname = 'B'\n";
    std::vector<TomlTextEdits> steps = {table_removal({"model_providers", "a"}),
                                        table_removal({"model_providers", "b"})};
    base::Result<TomlRewrite> both = rewrite_toml_text(text, steps, toml::table{});
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->text, "# mine\n");
    EXPECT_FALSE(both->full_rewrite);

    // Edits that do not give the wanted document, or cannot be made: the document written anew.
    const toml::table wanted{{"model_providers", toml::table{{"b", toml::table{{"name", "B"}}}}}};
    base::Result<TomlRewrite> wrong = rewrite_toml_text(text, steps, wanted);
    ASSERT_TRUE(wrong.ok());
    EXPECT_TRUE(wrong->full_rewrite);
    EXPECT_EQ(wrong->text, "[model_providers.b]\nname = \"B\"\n");
    base::Result<TomlRewrite> refused = rewrite_toml_text("[model_providers]\nb.name = 'B'\n",
                                                          {table_removal({"model_providers", "b"})}, wanted);
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused->full_rewrite);
    EXPECT_EQ(toml::parse(refused->text), wanted);
}

TEST(TomlTextEdit, QuotesWhatTomlRequires) {
    EXPECT_EQ(toml_quoted("C:\\Users\\\"me\"\n\x01\x7f"), "\"C:\\\\Users\\\\\\\"me\\\"\\n\\u0001\\u007F\"");
    EXPECT_EQ(toml::parse("a = " + toml_quoted("tab\there \x7f"))["a"].value_or(std::string()),
              "tab\there \x7f");
}

}  // namespace
}  // namespace varnel::clients
