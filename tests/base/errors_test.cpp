#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnel::base {
namespace {

TEST(CommandErrorJson, PlainRecordHasExactlyThreeMembers) {
    auto json = base::serialize_command_error(
        base::new_command_error(base::ErrorCode::network, "response data is missing"));
    EXPECT_EQ(json.dump(),
              R"({"code":"network_error","message":"response data is missing","retryable":false})");
}

TEST(CommandErrorJson, EmptyMessageStaysAnEmptyString) {
    EXPECT_EQ(
        base::serialize_command_error(base::new_command_error(base::ErrorCode::invalid_input, "")).dump(),
        R"({"code":"invalidInput","message":"","retryable":false})");
}

TEST(CommandErrorJson, DetailMembersAreSortedAndKeepSigns) {
    auto error = base::new_command_error(base::ErrorCode::credential, "x");
    error.stage = "apply";
    error.api_key_ids = {7, -3};
    error.retryable = true;
    EXPECT_EQ(
        base::serialize_command_error(error).dump(),
        R"({"apiKeyIds":[7,-3],"code":"credential_error","message":"x","retryable":true,"stage":"apply"})");
}

TEST(CommandErrorConversions, MapToTheirCodesAndAreNotRetryable) {
    auto io = base::command_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(base::error_code_text(io.code), "toolOperationFailed");
    EXPECT_NE(io.message.find("os error 2"), std::string::npos);

    bool parsed = true;
    try {
        auto ignored = nlohmann::json::parse("{,");
        (void)ignored;
    } catch (const nlohmann::json::exception& e) {
        parsed = false;
        auto json = base::command_error_from_json(e);
        EXPECT_EQ(base::error_code_text(json.code), "configurationError");
        EXPECT_NE(json.message.find("line 1"), std::string::npos);
        EXPECT_FALSE(json.retryable);
    }
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(io.retryable);
}

TEST(ResultType, CarriesValueOrError) {
    base::Result<int> good = 4;
    base::Result<int> bad = base::new_command_error(base::ErrorCode::invalid_input, "no");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "no");
    Status done;
    EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace varnel::base
