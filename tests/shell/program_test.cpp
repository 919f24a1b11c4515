// The real program, started as a user would start it, under a throw-away HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/test_child.hpp"
#include "util/database.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process with a home folder of its own and judges it from
// outside: by the line it prints, its answers over HTTP, its exit code and the files it leaves. A
// test starts it through start_program, waits for its line with read_output, takes the port and
// token from that line and sends the token with its commands. wait_exit then reaps the child,
// which works once per process. Processes listed in the fixture's running_ are stopped by
// TearDown; a test stops the others itself, and after a restart finds the new process through
// instance_owner.
struct Started {
    // Stays -1 when the pipe could not be made, so callers check for a value above 0 before they
    // signal or wait for it.
    pid_t pid = -1;
    int out = -1;  // the program's standard output
};

// What a start may change: the program file, more environment, its error stream on the pipe too.
struct StartSetup {
    fs::path binary = VARNEL_BINARY;
    std::vector<std::string> env;
    bool errors_too = false;
};

// Starts the program without a display (unless the setup gives one), its standard output on a pipe.
Started start_program(const fs::path& home, const std::vector<std::string>& extra_args,
                      const StartSetup& setup = {}) {
    // Both ends are close-on-exec, so the child gets the write end only through the descriptor
    // list below and does not carry stray copies of the pipe.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args = {setup.binary.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    for (const std::string& entry : setup.env) {
        // One given again (PATH) takes the place of ours.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        // The name keeps its '=', so "PATH=/x/bin:/usr/bin" gives "PATH=" and replaces our PATH
        // entry, while a longer name that merely begins with PATH would be added. An entry must
        // contain '=': without one, npos + 1 wraps to 0, the name is empty and the first entry,
        // HOME, would be overwritten.
        auto same =
            std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
        if (same != env.end()) {
            *same = entry;
        } else {
            env.push_back(entry);
        }
    }
    std::vector<varnel::testing::ChildDescriptor> descriptors = {{pipe_fds[1], STDOUT_FILENO}};
    if (setup.errors_too) descriptors.push_back({pipe_fds[1], STDERR_FILENO});
    Started started;
    // Our copy of the write end is closed right after this. While we held it, a read would not see
    // the end of the stream even after the program had ended.
    started.pid = varnel::testing::spawn_test_child(args, env, descriptors);
    ::close(pipe_fds[1]);
    // The caller now owns the read end and closes it, also when the child could not be started.
    started.out = pipe_fds[0];
    return started;
}

// Everything the program writes until `until` appears, the stream ends or the time is up.
std::string read_output(int fd, const std::string& until, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole text is searched each time, so a mark split over two reads is still found.
    // Whatever arrived in the same read after the mark is returned too and is gone for the next
    // call.
    while (text.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A rest below one millisecond counts as 0 and ends the wait. The check also keeps a
        // negative time from poll, which would take it as waiting without limit.
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        // A timeout (0) and an error (-1) both end the wait with the text so far; the caller sees
        // a missing mark, not a separate failure.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // Zero means that no process holds the write end any more. After a restart the new process
        // holds it, so the exit of the first one does not end the stream.
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Asks every 20 ms without blocking, so a program that hangs costs the limit and not the whole
// run. Gives the exit code, or 128 plus the signal number: a program ended by SIGTERM (15) gives
// 143. Nothing is returned when the time is up, and the process is then left running. It works for
// our own children only, and a pid already reaped uses up the whole limit and gives nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(20 * 1000);
    }
    return std::nullopt;
}

// The process listening on the instance socket.
pid_t instance_owner(const fs::path& socket_path) {
    // Connecting is enough to learn the owner: for a listening Unix socket the kernel keeps the
    // credentials of the process that called listen, and SO_PEERCRED hands them to the connecting
    // side. The result is -1 when nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the last byte is left out of the copy, so the path stays
    // terminated; a path too long for the field is cut and the connection then fails.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    pid_t pid = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

// The shared objects the process has mapped, one path a line.
std::string mapped_files(pid_t pid) {
    // In a maps line the first slash begins the path, and anonymous memory or [heap] has none. A
    // library is mapped in several segments, so the set reduces it to one entry. A process that is
    // gone gives an empty text, which callers must tell apart from a library not being mapped.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos) files.insert(line.substr(slash));
    }
    std::string text;
    for (const auto& file : files) text += file + "\n";
    return text;
}

// Gives each test a fresh home and stops what the test left running. TearDown runs before home_ is
// destroyed, so the programs are told to end while their files are still there.
class ProgramTest : public ::testing::Test {
protected:
    // start_program names this folder as XDG_RUNTIME_DIR, which has to exist and belong to its
    // user alone before a program uses it.
    void SetUp() override {
        fs::create_directories(home_.root() / "run");
        fs::permissions(home_.root() / "run", fs::perms::owner_all);
    }
    void TearDown() override {
        // This also runs after a failed ASSERT has left the test early, which is why tests list a
        // process as soon as it is started.
        for (const auto& started : running_) {
            ::kill(started.pid, SIGTERM);
            wait_exit(started.pid, std::chrono::seconds(5));
            ::close(started.out);
        }
    }
    // Does not add the process to running_: the caller either lists it there or stops it, reaps it
    // and closes its output itself.
    Started start(const std::vector<std::string>& args) {
        auto started = start_program(home_.root(), args);
        EXPECT_GT(started.pid, 0);
        return started;
    }

    varnel::testing::TempHome home_;
    // Holds processes not yet reaped. A test that has already waited for one clears the list, or
    // TearDown would signal a pid that is no longer ours and wait five seconds for nothing.
    std::vector<Started> running_;
};

TEST_F(ProgramTest, HeadlessPrintsOneLineAndServesThePage) {
    auto first = start({"--headless"});
    running_.push_back(first);
    const std::string output = read_output(first.out, "\n", std::chrono::seconds(20));
    std::smatch match;
    // A full match, not a search: any extra text before or after the line fails here. The token
    // must be exactly 64 lower-case hexadecimal digits.
    ASSERT_TRUE(std::regex_match(
        output, match, std::regex("VarnelAI UI: http://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})\n")))
        << output;
    const int port = std::stoi(match[1]);
    const std::string token = match[2];

    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_TRUE(page->has_header("Content-Security-Policy"));

    auto version =
        client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token}}, "{}", "application/json");
    ASSERT_TRUE(version);
    // Answers are JSON, so a string comes with its quotes and the comparison has to include them.
    EXPECT_EQ(version->body, "\"2.1.35\"");
    auto focus =
        client.Post("/ipc/invoke/focus_main_window", {{"X-Varnel-Token", token}}, "{}", "application/json");
    EXPECT_EQ(focus->body, "false");
    auto tray = client.Post("/ipc/invoke/set_tray_language", {{"X-Varnel-Token", token}},
                            R"({"language":"zh-cn"})", "application/json");
    EXPECT_EQ(tray->body, "\"en\"");
    // Drops the first digit and adds a 0 at the end: a token "ab…f" becomes "b…f0". It keeps its
    // length and its alphabet, so the refusal rests on the value and not on the form.
    auto refused = client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token.substr(1) + "0"}}, "{}",
                               "application/json");
    EXPECT_EQ(refused->status, 403);

    // A second start, with or without the background switch, hands over and ends at once; its
    // web view cache check runs before the hand-over (as after an update).
    const fs::path marker = home_.root() / ".cache/cloud.tessaro.varnelai/.webview-cache-version";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless"},
          std::vector<std::string>{"--headless", "--bridge-background"}}) {
        // Removed before each start, so that finding it afterwards proves this start wrote it and
        // not an earlier one.
        fs::remove(marker);
        auto second = start_program(home_.root(), args);
        ASSERT_GT(second.pid, 0);
        // Reaped here and not listed in running_, as the second process should be gone by the time
        // the loop goes on.
        EXPECT_EQ(wait_exit(second.pid, std::chrono::seconds(20)), 0);
        EXPECT_EQ(read_output(second.out, "\n", std::chrono::milliseconds(100)), "");
        ::close(second.out);
        EXPECT_TRUE(fs::exists(marker));
    }
    // The first still runs and prints nothing more.
    EXPECT_EQ(::kill(first.pid, 0), 0);
    // The pipe of a running program stays open, so this waits the full 200 ms for unwanted output.
    // Signal 0 above also succeeds for a child that has ended but is not reaped; the request below
    // shows that it still answers.
    EXPECT_EQ(read_output(first.out, "\n", std::chrono::milliseconds(200)), "");
    EXPECT_EQ(
        client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token}}, "{}", "application/json")->status,
        200);
}

// Follows one restart from the command to the end of the new process. The output pipe links the
// two: the new process inherits the write end, so first.out stays open after the first process is
// reaped.
TEST_F(ProgramTest, RestartStartsTheProgramAgainWithItsArguments) {
    auto first = start({"--headless"});
    running_.push_back(first);
    std::smatch match;
    // Kept in a variable because the match holds positions inside this string and is read again
    // much later, when the two tokens are compared.
    const std::string line = read_output(first.out, "\n", std::chrono::seconds(20));
    ASSERT_TRUE(std::regex_search(line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)")));
    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    auto restart = client.Post("/ipc/invoke/restart_application", {{"X-Varnel-Token", match[2].str()}}, "{}",
                               "application/json");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->body, "null");
    EXPECT_EQ(wait_exit(first.pid, std::chrono::seconds(10)), 0);
    // The first process was reaped just above; only its output is still needed, and the test
    // closes that itself.
    running_.clear();

    // The new process writes its own line on the same output, with a new token.
    const std::string again = read_output(first.out, "\n", std::chrono::seconds(20));
    ASSERT_TRUE(std::regex_search(
        again, std::regex("^VarnelAI UI: http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{64}\n$")))
        << again;
    EXPECT_EQ(again.find(match[2].str()), std::string::npos);
    ::close(first.out);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(again, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)")));
    httplib::Client restarted("127.0.0.1", std::stoi(port[1]));
    auto alive = restarted.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", port[2].str()}}, "{}",
                                "application/json");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);

    // The restarted program is no child of ours: its instance socket names its process.
    const pid_t restarted_pid = instance_owner(home_.root() / "run/cloud.tessaro.varnelai/instance.sock");
    ASSERT_GT(restarted_pid, 0);
    EXPECT_NE(restarted_pid, first.pid);
    ::kill(restarted_pid, SIGTERM);
    // waitpid cannot be used for a process that is not our child, so signal 0 asks whether the pid
    // still exists, up to 250 times 20 ms, which is 5 seconds.
    for (int i = 0; i < 250 && ::kill(restarted_pid, 0) == 0; ++i) ::usleep(20 * 1000);
    EXPECT_NE(::kill(restarted_pid, 0), 0);
}

TEST_F(ProgramTest, ProcessesWithoutAWindowNeverMapTheWindowLibraries) {
    // Parts of file names, searched for in the whole list of paths, so a version suffix makes no
    // difference.
    const std::vector<std::string> window_libraries = {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                       "libayatana-appindicator", "varnelai-gui"};
    // Each process is stopped and reaped before the next starts. Both use the same home, and a
    // second start beside a running one would hand over and end without printing its line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless"}, std::vector<std::string>{"--bridge-background"}}) {
        SCOPED_TRACE(args[0]);
        auto started = start(args);
        const std::string line = read_output(started.out, "\n", std::chrono::seconds(20));
        ASSERT_NE(line.find("VarnelAI UI: "), std::string::npos) << line;
        // Let the start-up task run its first steps too.
        ::usleep(300 * 1000);
        const std::string maps = mapped_files(started.pid);
        // Proves that the list was really read. With an empty one, every check below would pass
        // without showing anything.
        EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
        for (const auto& library : window_libraries) {
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
        }
        ::kill(started.pid, SIGTERM);
        wait_exit(started.pid, std::chrono::seconds(5));
        ::close(started.out);
    }
}

TEST_F(ProgramTest, WithoutTheWindowModuleOnlyAWindowStartFails) {
    // The executable alone, as an install that lost the module beside it.
    const fs::path alone = home_.root() / "bin/varnelai";
    fs::create_directories(alone.parent_path());
    fs::copy_file(VARNEL_BINARY, alone);

    // A display is named so that the start without arguments goes for a window; no server needs to
    // answer there, as the missing module ends the start first. The error stream joins the pipe
    // because the message is read from it.
    StartSetup window_start{alone, {"DISPLAY=:99"}, true};
    auto failed = start_program(home_.root(), {}, window_start);
    ASSERT_GT(failed.pid, 0);
    const std::string error = read_output(failed.out, "\n", std::chrono::seconds(20));
    EXPECT_EQ(wait_exit(failed.pid, std::chrono::seconds(20)), 1);
    ::close(failed.out);
    // Compared whole. The path appears twice because the dynamic loader's own message, quoted in
    // the brackets, begins with it.
    EXPECT_EQ(error,
              "error while running VarnelAI: the window module " +
                  (alone.parent_path() / "varnelai-gui.so").string() + " cannot be used (" +
                  (alone.parent_path() / "varnelai-gui.so").string() +
                  ": cannot open shared object file: No such file or directory); start with --headless "
                  "to run without a window\n");

    // The same lone executable and the same display, so the switch is the only thing that lets
    // this start succeed.
    auto headless = start_program(home_.root(), {"--headless"}, StartSetup{alone, {"DISPLAY=:99"}, false});
    ASSERT_GT(headless.pid, 0);
    running_.push_back(headless);
    EXPECT_NE(
        read_output(headless.out, "\n", std::chrono::seconds(20)).find("VarnelAI UI: http://127.0.0.1:"),
        std::string::npos);
}

// What earlier processes left, killed mid-write, goes at the next start; the page server's port
// is remembered in a private file.
TEST_F(ProgramTest, StartRemovesInterruptedWritesAndKeepsThePortFilePrivate) {
    const fs::path web_folder = home_.root() / ".cache/cloud.tessaro.varnelai";
    // These names share a leading dot, the target's file name, ".tmp-" and twelve hexadecimal
    // digits.
    const std::vector<fs::path> leftovers = {
        home_.root() / ".config/drossmere/.endpoints.json.tmp-0123456789ab",
        home_.root() / ".config/cloud.tessaro.varnelai/.local-bridge-routes.json.tmp-abcdef012345",
        web_folder / ".page-server-port.tmp-a0a0a0a0a0a0",
    };
    // Has the same ending and lies in a folder that is cleaned, but lacks the leading dot. It
    // shows that the ending alone does not get a file removed.
    const fs::path unrelated = home_.root() / ".config/drossmere/notes.tmp-0123456789ab";
    for (const auto& file : leftovers) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{\"half\":";
    }
    std::ofstream(unrelated) << "kept";
    const fs::path port_file = web_folder / ".page-server-port";
    // Unusable content and open permissions, so both checks at the end can pass only if the start
    // replaced the content and narrowed the mode.
    std::ofstream(port_file) << "not a port";
    fs::permissions(port_file, fs::perms(0644));

    auto started = start({"--headless"});
    running_.push_back(started);
    const std::string line = read_output(started.out, "\n", std::chrono::seconds(20));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/"))) << line;

    // Checked as soon as the line is read, so the clean-up has to be finished before the program
    // prints it.
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(unrelated));
    std::ifstream in(port_file);
    std::string port;
    in >> port;
    EXPECT_EQ(port, match[1].str());
    // The mask leaves just the read, write and execute bits of owner, group and others for the
    // comparison.
    EXPECT_EQ(fs::status(port_file).permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace

// A record of the program's own that is no file (a FIFO, a link to /dev/zero) never holds the
// start nor a command: it is set aside, and the program starts, prints its line and answers.
TEST_F(ProgramTest, OwnRecordsThatAreNoFileNeverHoldTheStart) {
    const fs::path data = home_.root() / ".config/cloud.tessaro.varnelai";
    struct Record {
        fs::path path;
        const char* kept_as;  // what the node is moved to; null: removed once read
    };
    const Record records[] = {
        {data / "client-write-intent.json", ".rejected-"},
        {data / "client-write-recovery.json", nullptr},
        {home_.root() / ".config/drossmere/endpoints.json", ".unreadable-"},
        {data / "local-bridge-routes.json", ".unreadable-"},
        {data / "model-sync.json", ".unreadable-"},
        {home_.root() / ".cache/cloud.tessaro.varnelai/.page-server-port", ".unreadable-"},
        {home_.root() / ".cache/cloud.tessaro.varnelai/.webview-cache-version", ".unreadable-"},
    };
    // Two ways a plain read would not return: opening a FIFO for reading waits for a writer, and
    // /dev/zero has no end.
    const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        // Read only: nothing is ever written through this link.
        {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
    };
    // Seven records in two forms make fourteen separate starts, each with one bad node and
    // otherwise empty settings and cache folders.
    for (const Record& record : records) {
        for (const auto& [kind, lay_out] : kinds) {
            SCOPED_TRACE(record.path.filename().string() + " as " + kind);
            for (const fs::path& folder : {home_.root() / ".config", home_.root() / ".cache"})
                fs::remove_all(folder);
            fs::create_directories(record.path.parent_path());
            lay_out(record.path);
            struct stat laid {};
            // lstat describes the link itself and not its target. Its inode number is how the node
            // is recognised after the program has dealt with it.
            ASSERT_EQ(::lstat(record.path.c_str(), &laid), 0);

            auto started = start({"--headless"});
            const std::string line = read_output(started.out, "\n", std::chrono::seconds(20));
            std::smatch match;
            // A missing line is noted without leaving the test, so that the process below is still
            // stopped and reaped.
            const bool printed =
                std::regex_search(line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})"));
            EXPECT_TRUE(printed) << line;
            if (printed) {
                httplib::Client client("127.0.0.1", std::stoi(match[1]));
                // A command held by the node then shows up as a missing answer after 20 seconds.
                client.set_read_timeout(std::chrono::seconds(20));
                const httplib::Headers token = {{"X-Varnel-Token", match[2].str()}};
                for (const auto& [command, body] :
                     std::vector<std::pair<std::string, std::string>>{{"app_version", "{}"},
                                                                      {"detect_clients", R"({"onClient":1})"},
                                                                      {"get_endpoints", "{}"},
                                                                      {"get_model_sync_status", "{}"}}) {
                    auto answer = client.Post("/ipc/invoke/" + command, token, body, "application/json");
                    ASSERT_TRUE(answer) << command;
                    EXPECT_EQ(answer->status, 200) << command << ": " << answer->body;
                }
            }
            ::kill(started.pid, SIGTERM);
            EXPECT_TRUE(wait_exit(started.pid, std::chrono::seconds(10)).has_value());
            ::close(started.out);

            // The very node was moved aside (or, a report, removed), never written through.
            struct stat now {};
            // A new file under the old name is fine, as its inode differs; only the original node
            // still in place fails.
            const bool same_node = ::lstat(record.path.c_str(), &now) == 0 && now.st_ino == laid.st_ino;
            EXPECT_FALSE(same_node);
            if (record.kept_as == nullptr) continue;
            // A rename keeps the inode, so one entry such as "model-sync.json.unreadable-…" with
            // the old number proves that the node was moved, not copied or created anew.
            std::size_t kept = 0;
            for (const auto& entry : fs::directory_iterator(record.path.parent_path())) {
                struct stat moved {};
                if (entry.path().filename().string().starts_with(record.path.filename().string() +
                                                                 record.kept_as) &&
                    ::lstat(entry.path().c_str(), &moved) == 0 && moved.st_ino == laid.st_ino)
                    ++kept;
            }
            EXPECT_EQ(kept, 1u);
        }
    }
}

namespace {

// The address and token of the program's line, when it printed one.
std::optional<std::pair<int, std::string>> page_of(const std::string& output) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})")))
        return std::nullopt;
    return std::make_pair(std::stoi(match[1]), match[2].str());
}

}  // namespace

// Whatever stands at the instance lock (a FIFO, a link to a user's file or to a device) never holds
// the start and is never written through: it is set aside, named, and the program starts.
TEST_F(ProgramTest, AnInstanceLockThatIsNoFileIsSetAsideAndTheProgramStarts) {
    const fs::path folder = home_.root() / "run/cloud.tessaro.varnelai";
    const fs::path lock = folder / "instance.lock";
    const fs::path notes = home_.root() / "notes.txt";
    // Each function lays out one kind of node at the lock's path and returns false where it
    // cannot, which skips that kind.
    const std::pair<const char*, std::function<bool()>> kinds[] = {
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }},
        {"a link to the user's notes",
         [&] {
             std::ofstream(notes) << "my own notes\n";
             fs::create_symlink(notes, lock);
             return true;
         }},
        {"a link to a device",
         [&] {
             const fs::path device = home_.root() / "zero";
             // Making a device node takes root's rights, so for an ordinary user this kind is left
             // out instead of failing.
             if (::geteuid() != 0 || ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0)
                 return false;
             fs::create_symlink(device, lock);
             return true;
         }},
    };
    for (const auto& [kind, lay_out] : kinds) {
        SCOPED_TRACE(kind);
        // Clears the lock and whatever was set aside for the kind before, so that the count at the
        // end concerns this start alone.
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        if (!lay_out()) continue;
        struct stat laid {};
        ASSERT_EQ(::lstat(lock.c_str(), &laid), 0);

        StartSetup setup;
        setup.errors_too = true;
        auto started = start_program(home_.root(), {"--headless"}, setup);
        ASSERT_GT(started.pid, 0);
        // The warning comes first, on the standard error, then the line.
        std::string output;
        // read_output stops at the first newline, which belongs to the warning, so the parts are
        // joined until the address turns up. Both streams share one pipe, and what follows the
        // warning in the same read is kept as well.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!page_of(output) && std::chrono::steady_clock::now() < give_up)
            output += read_output(started.out, "\n", std::chrono::seconds(1));
        const auto page = page_of(output);
        EXPECT_NE(output.find("~/run/cloud.tessaro.varnelai/instance.lock is "), std::string::npos) << output;
        EXPECT_NE(output.find("; set aside as ~/run/cloud.tessaro.varnelai/instance.lock.unreadable-"),
                  std::string::npos)
            << output;
        ASSERT_TRUE(page.has_value()) << output;
        httplib::Client client("127.0.0.1", page->first);
        auto version = client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", page->second}}, "{}",
                                   "application/json");
        ASSERT_TRUE(version);
        EXPECT_EQ(version->status, 200);
        ::kill(started.pid, SIGTERM);
        EXPECT_TRUE(wait_exit(started.pid, std::chrono::seconds(10)).has_value());
        ::close(started.out);

        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            // The file type is compared along with the inode: a FIFO must still be a FIFO and a
            // link still a link.
            struct stat moved {};
            if (entry.path().filename().string().starts_with("instance.lock.unreadable-") &&
                ::lstat(entry.path().c_str(), &moved) == 0 && moved.st_ino == laid.st_ino &&
                (moved.st_mode & S_IFMT) == (laid.st_mode & S_IFMT))
                ++kept;
        }
        EXPECT_EQ(kept, 1u);
        // The notes first exist in the second kind and stay for the third. Unchanged text shows
        // that nothing was written through the link to them.
        if (fs::exists(notes)) {
            std::ifstream in(notes);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my own notes\n");
        }
    }
}

// A write beyond the file size limit fails as on a full disk, named in the command's answer,
// and the program goes on answering.
TEST_F(ProgramTest, AFileSizeLimitFailsTheWriteAndNeverEndsTheProgram) {
    auto started = start({"--headless"});
    running_.push_back(started);
    const auto page = page_of(read_output(started.out, "\n", std::chrono::seconds(20)));
    ASSERT_TRUE(page.has_value());
    // The limit is set on the running process once its line is out, so the writes of the start
    // itself are not affected. Only the soft value changes; the hard one is read first and passed
    // back as it was.
    rlimit small{};
    ASSERT_EQ(::prlimit(started.pid, RLIMIT_FSIZE, nullptr, &small), 0);
    // For a file longer than 8 bytes, the first 8 still go in and the next write raises SIGXFSZ,
    // which by default ends the process. Only where that signal is ignored or handled does the
    // write return the error "File too large", which the answer must carry.
    small.rlim_cur = 8;
    ASSERT_EQ(::prlimit(started.pid, RLIMIT_FSIZE, &small, nullptr), 0);

    httplib::Client client("127.0.0.1", page->first);
    client.set_read_timeout(std::chrono::seconds(20));
    const httplib::Headers token = {{"X-Varnel-Token", page->second}};
    auto saved = client.Post("/ipc/invoke/set_endpoints", token,
                             R"({"endpoints":{"hosts":["a.example","b.example"]}})", "application/json");
    ASSERT_TRUE(saved) << "the program ended";
    EXPECT_NE(saved->status, 200);
    EXPECT_NE(saved->body.find("File too large"), std::string::npos) << saved->body;
    EXPECT_NE(saved->body.find("~/.config/drossmere/endpoints.json"), std::string::npos) << saved->body;
    EXPECT_EQ(::kill(started.pid, 0), 0);
    auto version = client.Post("/ipc/invoke/app_version", token, "{}", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
}

// A purify backup whose copy of CC Switch's database has a FIFO beside it, and a restore of it
// interrupted: SQLite once waited on the FIFO at every start, so the program never started. Now
// the start sets the intent aside as refused, prints its line and answers.
TEST_F(ProgramTest, ABackupCopyWithAFifoBesideItNeverHoldsTheStart) {
    const fs::path database = home_.root() / ".cc-switch/cc-switch.db";
    fs::create_directories(database.parent_path());
    {
        // The block closes our connection before the program starts, so the purify finds a
        // finished database that nobody else has open.
        auto made = varnel::util::open_database(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ASSERT_TRUE(made.ok()) << made.error().message;
        made->exec("create table providers (id text, name text, app_type text)");
        made->exec("insert into providers values ('p1', 'Relay One', 'claude-desktop')");
    }
    const std::regex address("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})");
    std::smatch match;

    // The real purify makes the backup, its database copied through SQLite.
    auto first = start({"--headless"});
    const std::string line = read_output(first.out, "\n", std::chrono::seconds(20));
    ASSERT_TRUE(std::regex_search(line, match, address)) << line;
    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    client.set_read_timeout(std::chrono::seconds(20));
    auto purified = client.Post("/ipc/invoke/purify_environment", {{"X-Varnel-Token", match[2].str()}},
                                R"({"ids":[]})", "application/json");
    ::kill(first.pid, SIGTERM);
    EXPECT_TRUE(wait_exit(first.pid, std::chrono::seconds(10)).has_value());
    ::close(first.out);
    // Checked only after the first process is stopped and its output closed, so a failed request
    // leaves nothing running.
    ASSERT_TRUE(purified);
    ASSERT_EQ(purified->status, 200) << purified->body;
    // A missing key gives an empty text, which the next check reports together with the whole
    // answer.
    const std::string backup_id = nlohmann::json::parse(purified->body).value("backupId", "");
    ASSERT_FALSE(backup_id.empty()) << purified->body;

    const fs::path data = home_.root() / ".config/cloud.tessaro.varnelai";
    fs::path copy;
    // The copy is found by the end of its name, so the test does not depend on what the backup
    // puts in front of it.
    for (const auto& entry : fs::directory_iterator(data / "backups" / backup_id))
        if (entry.path().filename().string().ends_with("cc-switch.db")) copy = entry.path();
    ASSERT_FALSE(copy.empty()) << "the database is in the backup";
    // SQLite looks for a rollback journal under the database's name plus "-journal" when it opens
    // one, so a FIFO with this name is met as soon as the copy is read.
    const fs::path beside = copy.string() + "-journal";
    ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
    // Written by hand in place of a restore that was cut short: it names the backup as its source
    // and the live database as the file to be put back.
    const nlohmann::json intent = {{"operation", "restore"},
                                   {"backupIds", nlohmann::json::array()},
                                   {"source", backup_id},
                                   {"files", {database.string()}}};
    std::ofstream(data / "client-write-intent.json") << intent.dump();

    auto again = start({"--headless"});
    const std::string started = read_output(again.out, "\n", std::chrono::seconds(20));
    EXPECT_TRUE(std::regex_search(started, match, address)) << "the program did not start: " << started;
    // The match is empty when no address was found. The process is stopped below in that case too.
    if (!match.empty()) {
        httplib::Client answering("127.0.0.1", std::stoi(match[1]));
        answering.set_read_timeout(std::chrono::seconds(20));
        auto version = answering.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", match[2].str()}}, "{}",
                                      "application/json");
        ASSERT_TRUE(version);
        EXPECT_EQ(version->status, 200);
    }
    ::kill(again.pid, SIGTERM);
    EXPECT_TRUE(wait_exit(again.pid, std::chrono::seconds(10)).has_value());
    ::close(again.out);
    EXPECT_FALSE(fs::exists(data / "client-write-intent.json"));
    std::size_t rejected = 0;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("client-write-intent.json.rejected-")) ++rejected;
    EXPECT_EQ(rejected, 1u);
    // Looks at the node without opening it, which could itself wait on a FIFO. The backup keeps
    // what was put beside its copy.
    EXPECT_EQ(fs::symlink_status(beside).type(), fs::file_type::fifo);
}

// The program raises only its own open-file limit: what it starts, itself after a restart among
// them, gets the soft limit the session gave it.
TEST_F(ProgramTest, ProgramsItStartsGetTheSessionsOpenFileLimitAcrossARestart) {
    constexpr rlim_t session_soft_limit = 300;
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // The hard limit has to lie above 300, or a raised soft limit could not be told from the
    // session's.
    if (ours.rlim_max <= session_soft_limit) GTEST_SKIP() << "the hard open-file limit is too low to raise";
    // The desktop's opener stand-in writes the limits it got.
    const fs::path bin = home_.root() / "bin";
    const fs::path limits = home_.root() / "opener-limits";
    fs::create_directories(bin);
    // The limits go to a second name first and are then renamed, so the file appears complete.
    // Waiting for it to exist is therefore enough before reading it.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\n{ ulimit -Sn; ulimit -Hn; } > \"$HOME/opener-limits.new\"\n"
           "mv \"$HOME/opener-limits.new\" \"$HOME/opener-limits\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    StartSetup setup;
    // Takes the place of the default PATH, with our folder first, so this xdg-open is found before
    // one installed on the system.
    setup.env = {"PATH=" + bin.string() + ":/usr/bin:/bin"};

    const rlimit session{session_soft_limit, ours.rlim_max};
    // A child inherits the limits in force when it is started, so the test lowers its own for just
    // that moment. Putting them back needs no special rights because the hard limit stayed the
    // same.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
    auto first = start_program(home_.root(), {"--headless"}, setup);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_GT(first.pid, 0);
    running_.push_back(first);

    // With a hard limit of 4096 this is "300" and "4096", each on its own line, in the order the
    // script asks for them.
    const std::string expected =
        std::to_string(session_soft_limit) + "\n" + std::to_string(ours.rlim_max) + "\n";
    // Called for the first process and again for the restarted one. The second call shows that the
    // session's value survived the restart, and that the raised limit was not taken for it.
    auto opener_gets_the_sessions_limit = [&](pid_t pid, const std::pair<int, std::string>& page) {
        rlimit own{};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &own), 0);
        // The program itself must run with its soft limit raised to the hard one; otherwise the
        // opener's 300 would prove nothing.
        EXPECT_EQ(own.rlim_cur, ours.rlim_max);
        // Removes the earlier result, so the wait below cannot be satisfied by the file of the
        // first call.
        fs::remove(limits);
        httplib::Client client("127.0.0.1", page.first);
        client.set_read_timeout(std::chrono::seconds(60));
        auto opened = client.Post("/ipc/invoke/open_url", {{"X-Varnel-Token", page.second}},
                                  R"({"url":"https://corvane.example/"})", "application/json");
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->body, "null");
        // The opener may outlast the program's wait for it.
        ASSERT_TRUE(
            varnel::testing::eventually([&] { return fs::exists(limits); }, std::chrono::seconds(60)));
        std::ifstream in(limits);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    };
    const auto page = page_of(read_output(first.out, "\n", std::chrono::seconds(20)));
    ASSERT_TRUE(page.has_value());
    opener_gets_the_sessions_limit(first.pid, *page);

    httplib::Client client("127.0.0.1", page->first);
    auto restart = client.Post("/ipc/invoke/restart_application", {{"X-Varnel-Token", page->second}}, "{}",
                               "application/json");
    ASSERT_TRUE(restart);
    EXPECT_EQ(wait_exit(first.pid, std::chrono::seconds(10)), 0);
    // Cleared before the checks that follow, since the first process is reaped and its output is
    // closed here by hand.
    running_.clear();
    const auto again = page_of(read_output(first.out, "\n", std::chrono::seconds(20)));
    ::close(first.out);
    ASSERT_TRUE(again.has_value());
    const pid_t restarted = instance_owner(home_.root() / "run/cloud.tessaro.varnelai/instance.sock");
    ASSERT_GT(restarted, 0);
    opener_gets_the_sessions_limit(restarted, *again);
    ::kill(restarted, SIGTERM);
    // The restarted process is not our child, so its end is seen by its pid disappearing and not
    // through wait_exit.
    EXPECT_TRUE(
        varnel::testing::eventually([&] { return ::kill(restarted, 0) != 0; }, std::chrono::seconds(20)));
}
