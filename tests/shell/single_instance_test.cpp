#include "shell/single_instance.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace varnel::shell {
namespace {

// Two acquisitions in one process hold two open lock files, so they meet as two starts would.
TEST(SingleInstance, HandsALaterStartOverToTheRunningOne) {
    testing::TempHome home;
    const auto dir = home.root() / "run" / "cloud.tessaro.varnelai";
    auto first = SingleInstance::acquire(dir, {"/bin/varnelai"}, "/");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(first));
    auto& instance = std::get<std::unique_ptr<SingleInstance>>(first);

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<SecondStart> starts;
    instance->listen([&](SecondStart start) {
        std::lock_guard guard(lock);
        starts.push_back(std::move(start));
        arrived.notify_all();
    });

    auto second = SingleInstance::acquire(dir, {"/bin/varnelai", "--bridge-background", "é"}, "/tmp/work");
    EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(second));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(5), [&] { return !starts.empty(); }));
        EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/bin/varnelai", "--bridge-background", "é"}));
        EXPECT_EQ(starts[0].cwd, "/tmp/work");
    }
    // The folder and the parents made for it are private.
    for (const auto& made : {dir, dir.parent_path()}) {
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }

    // Once the first lets go, the next start is the first again.
    instance->release();
    auto third = SingleInstance::acquire(dir, {"/bin/varnelai"}, "/");
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(third));
}

TEST(SingleInstance, UsesTheRuntimeFolderElseTheCacheFolder) {
    testing::TempHome home;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(SingleInstance::default_dir(), "/run/user/4242/cloud.tessaro.varnelai");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::default_dir(), home.cache_home() / "cloud.tessaro.varnelai");
    if (saved) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
}  // namespace varnel::shell
