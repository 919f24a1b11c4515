#include "platform/secret_service.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>

#include "platform/private_bus.hpp"
#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

using Status = SecretOutcome::Status;

// A service name of its own per run, so parallel test processes never share items.
std::string test_service() {
    return "varnel-test-" + std::to_string(::getpid());
}

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[256];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, read);
    }
    ::pclose(pipe);
    return output;
}

TEST(SecretService, WriteReadReplaceDelete) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    const std::string service = test_service();
    const std::string account = "session/refresh-token";

    EXPECT_EQ(read_secret(service, account).status, Status::no_entry);
    EXPECT_EQ(delete_secret(service, account).status, Status::no_entry);

    // Blanks and non-ASCII text come back byte for byte.
    const std::string first = "  tok\xC3\xA9n with blanks  ";
    ASSERT_TRUE(write_secret(service, account, first).ok());
    SecretOutcome read = read_secret(service, account);
    ASSERT_EQ(read.status, Status::ok) << read.error;
    EXPECT_EQ(read.secret, first);

    ASSERT_TRUE(write_secret(service, account, "second").ok());
    EXPECT_EQ(read_secret(service, account).secret, "second");
    // Another account of the same service is a separate item.
    EXPECT_EQ(read_secret(service, "other").status, Status::no_entry);

    EXPECT_EQ(delete_secret(service, account).status, Status::ok);
    EXPECT_EQ(read_secret(service, account).status, Status::no_entry);
    EXPECT_EQ(delete_secret(service, account).status, Status::no_entry);
}

// A read and the writes after it on one connection, as a session restore does them.
TEST(SecretService, OneConnectionServesSeveralOperations) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    const std::string service = test_service() + "-shared";
    const std::string account = "session/refresh-token";
    SecretConnection connection;

    EXPECT_EQ(read_secret(service, account, connection).status, Status::no_entry);
    for (const std::string value : {"first", "second"}) {
        ASSERT_TRUE(write_secret(service, account, value, connection).ok());
        SecretOutcome read = read_secret(service, account, connection);
        ASSERT_EQ(read.status, Status::ok) << read.error;
        EXPECT_EQ(read.secret, value);
        // A fresh connection sees the same item: the write replaced it rather than adding one.
        EXPECT_EQ(read_secret(service, account).secret, value);
    }
    EXPECT_EQ(delete_secret(service, account).status, Status::ok);
    EXPECT_EQ(read_secret(service, account, connection).status, Status::no_entry);
}

TEST(SecretService, ItemsAreTheOnesSecretToolShows) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    const std::string service = test_service() + "-tool";
    ASSERT_TRUE(write_secret(service, "local-bridge/abc/token", "bridge-secret").ok());

    const std::string listing =
        run_command("secret-tool search --all service " + service + " account local-bridge/abc/token 2>&1");
    EXPECT_NE(listing.find("label = local-bridge/abc/token." + service), std::string::npos) << listing;
    EXPECT_NE(listing.find("schema = org.freedesktop.Secret.Generic"), std::string::npos) << listing;

    // An item stored by hand, without our schema name, is found by service and account.
    run_command("printf hand-made | secret-tool store --label=x service " + service + " account by-hand");
    SecretOutcome read = read_secret(service, "by-hand");
    ASSERT_EQ(read.status, Status::ok) << read.error;
    EXPECT_EQ(read.secret, "hand-made");

    EXPECT_TRUE(delete_secret(service, "local-bridge/abc/token").ok());
    EXPECT_TRUE(delete_secret(service, "by-hand").ok());
}

// The bus address is fixed once GLib has connected, so this runs in a fresh process.
TEST(SecretServiceDeathTest, UnreachableBusFailsFast) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnel-bus", 1);
            const auto started = std::chrono::steady_clock::now();
            const std::chrono::seconds timeout(4);
            const bool all_failed = read_secret("svc", "acc", timeout).status == Status::failed &&
                                    write_secret("svc", "acc", "x", timeout).status == Status::failed &&
                                    delete_secret("svc", "acc", timeout).status == Status::failed;
            const bool fast = std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
            std::_Exit(all_failed && fast ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A bus that accepts the connection and then never answers: the wait is bounded.
TEST(SecretServiceDeathTest, SilentBusTimesOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string path = "/tmp/varnel-silent-bus-" + std::to_string(::getpid());
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ::unlink(path.c_str());
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 4) != 0) {
                std::_Exit(2);
            }
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
            const auto started = std::chrono::steady_clock::now();
            const SecretOutcome outcome = read_secret("svc", "acc", std::chrono::milliseconds(300));
            // On a shared connection too, and the next operation on it is bounded as well.
            SecretConnection connection;
            const std::chrono::milliseconds timeout(300);
            const bool shared_failed =
                read_secret("svc", "acc", connection, timeout).status == Status::failed &&
                write_secret("svc", "acc", "x", connection, timeout).status == Status::failed;
            const bool bounded = std::chrono::steady_clock::now() - started < std::chrono::seconds(3);
            ::unlink(path.c_str());
            std::_Exit(outcome.status == Status::failed && shared_failed && bounded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A session bus and an unlocked keyring of this process's own, for tests that must leave the
// shared test keyring as it is. Only for a death test's child: it changes the environment.
class OwnKeyring {
public:
    OwnKeyring() {
        // A runtime folder of its own: keyring daemons started at the same moment by other tests
        // would otherwise find each other's control socket there and answer on the wrong bus.
        const std::filesystem::path runtime = home_.root() / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const std::string daemon =
            run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        const size_t line_end = daemon.find('\n');
        ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.substr(0, line_end).c_str(), 1);
        daemon_pid_ = std::atoi(daemon.c_str() + line_end + 1);
        run_command("echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
        // The daemon takes its bus name after the command above has returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (run_command(
                   "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>&1")
                       .find("true") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~OwnKeyring() {
        if (daemon_pid_ > 0) {
            ::kill(daemon_pid_, SIGTERM);
        }
    }
    OwnKeyring(const OwnKeyring&) = delete;
    OwnKeyring& operator=(const OwnKeyring&) = delete;

private:
    varnel::testing::TempHome home_;
    int daemon_pid_ = 0;
};

// A keyring whose default collection is locked answers failures at once: no unlock prompt.
TEST(SecretServiceDeathTest, LockedCollectionFailsWithoutPrompt) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                OwnKeyring keyring;
                const bool stored =
                    write_secret("svc", "acc", "value").ok() && read_secret("svc", "acc").ok();
                // A connection whose transfer session was opened while the keyring was unlocked.
                SecretConnection opened_before;
                const bool read_before = read_secret("svc", "acc", opened_before).ok();
                run_command(
                    "gdbus call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets "
                    "--method org.freedesktop.Secret.Service.Lock "
                    "\"['/org/freedesktop/secrets/aliases/default']\" "
                    ">/dev/null 2>&1");
                const auto started = std::chrono::steady_clock::now();
                const std::chrono::seconds timeout(5);
                const bool refused =
                    read_secret("svc", "acc", timeout).status == Status::failed &&
                    write_secret("svc", "acc", "other", timeout).status == Status::failed &&
                    delete_secret("svc", "acc", timeout).status == Status::failed &&
                    write_secret("svc", "acc", "other", opened_before, timeout).status == Status::failed &&
                    read_secret("svc", "acc", opened_before, timeout).status == Status::failed;
                const bool fast = std::chrono::steady_clock::now() - started < std::chrono::seconds(3);
                code = stored && read_before && refused && fast ? 0 : 1;
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// A kept connection outlives the keyring it was opened on: the next operation after a restart of
// the keyring is tried again on a fresh connection and succeeds.
TEST(SecretServiceDeathTest, AKeptConnectionSurvivesAKeyringRestart) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                OwnKeyring keyring;
                SecretConnection kept;
                const bool before = write_secret("svc", "acc", "value", kept).ok();
                run_command(
                    "echo -n pw | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null "
                    "2>&1");
                const SecretOutcome read = read_secret("svc", "acc", kept);
                const bool after = read.ok() && read.secret == "value" &&
                                   write_secret("svc", "acc", "next", kept).ok() &&
                                   read_secret("svc", "acc").secret == "next";
                code = before && after ? 0 : 1;
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each connection closes its transfer session when it is dropped, so a long-running process
// leaves none open in the keyring.
TEST(SecretServiceDeathTest, TransferSessionsAreClosed) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                OwnKeyring keyring;
                bool worked = true;
                for (int round = 0; round < 3; ++round) {
                    worked =
                        worked && write_secret("svc", "acc", "value").ok() && read_secret("svc", "acc").ok();
                    SecretConnection shared;
                    worked = worked && read_secret("svc", "acc", shared).ok() &&
                             write_secret("svc", "acc", "next", shared).ok();
                }
                worked = worked && delete_secret("svc", "acc").ok();
                const auto open_sessions = [] {
                    const std::string listing = run_command(
                        "gdbus introspect --session --dest org.freedesktop.secrets "
                        "--object-path /org/freedesktop/secrets/session 2>&1");
                    size_t count = 0;
                    for (size_t at = listing.find("node s"); at != std::string::npos;
                         at = listing.find("node s", at + 1)) {
                        ++count;
                    }
                    return count;
                };
                // The closes are sent without waiting for their answers.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (open_sessions() != 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                code = worked && open_sessions() == 0 ? 0 : 1;
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnel::platform
