#include "app/startup.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "app/local_store.hpp"
#include "app/state.hpp"
#include "support/temp_home.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(BridgeBackground, MatchesTheSwitchExactly) {
    EXPECT_TRUE(is_bridge_background({"/usr/bin/varnelai", "--bridge-background"}));
    EXPECT_TRUE(is_bridge_background({"--bridge-background"}));
    EXPECT_FALSE(is_bridge_background({"/usr/bin/varnelai"}));
    EXPECT_FALSE(
        is_bridge_background({"varnelai", "--Bridge-Background", " --bridge-background", "--bridge"}));
}

class WebviewCacheTest : public ::testing::Test {
protected:
    void fill_caches() {
        for (const auto& folder : webview_cache_folders()) {
            write_file(dir_ / folder / "entry", "cached");
        }
    }
    bool any_cache_left() const {
        for (const auto& folder : webview_cache_folders()) {
            if (fs::exists(dir_ / folder)) return true;
        }
        return false;
    }

    testing::TempHome home_;
    fs::path dir_ = home_.cache_home() / "cloud.tessaro.varnelai";
};

TEST_F(WebviewCacheTest, PurgesOnceAfterEachVersionChange) {
    EXPECT_EQ(webview_data_dir(), dir_);
    write_file(dir_ / "webkit/localstorage-is-elsewhere", "kept");
    fill_caches();
    EXPECT_FALSE(purge_stale_webview_cache("2.1.35", dir_).has_value());
    EXPECT_FALSE(any_cache_left());
    EXPECT_EQ(read_file(dir_ / ".webview-cache-version"), "2.1.35");
    EXPECT_TRUE(fs::exists(dir_ / "webkit/localstorage-is-elsewhere"));

    // Same version (a trailing line break counts as equal): nothing is removed.
    write_file(dir_ / ".webview-cache-version", "2.1.35\n");
    fill_caches();
    EXPECT_FALSE(purge_stale_webview_cache("2.1.35", dir_).has_value());
    EXPECT_TRUE(any_cache_left());

    EXPECT_FALSE(purge_stale_webview_cache("2.1.36", dir_).has_value());
    EXPECT_FALSE(any_cache_left());
    EXPECT_EQ(read_file(dir_ / ".webview-cache-version"), "2.1.36");
}

TEST_F(WebviewCacheTest, WritesTheMarkerEvenWhenAFolderStays) {
    // "webkit" as a file: its cache folders cannot be reached, let alone removed.
    write_file(dir_ / "webkit", "not a folder");
    auto error = purge_stale_webview_cache("2.1.35", dir_);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("webkit/WebKitCache"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / ".webview-cache-version"), "2.1.35");

    EXPECT_EQ(purge_stale_webview_cache("  ", dir_), "application version must not be empty");
}

class LegacyDataTest : public ::testing::Test {
protected:
    testing::TempHome home_;
    fs::path current_ = home_.config_home() / "cloud.tessaro.varnelai";
    fs::path first_ = home_.config_home() / "morvane.drossmere";
    fs::path second_ = home_.config_home() / "morvale.glenvar";
};

TEST_F(LegacyDataTest, MovesEntriesWithoutOverwritingAnything) {
    write_file(current_ / "glenvar.sqlite3", "current");
    write_file(first_ / "glenvar.sqlite3", "legacy");
    write_file(first_ / "model-sync.json", "{}");
    write_file(first_ / "backups/b1/manifest.json", "{}");
    write_file(second_ / "model-sync.json", "older");
    write_file(second_ / "endpoints-note.txt", "note");

    EXPECT_FALSE(migrate_legacy_app_data(current_).has_value());
    EXPECT_EQ(read_file(current_ / "glenvar.sqlite3"), "current");
    EXPECT_EQ(read_file(first_ / "glenvar.sqlite3"), "legacy");
    EXPECT_EQ(read_file(current_ / "model-sync.json"), "{}");
    EXPECT_EQ(read_file(current_ / "backups/b1/manifest.json"), "{}");
    EXPECT_FALSE(fs::exists(first_ / "model-sync.json"));
    EXPECT_EQ(read_file(second_ / "model-sync.json"), "older");
    EXPECT_EQ(read_file(current_ / "endpoints-note.txt"), "note");
    EXPECT_TRUE(fs::is_directory(first_));
    EXPECT_TRUE(fs::is_directory(second_));
}

TEST_F(LegacyDataTest, StopsAtALegacyPathThatIsNoFolder) {
    write_file(first_, "a file");
    write_file(second_ / "model-sync.json", "{}");
    auto error = migrate_legacy_app_data(current_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Legacy application data path is not a directory: " + first_.string());
    EXPECT_FALSE(fs::exists(current_ / "model-sync.json"));
}

TEST_F(LegacyDataTest, DoesNothingWithoutLegacyFolders) {
    EXPECT_FALSE(migrate_legacy_app_data(current_).has_value());
    EXPECT_FALSE(fs::exists(current_));
}

TEST(StartupStorageMode, ReadsTheStoredModeAndFallsBackToSecure) {
    testing::TempHome home;
    EXPECT_EQ(read_startup_storage_mode(), SecureStorageMode::secure);
    struct Case {
        const char* stored;
        SecureStorageMode mode;
    };
    for (const auto& c : std::vector<Case>{{"local", SecureStorageMode::local},
                                           {"secure", SecureStorageMode::secure},
                                           {"bogus", SecureStorageMode::secure},
                                           {"", SecureStorageMode::secure}}) {
        SCOPED_TRACE(c.stored);
        auto db = open_local_store();
        ASSERT_TRUE(db.ok());
        db->exec("DELETE FROM secure_storage_settings");
        SQLite::Statement insert(
            *db, "INSERT INTO secure_storage_settings(name, value) VALUES('secure_storage_mode', ?1)");
        insert.bind(1, c.stored);
        insert.exec();
        EXPECT_EQ(read_startup_storage_mode(), c.mode);
    }
}

TEST(StartupTask, RestoresOnceThenSyncsModelsRepeatedly) {
    auto state = build_app_state_with(nullptr, nullptr);
    std::atomic<int> restores{0};
    std::atomic<int> rounds{0};
    StartupHooks hooks;
    hooks.restore_bridge_routes = [&](AppState&) -> Status {
        ++restores;
        return new_command_error(error_code::configuration, "port in use");
    };
    hooks.run_model_sync_round = [&](AppState&) { ++rounds; };
    boost::asio::thread_pool pool(2);
    start_startup_task(state, hooks, pool.get_executor(), std::chrono::milliseconds(5));
    for (int i = 0; i < 400 && rounds < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(rounds.load(), 3);
    EXPECT_EQ(restores.load(), 1);
    {
        std::shared_lock guard(state->bridge.notice_lock);
        EXPECT_EQ(state->bridge.notice, bridge_restore_failure_notice);
    }
    pool.stop();
    pool.join();
}

TEST(StartupTask, LeavesTheNoticeAloneWhenTheRestoreSucceeds) {
    auto state = build_app_state_with(nullptr, nullptr);
    state->bridge.notice = "kept";
    std::promise<void> synced;
    StartupHooks hooks;
    hooks.restore_bridge_routes = [](AppState&) { return Status(); };
    hooks.run_model_sync_round = [&, once = std::make_shared<std::once_flag>()](AppState&) {
        std::call_once(*once, [&] { synced.set_value(); });
    };
    boost::asio::thread_pool pool(1);
    start_startup_task(state, hooks, pool.get_executor());
    EXPECT_EQ(synced.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(state->bridge.notice, "kept");
    pool.stop();
    pool.join();
}

}  // namespace
}  // namespace varnel::app
