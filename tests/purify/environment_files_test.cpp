/*
 * Checks how environment.d text is parsed, how files and scopes combine, how assignments are
 * removed or written, and which URLs count as the program's gateway. Parsing yields assignments in
 * order, and the last one in the last file by name is the value in force. A write goes to the
 * program's own file and is then read back together with the files around it; if the values are
 * not in force, the earlier text is put back. The write tests therefore check the returned status,
 * the file and any copy of it. The file tests work in a temporary home, the parsing and URL tests
 * on strings.
 */
#include <cerrno>
#include <cstdio>
#include <map>

#include "purify/environment_files.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/route_variables.hpp"
#include "purify_fixture.hpp"
#include "support/file_size_limit.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST(EnvironmentAssignments, TheFormsDesktopSessionsRead) {
    struct Case {
        const char* name;
        const char* text;
        // A list of pairs and not a map, so the order counts and a repeated or extra assignment is
        // noticed.
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // Inside double quotes a backslash disappears before a quote, a backslash or a dollar sign and
    // stays before other characters, so \$x gives $x while \n remains two characters. Quoted and
    // bare pieces join: 'it''s' gives its, and "a"  b gives ab. A quote opens a quoted piece at
    // the start of a value but is plain text inside a bare one, as in it's. In the case of 1BAD
    // the name is refused, but its quoted value still runs over three lines and takes R=1 with it,
    // leaving S.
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
        {"quotes inside a bare value are plain characters",
         "M=x\"y\nN=it's\n",
         {{"M", "x\"y"}, {"N", "it's"}}},
        {"blanks after a closing quote are dropped", "O=\"a\"  b\n", {{"O", "ab"}}},
        {"a carriage return ends the line", "P=1\rQ=2\r\n", {{"P", "1"}, {"Q", "2"}}},
        {"a refused name still reads its value over lines", "1BAD=\"x\nR=1\n\"\nS=2\n", {{"S", "2"}}},
        {"a comment ending in a backslash takes the next line", "# note \\\nT=1\nU=2\n", {{"U", "2"}}},
        {"an open quote runs to the end", "V=\"vim\nW=1\n", {{"V", "vim\nW=1\n"}}},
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
    // Each value holds something that a bare assignment would lose or misread: characters that
    // need a backslash, a line break, or blanks at both ends.
    for (const std::string value :
         {"https://api.relay.test/v1", "a \"b\" $c `d` \\e", "two\nlines", "  padded  "}) {
        const std::vector<EnvironmentAssignment> read =
            parse_environment_assignments(format_environment_assignment("X", value));
        // A line break that was not quoted would end the value early, so the count is checked
        // before the text.
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].value, value);
    }
}

// The machine's files are placed under the temporary home as well, so the results do not depend on
// the real /etc of the computer running the tests. The constructor sets paths and writes no file.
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
    // Written before 10-a.conf, so the result cannot come from the order of creation. By name,
    // OPENAI_MODEL goes from early to late, and 30-ignored.txt does not take part because it does
    // not end in .conf. The URL from 10-a.conf is overridden by the three blanks in 40-blank.conf.
    write_text(scopes.user_dir / "20-b.conf", "OPENAI_MODEL=late\n");
    write_text(scopes.user_dir / "10-a.conf", "OPENAI_MODEL=early\nOPENAI_BASE_URL=\"https://u.example\"\n");
    write_text(scopes.user_dir / "30-ignored.txt", "OPENAI_MODEL=never\n");
    write_text(scopes.user_dir / "40-blank.conf", "OPENAI_BASE_URL=\"   \"\n");
    write_text(scopes.machine_file, "OPENAI_MODEL=machine\n");
    // The files of this folder count after the single machine file, so machine-d replaces machine.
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
    // The name is assigned twice and the predicate is asked about the value: the line with x goes
    // together with its line break, the line with y stays, and so does the blank line between.
    const std::string before = "# mine\nA=1\nOPENAI_MODEL=\"x\"\n\nB='2'\nOPENAI_MODEL=y\n";
    write_text(scopes.user_dir / "me.conf", before);
    base::Result<bool> removed = remove_user_assignments(
        scopes, "OPENAI_MODEL", [](const std::string& value) { return value == "x"; });
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read_text(scopes.user_dir / "me.conf"), "# mine\nA=1\n\nB='2'\nOPENAI_MODEL=y\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(scopes.user_dir), fs::directory_iterator()), 1)
        << "no copy of the earlier text is left behind";
}

// Our own file as someone left it: its last line continues into whatever would follow.
TEST_F(EnvironmentScopesTest, OurAssignmentsAreNotSwallowedByALineThatContinues) {
    const fs::path own = scopes.user_dir / own_environment_file_name;
    const std::vector<EnvironmentVariableEntry> ours{{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"},
                                                     {"OPENAI_MODEL", "user", "gpt-test"}};
    struct Case {
        const char* name;
        const char* text;
        const char* editor;  // EDITOR as read before and after, or null when unassigned
    };
    const Case cases[] = {
        {"an open double quote", "A=1\nEDITOR=\"vim", "vim"},
        {"an open double quote with a line break", "EDITOR=\"vim\n", "vim\n"},
        {"an open single quote", "EDITOR='vim", "vim"},
        {"a trailing backslash", "EDITOR=vim\\", "vim"},
        {"a trailing backslash and line break", "EDITOR=vim\\\n", "vim"},
        {"an escape inside an open quote", "EDITOR=\"vim\\", "vim"},
        {"a comment that continues", "EDITOR=vi\n# note \\", "vi"},
        {"an old assignment of ours", "OPENAI_MODEL=old\nEDITOR=nano\n", "nano"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(own, c.text);
        // The list can be made before the write because the program's own file already exists, so
        // the write adds no name to it.
        const std::vector<fs::path> files = environment_conf_files(scopes.user_dir);
        const std::optional<std::string> editor = effective_value(files, "EDITOR");
        // Pins the value before the write to a known one; otherwise the comparison after it could
        // pass on two equal but wrong readings.
        ASSERT_EQ(editor, c.editor ? std::optional<std::string>(c.editor) : std::nullopt);
        ASSERT_TRUE(write_user_assignments(scopes, ours).ok());
        EXPECT_EQ(effective_value(files, "OPENAI_BASE_URL"), "https://api.relay.test/v1");
        EXPECT_EQ(effective_value(files, "OPENAI_MODEL"), "gpt-test");
        EXPECT_EQ(effective_value(files, "EDITOR"), editor);
    }
}

TEST_F(EnvironmentScopesTest, AWriteThatALaterFileOverridesIsRefusedAndPutBack) {
    const fs::path own = scopes.user_dir / own_environment_file_name;
    write_text(own, "# kept\nOPENAI_MODEL=old\n");
    // Sorts after the program's own file, so the URL there stays in force whatever is written to
    // that file. This is what makes the read-back fail.
    write_text(scopes.user_dir / "95-mine.conf", "OPENAI_BASE_URL=https://elsewhere.example/v1\n");
    const base::Status written =
        write_user_assignments(scopes, {{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"}});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, base::ErrorCode::tool_operation_failed);
    EXPECT_EQ(read_text(own), "# kept\nOPENAI_MODEL=old\n");
    EXPECT_EQ(written.error().message, "The environment assignments did not read back as written in " +
                                           own.string() + "; the file was put back as it was.");
    EXPECT_FALSE(fs::exists(own.string() + ".before-varnelai")) << "no copy is left once the file is back";

    // The same refusal again, now with no earlier text: putting back then means removing the new
    // file.
    fs::remove(own);
    ASSERT_FALSE(
        write_user_assignments(scopes, {{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"}}).ok());
    EXPECT_FALSE(fs::exists(own)) << "a file that did not exist is not left behind";
}

// The refused text is small and the text to put back large, so a size limit fails the put-back alone.
TEST_F(EnvironmentScopesTest, APutBackThatFailsIsNotReportedAsDone) {
    const fs::path own = scopes.user_dir / own_environment_file_name;
    // The text is 2 + 8192 + 1 + 17 = 8212 bytes, about twice the limit of 4096 set below.
    const std::string previous = "# " + std::string(8192, 'x') + "\nOPENAI_MODEL=old\n";
    write_text(own, previous);
    write_text(scopes.user_dir / "95-mine.conf", "OPENAI_BASE_URL=https://elsewhere.example/v1\n");
    base::Status written;
    {
        // The limit lasts for this block, which is why the status is declared outside it: the
        // writes the test makes later need the limit lifted.
        const varnel::testing::FileSizeLimit limit(4096);
        written = write_user_assignments(scopes, {{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"}});
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, base::ErrorCode::tool_operation_failed);
    EXPECT_FALSE(written.error().retryable);
    ASSERT_NE(read_text(own), previous) << "the limit did not stop the put-back";
    const fs::path kept = own.string() + ".before-varnelai";
    EXPECT_EQ(written.error().message,
              "The environment assignments did not read back as written in " + own.string() +
                  ", and putting the file back failed: File too large: ~/.config/environment.d/" +
                  std::string(own_environment_file_name) + "; its earlier text is kept in " + kept.string());
    // The whole 8212 bytes are there although the limit was 4096, so the copy cannot come from
    // writing the text out again under that limit.
    EXPECT_EQ(read_text(kept), previous);
    // The copy's name does not end in .conf, which keeps its old assignments out of the values in
    // force.
    EXPECT_EQ(environment_conf_files(scopes.user_dir),
              (std::vector<fs::path>{own, scopes.user_dir / "95-mine.conf"}))
        << "the session does not read the copy";

    // A second failure keeps the first copy and names its own.
    write_text(own, previous);
    {
        const varnel::testing::FileSizeLimit limit(4096);
        written = write_user_assignments(scopes, {{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"}});
    }
    ASSERT_FALSE(written.ok());
    // The first copy's name is taken, so the second gets the ending -2; reusing the name would
    // destroy the only copy of the text from the first failure.
    EXPECT_TRUE(written.error().message.ends_with("; its earlier text is kept in " + kept.string() + "-2"));
    EXPECT_EQ(read_text(kept), previous);
    EXPECT_EQ(read_text(kept.string() + "-2"), previous);
}

// The session manager's own reader, where it is installed, reads what ours reads. (A comment
// ending in a backslash is left out: newer versions no longer continue it.)
TEST_F(EnvironmentScopesTest, TheSessionManagersReaderAgrees) {
    const fs::path generator =
        "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
    if (!fs::exists(generator)) GTEST_SKIP() << "no environment.d generator on this machine";
    // Names that are meant to be read begin with T_, because the generator's output is filtered by
    // that prefix while our own reading is not. A valid name without it would appear on one side
    // alone and fail the comparison; 1BAD and export T_P are refused as names.
    const std::vector<std::string> texts = {
        "T_A=1\n# c\n  T_B = two words  \nT_C='x y'\nT_D=\"q \\\"r\\\" \\\\ s\"\n",
        "T_E=x\"y\nT_F=it's\nT_G=\"a\"  b\nT_H=1\rT_I=2\r\n",
        "1BAD=\"x\nT_J=1\n\"\nT_K=2\nT_L=a\\\nb\n",
        "T_M=1\n# note\nT_O=2\nexport T_P=1\nT_Q=\"open",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        fs::remove_all(scopes.user_dir);
        write_text(scopes.user_dir / "10-test.conf", text);
        std::map<std::string, std::string> ours =
            assignments_in_force(environment_conf_files(scopes.user_dir));
        // env -i starts the generator with an empty environment apart from the two folders given
        // here, so it reads the temporary home and the caller's variables cannot affect its
        // output.
        const std::string command = "env -i HOME='" + home.root().string() + "' XDG_CONFIG_HOME='" +
                                    home.config_home().string() + "' " + generator.string() + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        // The output counts only if the generator ended with status 0; otherwise an empty or
        // partial reading could be taken for a disagreement.
        ASSERT_EQ(::pclose(pipe), 0);
        std::map<std::string, std::string> theirs;
        // The generator prints assignments in a form that our own parser reads, so its output goes
        // through the same parser before the two maps are compared.
        for (const EnvironmentAssignment& a : parse_environment_assignments(output)) {
            if (a.name.rfind("T_", 0) == 0) theirs[a.name] = a.value;
        }
        EXPECT_EQ(ours, theirs);
    }
}

TEST(RouteGateway, WhichValuesAreTheProgramsOwn) {
    const std::string gateway = "https://api.relay.test/v1";
    struct Case {
        const char* value;
        bool matches;
    };
    // Letter case in the host, an absent or repeated /v1, a closing slash and the default https
    // port 443 make no difference. Another scheme, port, host or path does, and so does a query, a
    // fragment or a user name, even when the host is the gateway's.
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
