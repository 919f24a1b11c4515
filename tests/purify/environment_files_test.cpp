#include "purify/environment_files.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/route_variables.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::write_text;

TEST(EnvironmentAssignments, TheFormsDesktopSessionsRead) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"comments and blank lines", "# comment\n\n  ; other comment\nA=1\n\n", {{"A", "1"}}},
        {"blanks around the name and value", "  B  =  two words  \n", {{"B", "two words"}}},
        {"double quotes with escapes",
         R"(C="a \"q\" \\ \$x \n")"
         "\n",
         {{"C", R"(a "q" \ $x \n)"}}},
        {"single quotes keep everything", "D='it''s \\n'\n", {{"D", "its \\n"}}},
        {"a quoted value spanning lines", "E=\"one\ntwo\"\nF=3\n", {{"E", "one\ntwo"}, {"F", "3"}}},
        {"a backslash continues the line", "G=one\\\ntwo\n", {{"G", "onetwo"}}},
        {"quoted blanks are kept", "H=\"  \"\n", {{"H", "  "}}},
        {"no final line break", "I=last", {{"I", "last"}}},
        {"lines that assign nothing", "no equals here\n1BAD=x\nexport J=1\nK=ok\n", {{"K", "ok"}}},
        {"an empty value", "L=\n", {{"L", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> got;
        for (const EnvironmentAssignment& a : parse_environment_assignments(c.text))
            got.emplace_back(a.name, a.value);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(EnvironmentAssignments, WrittenValuesReadBackUnchanged) {
    for (const std::string value :
         {"https://api.relay.test/v1", "a \"b\" $c `d` \\e", "two\nlines", "  padded  "}) {
        const std::vector<EnvironmentAssignment> read =
            parse_environment_assignments(format_environment_assignment("X", value));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].value, value);
    }
}

class EnvironmentScopesTest : public ::testing::Test {
protected:
    EnvironmentScopesTest() {
        scopes.user_dir = home.config_home() / "environment.d";
        scopes.machine_file = home.root() / "etc" / "environment";
        scopes.machine_dir = home.root() / "etc" / "environment.d";
    }
    varnel::testing::TempHome home;
    EnvironmentScopes scopes;
};

TEST_F(EnvironmentScopesTest, TheLastFileByNameWinsAndScopesComeInOrder) {
    write_text(scopes.user_dir / "20-b.conf", "OPENAI_MODEL=late\n");
    write_text(scopes.user_dir / "10-a.conf", "OPENAI_MODEL=early\nOPENAI_BASE_URL=\"https://u.example\"\n");
    write_text(scopes.user_dir / "30-ignored.txt", "OPENAI_MODEL=never\n");
    write_text(scopes.user_dir / "40-blank.conf", "OPENAI_BASE_URL=\"   \"\n");
    write_text(scopes.machine_file, "OPENAI_MODEL=machine\n");
    write_text(scopes.machine_dir / "50.conf", "OPENAI_MODEL=machine-d\n");
    const platform::ProcessEnvironment process(std::map<std::string, std::string>{{"OPENAI_MODEL", "proc"}});
    const std::vector<EnvironmentVariableEntry> entries =
        read_environment_variables({"OPENAI_BASE_URL", "OPENAI_MODEL"}, process, scopes);
    // A blank value counts as unset: the user's URL is cleared by the later blank assignment.
    const std::vector<EnvironmentVariableEntry> expected{
        {"OPENAI_MODEL", "process", "proc"},
        {"OPENAI_MODEL", "user", "late"},
        {"OPENAI_MODEL", "machine", "machine-d"},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(EnvironmentScopesTest, RemovingAssignmentsKeepsEveryOtherByte) {
    const std::string before = "# mine\nA=1\nOPENAI_MODEL=\"x\"\n\nB='2'\nOPENAI_MODEL=y\n";
    write_text(scopes.user_dir / "me.conf", before);
    base::Result<bool> removed = remove_user_assignments(
        scopes, "OPENAI_MODEL", [](const std::string& value) { return value == "x"; });
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read_text(scopes.user_dir / "me.conf"), "# mine\nA=1\n\nB='2'\nOPENAI_MODEL=y\n");
}

TEST(RouteGateway, WhichValuesAreTheProgramsOwn) {
    const std::string gateway = "https://api.relay.test/v1";
    struct Case {
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {"https://api.relay.test/v1", true},          {"https://API.RELAY.TEST", true},
        {"https://api.relay.test/v1/v1/", true},      {"https://api.relay.test:443/v1", true},
        {"http://api.relay.test/v1", false},          {"https://api.relay.test:8443/v1", false},
        {"https://api.relay.test/v1?x=1", false},     {"https://api.relay.test/v1#top", false},
        {"https://user:pw@api.relay.test/v1", false}, {"https://other.example/v1", false},
        {"https://api.relay.test/other", false},      {"not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(route_gateway_matches(gateway, c.value), c.matches);
    }
}

}  // namespace
}  // namespace varnel::purify
