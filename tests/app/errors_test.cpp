#include "app/errors.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnel::app {
namespace {

TEST(CommandErrorJson, PlainRecordHasExactlyThreeMembers) {
    auto json = serialize_command_error(new_command_error("network_error", "response data is missing"));
    EXPECT_EQ(json.dump(), R"({"code":"network_error","message":"response data is missing","retryable":false})");
}

TEST(CommandErrorJson, EmptyMessageStaysAnEmptyString) {
    EXPECT_EQ(serialize_command_error(new_command_error("invalidInput", "")).dump(),
              R"({"code":"invalidInput","message":"","retryable":false})");
}

TEST(CommandErrorJson, DetailMembersAreSortedAndKeepSigns) {
    auto error = new_command_error("credential_error", "x");
    error.stage = "apply";
    error.api_key_ids = {7, -3};
    error.retryable = true;
    EXPECT_EQ(serialize_command_error(error).dump(),
              R"({"apiKeyIds":[7,-3],"code":"credential_error","message":"x","retryable":true,"stage":"apply"})");
}

TEST(CommandErrorConversions, MapToTheirCodesAndAreNotRetryable) {
    auto io = command_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.code, "toolOperationFailed");
    EXPECT_NE(io.message.find("os error 2"), std::string::npos);

    bool parsed = true;
    try {
        auto ignored = nlohmann::json::parse("{,");
        (void)ignored;
    } catch (const nlohmann::json::exception& e) {
        parsed = false;
        auto json = command_error_from_json(e);
        EXPECT_EQ(json.code, "configurationError");
        EXPECT_NE(json.message.find("line 1"), std::string::npos);
        EXPECT_FALSE(json.retryable);
    }
    EXPECT_FALSE(parsed);
    auto db = command_error_from_sqlite(std::runtime_error("no such table: x"));
    EXPECT_EQ(db.code, "toolOperationFailed");
    EXPECT_EQ(db.message, "no such table: x");
    EXPECT_FALSE(io.retryable || db.retryable);
}

TEST(ResultType, CarriesValueOrError) {
    Result<int> good = 4;
    Result<int> bad = new_command_error("invalidInput", "no");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "no");
    Status done;
    EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace varnel::app
