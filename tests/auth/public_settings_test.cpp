/*
 * Gives load_public_settings raw settings texts and checks that they come out in one fixed
 * camelCase form, whichever spelling was sent. load_with is the common path: it wraps the text in
 * a success envelope, registers it and runs the loader. The tests then compare the dumped reply,
 * the error message or the recorded request.
 */
#include "auth/public_settings.hpp"

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;
using testing::FakeAnswer;

class PublicSettingsTest : public AuthTest {
protected:
    // The text is pasted into the envelope as it stands, so it must be valid JSON; otherwise the
    // envelope would fail and not the settings under test.
    base::Result<nlohmann::ordered_json> load_with(const std::string& data_text) {
        on("GET", "settings/public",
           FakeAnswer::text(200, R"({"code":0,"data":)" + data_text + "}", "application/json"));
        return load_public_settings(context());
    }
};

TEST_F(PublicSettingsTest, AnswersEverySettingInCamelCase) {
    // Absent settings take their defaults, and the reply still lists the seven keys in a fixed
    // order.
    auto empty = load_with("{}");
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_EQ(empty->dump(),
              R"({"siteName":"","apiBaseUrl":"","loginAgreementEnabled":false,"loginAgreementMode":"",)"
              R"("loginAgreementRevision":0,"loginAgreementUpdatedAt":"","loginAgreementDocuments":[]})");

    // Covers an unknown key, a negative revision, and a document given as an array: ["Q","z"]
    // fills title and contentMd in that order and leaves slug null.
    const char* camel =
        R"({"siteName":"S","apiBaseUrl":"https://api","loginAgreementEnabled":true,"loginAgreementMode":"m",)"
        R"("loginAgreementRevision":-1,"loginAgreementUpdatedAt":"2024","loginAgreementDocuments":)"
        R"([{"title":"T","contentMd":"# x","slug":"terms"},{"title":"P","contentMd":"y","slug":null},["Q","z"]],"x":1})";
    // The second document has no slug here but a null one above. Both must give the same reply.
    const char* snake =
        R"({"site_name":"S","api_base_url":"https://api","login_agreement_enabled":true,"login_agreement_mode":"m",)"
        R"("login_agreement_revision":-1,"login_agreement_updated_at":"2024","login_agreement_documents":)"
        R"([{"title":"T","content_md":"# x","slug":"terms"},{"title":"P","content_md":"y"},["Q","z"]]})";
    auto from_camel = load_with(camel);
    auto from_snake = load_with(snake);
    ASSERT_TRUE(from_camel.ok()) << from_camel.error().message;
    ASSERT_TRUE(from_snake.ok()) << from_snake.error().message;
    EXPECT_EQ(from_camel->dump(), from_snake->dump());
    EXPECT_EQ((*from_camel)["loginAgreementRevision"], -1);
    EXPECT_EQ((*from_camel)["loginAgreementDocuments"].dump(),
              R"([{"title":"T","contentMd":"# x","slug":"terms"},{"title":"P","contentMd":"y","slug":null},)"
              R"({"title":"Q","contentMd":"z","slug":null}])");
}

TEST_F(PublicSettingsTest, UnreadableSettings) {
    // Null is refused where an absent key would get a default. So are a fractional revision, one
    // setting under both spellings, and an array of eight values for seven settings.
    for (const char* data :
         {R"({"siteName":null})", R"({"loginAgreementDocuments":null})", R"({"loginAgreementRevision":1.5})",
          R"({"siteName":"a","site_name":"b"})", R"({"loginAgreementDocuments":[{"title":null}]})",
          R"(["a","b","c","d","e","f",[],1])"}) {
        auto reply = load_with(data);
        ASSERT_FALSE(reply.ok()) << data;
        EXPECT_EQ(reply.error().message, "network response could not be read") << data;
    }
}

TEST_F(PublicSettingsTest, SentWithoutTheSessionToken) {
    // Signing in first puts a token in memory that could be sent. Without it, the missing header
    // would prove nothing.
    sign_in_as("acc-1", "ref-1");
    ASSERT_TRUE(load_with("{}").ok());
    const auto requests = relay.requests_to("GET", path("settings/public"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

}  // namespace
}  // namespace varnel::auth
