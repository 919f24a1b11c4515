// The studio's image commands, tasks and model catalogue against the fake relay.
#include <gtest/gtest.h>

#include "purchases/studio_catalog.hpp"
#include "purchases/studio_images.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// Sends the text verbatim with status 200, so a case can use malformed JSON, invalid bytes or
// repeated keys.
FakeAnswer body(std::string text) {
    return FakeAnswer::text(200, std::move(text), "application/json");
}

// The smallest request these tests treat as valid for generation. It has no reference images and
// leaves n at its default; tests add or change those fields themselves.
StudioImageRequest generation() {
    StudioImageRequest request;
    request.model = "gpt-image-2";
    request.prompt = "a fox";
    request.resolution = "2K";
    request.size = "16:9";
    return request;
}

class StudioTest : public PurchasesTest {};

// A case without a failure expects success and compares result. A case with one leaves result
// empty, as it is not looked at.
struct AnswerCase {
    std::string name;
    FakeAnswer answer;
    std::string result;
    std::optional<Failure> failure = std::nullopt;
};

// The studio answer rule, seen through the task query.
TEST_F(StudioTest, TaskAnswers) {
    // The outcome of an empty record: id and status become empty strings, while the optional
    // fields are written as null.
    const std::string empty_task =
        R"({"id":"","taskId":null,"status":"","imageUrl":null,"result":null,"error":null})";
    // Holds the whole error message, not just a path. The message names the request path relative
    // to the API base, including the task id t1.
    const std::string path = "invalid response: user/studio/tasks/t1";
    // Without a code the whole body is the task. With one, 0 and the text "0" mean success, while
    // 0.0 and "00" are failures; redeeming a code rejects the text "0". A message that is present
    // blocks the fallback to reason even when null, giving the general text, so reason is used
    // only when message is absent. Coded failures are retryable, but a body of the wrong shape is
    // not.
    const std::vector<AnswerCase> cases = {
        {"envelope",
         body(
             R"({"code":0,"data":{"id":"t1","task_id":"x","status":"running","image_url":"u","result":{"b":1}}})"),
         R"({"id":"t1","taskId":"x","status":"running","imageUrl":"u","result":{"b":1},"error":null})"},
        {"code as the text 0", body(R"({"code":"0","data":{}})"), empty_task},
        {"bare record", body(R"({"id":"t1","status":"done"})"),
         R"({"id":"t1","taskId":null,"status":"done","imageUrl":null,"result":null,"error":null})"},
        {"array form", body(R"(["t1",null,"queued"])"),
         R"({"id":"t1","taskId":null,"status":"queued","imageUrl":null,"result":null,"error":null})"},
        {"code 0.0", body(R"({"code":0.0,"data":{}})"), "",
         Failure{"network_error", "Studio request failed", true}},
        {"code 00", body(R"({"code":"00","data":{}})"), "",
         Failure{"network_error", "Studio request failed", true}},
        {"code 1, empty message", body(R"({"code":1,"message":""})"), "", Failure{"network_error", "", true}},
        {"message null does not fall back", body(R"({"code":1,"message":null,"reason":"busy"})"), "",
         Failure{"network_error", "Studio request failed", true}},
        {"reason", body(R"({"code":1,"reason":"busy"})"), "", Failure{"network_error", "busy", true}},
        {"no data", body(R"({"code":0})"), "", Failure{"network_error", "response data is missing", false}},
        {"data null", body(R"({"code":0,"data":null})"), "", Failure{"network_error", path, false}},
        {"task as text", body(R"("t1")"), "", Failure{"network_error", path, false}},
        {"status null", body(R"({"status":null})"), "", Failure{"network_error", path, false}},
        {"not JSON", body("{"), "", Failure{"network_error", "network response could not be read", false}},
        {"status 400 with a code", FakeAnswer::json(400, {{"code", 9}, {"message", "bad prompt"}}), "",
         Failure{"network_error", "bad prompt", true}},
    };
    const PurchasesContext c = context();
    for (const AnswerCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case scripts the same path, so the answer of the previous one is removed first.
        relay.clear_scripts();
        relay.on("GET", "/api/v1/user/studio/tasks/t1", test.answer);
        base::Result<StudioImageTask> task = get_studio_image_task(c, "t1");
        EXPECT_EQ(failure_of(task), test.failure);
        if (task) {
            EXPECT_EQ(serialize_studio_image_task(*task).dump(), test.result);
        }
    }
}

// An id must be non-blank and at most 200 characters long, and it is checked before the session or
// the network is touched.
TEST_F(StudioTest, TaskIdsAreCheckedAndSentAsOneSegment) {
    PurchasesContext c = context();
    relay.on_prefix("GET", "/api/v1/user/studio/tasks/", body(R"({"id":"t"})"));
    const Failure invalid{"invalidInput", "图片任务编号无效。", false};
    // Without a session, the invalidInput answers below can only come from a check made ahead of
    // the session lookup.
    session.reset();
    EXPECT_EQ(failure_of(get_studio_image_task(c, "   ")), invalid);
    // 201 characters is the first length refused; the 200-character id further down is accepted.
    EXPECT_EQ(failure_of(get_studio_image_task(c, std::string(201, 'a'))), invalid);
    EXPECT_EQ(relay.request_count(), 0u);
    // The remaining calls need a token, and the existing context picks up the restored session by
    // itself.
    session = desktop_session();

    ASSERT_TRUE(get_studio_image_task(c, std::string(200, 'a')));
    // The blank check does not trim what is sent: the outer spaces survive as + and the slash
    // becomes %2F. An unescaped slash would split the id into two path segments.
    ASSERT_TRUE(get_studio_image_task(c, " a/b "));
    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 2u);
    // Index 1 is the id with the slash, as the 200-character id was sent first.
    EXPECT_EQ(sent[1].path, "/api/v1/user/studio/tasks/+a%2Fb+");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer desk+token/=");
}

// The endpoint follows from two choices: the command decides between a direct and an async call,
// and for submitted tasks the presence of reference images decides between generations and edits.
TEST_F(StudioTest, ImageCommandsChooseTheirEndpoints) {
    PurchasesContext c = context();
    // One prefix script answers all four endpoints, so the recorded paths are what tells the
    // commands apart.
    relay.on_prefix("POST", "/api/v1/user/studio/images/",
                    body(R"({"created":7,"data":[{"b64_json":"AAAA","revised_prompt":"p"}]})"));
    StudioImageRequest request = generation();

    base::Result<StudioImageResponse> generated = generate_studio_image(c, request);
    ASSERT_TRUE(generated) << generated.error().message;
    // Snake_case names from the relay are written in camelCase, and fields missing from the answer
    // appear as null.
    EXPECT_EQ(serialize_studio_image_response(*generated).dump(),
              R"({"created":7,"data":[{"b64Json":"AAAA","url":null,"mimeType":null,"contentType":null,)"
              R"("outputFormat":null,"revisedPrompt":"p"}]})");
    ASSERT_TRUE(submit_studio_image_task(c, request));
    // Refused before sending, so this call leaves no entry in the list of paths compared below.
    EXPECT_EQ(failure_of(edit_studio_image(c, request)),
              (Failure{"invalidInput", "编辑图片时至少需要一张参考图。", false}));

    // From here on the same request counts as an edit, which moves submit_studio_image_task from
    // generations/async to edits/async.
    request.images = {{"data:image/jpeg;base64,/9j/"}};
    ASSERT_TRUE(edit_studio_image(c, request));
    ASSERT_TRUE(submit_studio_image_task(c, request));
    std::vector<std::string> paths;
    for (const auto& sent : relay.requests()) paths.push_back(sent.path);
    // Five commands ran but four paths are expected, in call order, because the edit without an
    // image never reached the relay.
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "/api/v1/user/studio/images/generations", "/api/v1/user/studio/images/generations/async",
                  "/api/v1/user/studio/images/edits", "/api/v1/user/studio/images/edits/async"}));
    // Index 2 is the direct edit. Each reference image is sent as an object whose image_url holds
    // the data URL unchanged.
    EXPECT_EQ(relay.requests()[2].json()["images"].dump(),
              R"([{"image_url":"data:image/jpeg;base64,/9j/"}])");

    // A failed check is answered before the session is looked at.
    session.reset();
    // Nine is outside the range of 1 to 4, so the count error appears although the session is
    // missing too. Setting n back to 1 passes that check and exposes the session error.
    request.n = 9;
    EXPECT_EQ(failure_of(generate_studio_image(c, request)),
              (Failure{"invalidInput", "图片数量须为 1 到 4 张。", false}));
    request.n = 1;
    EXPECT_EQ(failure_of(generate_studio_image(c, request)),
              (Failure{"session_error", "The local session is unavailable.", false}));
}

// A missing data list reads as an empty one, but an explicit null is an error. The byte 0xFF,
// which is never valid in UTF-8, is replaced by U+FFFD instead of failing the answer.
TEST_F(StudioTest, ImageAnswers) {
    const std::vector<AnswerCase> cases = {
        {"no created", body(R"({"code":0,"data":{"data":[]}})"), R"({"created":null,"data":[]})"},
        {"no data list", body(R"({"created":1})"), R"({"created":1,"data":[]})"},
        {"invalid UTF-8 replaced",
         FakeAnswer::text(200, "{\"data\":[{\"url\":\"a\xff\"}]}", "application/json"),
         R"({"created":null,"data":[{"b64Json":null,"url":"a\ufffd","mimeType":null,"contentType":null,"outputFormat":null,"revisedPrompt":null}]})"},
        {"data list null", body(R"({"data":null})"), "",
         Failure{"network_error", "invalid response: user/studio/images/generations", false}},
    };
    const PurchasesContext c = context();
    for (const AnswerCase& test : cases) {
        SCOPED_TRACE(test.name);
        relay.clear_scripts();
        relay.on("POST", "/api/v1/user/studio/images/generations", test.answer);
        base::Result<StudioImageResponse> response = generate_studio_image(c, generation());
        EXPECT_EQ(failure_of(response), test.failure);
        if (response) {
            // Both sides are parsed because the expected text spells the replacement character as
            // an escape, while dump() writes it as UTF-8 bytes. A plain text comparison would fail
            // on equal content.
            EXPECT_EQ(json::parse(serialize_studio_image_response(*response).dump()),
                      json::parse(test.result));
        }
    }
}

// The catalogue may arrive as a bare list, as an object with models, or with either of them under
// an inner data field. These forms are brought to one output shape, with or without the outer
// envelope.
TEST_F(StudioTest, ModelCatalogueShapes) {
    // Shows the defaults of a model that gives only its id: null texts and pricing, empty lists
    // and false flags.
    const std::string two_models =
        R"({"models":[{"id":"a","object":null,"displayName":null,"provider":null,"platform":null,"capabilities":[],)"
        R"("supportsReferenceImages":false,"resolutions":[],"aspectRatios":[],"qualityOptions":[],"pricing":null},)"
        R"({"id":"b","object":null,"displayName":null,"provider":null,"platform":null,"capabilities":[],)"
        R"("supportsReferenceImages":false,"resolutions":[],"aspectRatios":[],"qualityOptions":[],"pricing":null}],)"
        R"("categories":[],"refreshed":false})";
    // Also expected for an object with neither models nor data, such as {"total":3}, which counts
    // as an empty catalogue and not as an error.
    const std::string empty = R"({"models":[],"categories":[],"refreshed":false})";
    const Failure invalid{"network_error", "invalid response: user/studio/models", false};
    // Missing fields mostly fall back to defaults, but a null for models, refreshed or currency is
    // refused, as is a model without id or a category without label. Giving aspectRatios and
    // aspect_ratios together fails because both spell the same field. Prices must be numbers, so
    // "1" as text is invalid.
    const std::vector<AnswerCase> cases = {
        {"list in an envelope", body(R"({"code":0,"data":[{"id":"a"},{"id":"b"}]})"), two_models},
        {"bare list", body(R"([{"id":"a"},{"id":"b"}])"), two_models},
        {"catalogue, code as text",
         body(
             R"({"code":"0","data":{"models":[],"categories":[{"id":"c","label":"L","model_ids":["a"]}],"refreshed":true}})"),
         R"({"models":[],"categories":[{"id":"c","label":"L","platform":null,"modelIds":["a"]}],"refreshed":true})"},
        {"inner data list", body(R"({"code":0,"data":{"data":[{"id":"a"},{"id":"b"}]}})"), two_models},
        {"inner data catalogue", body(R"({"code":0,"data":{"data":{"models":[]}}})"), empty},
        {"inner data null", body(R"({"code":0,"data":{"data":null}})"), "", invalid},
        {"neither models nor data", body(R"({"code":0,"data":{"total":3}})"), empty},
        {"data null", body(R"({"code":0,"data":null})"), "", invalid},
        {"no data", body(R"({"code":0})"), "", Failure{"network_error", "response data is missing", false}},
        {"model without id", body(R"([{"displayName":"x"}])"), "", invalid},
        {"category without label", body(R"({"models":[],"categories":[{"id":"c"}]})"), "", invalid},
        {"models null", body(R"({"models":null})"), "", invalid},
        {"refreshed null", body(R"({"models":[],"refreshed":null})"), "", invalid},
        {"price as text", body(R"([{"id":"a","pricing":{"byResolution":{"1K":"1"}}}])"), "", invalid},
        {"currency null", body(R"([{"id":"a","pricing":{"currency":null}}])"), "", invalid},
        {"both ratio spellings", body(R"([{"id":"a","aspectRatios":[],"aspect_ratios":[]}])"), "", invalid},
        {"code 0.0", body(R"({"code":0.0})"), "", Failure{"network_error", "Studio request failed", true}},
        {"message null", body(R"({"code":1,"message":null,"reason":"busy"})"), "",
         Failure{"network_error", "Studio request failed", true}},
    };
    const PurchasesContext c = context();
    for (const AnswerCase& test : cases) {
        SCOPED_TRACE(test.name);
        relay.clear_scripts();
        relay.on("GET", "/api/v1/user/studio/models", test.answer);
        base::Result<StudioModelCatalog> catalog = list_studio_models(c, false);
        EXPECT_EQ(failure_of(catalog), test.failure);
        if (catalog) {
            EXPECT_EQ(write_studio_model_catalog(*catalog).dump(), test.result);
        }
    }
}

// Checks that snake_case input is accepted for model and pricing fields, and that the refresh flag
// changes only the query.
TEST_F(StudioTest, ModelSpellingsAndRefresh) {
    const PurchasesContext c = context();
    relay.on("GET", "/api/v1/user/studio/models",
             body(R"([{"id":"a","display_name":"A","supports_reference_images":true,)"
                  R"("pricing":{"currency":"CNY","by_resolution":{"1K":1}}}])"));
    base::Result<StudioModelCatalog> catalog = list_studio_models(c, true);
    ASSERT_TRUE(catalog);
    // Copied into a value because the catalogue JSON is a temporary that ends with this statement.
    // The ordered type keeps currency ahead of byResolution in the dump below; a sorted object
    // would reverse them.
    const nlohmann::ordered_json model = write_studio_model_catalog(*catalog)["models"][0];
    EXPECT_EQ(model["displayName"], "A");
    EXPECT_EQ(model["supportsReferenceImages"], true);
    // The price came as the integer 1 and is written as 1.0, since prices are held as floating
    // point.
    EXPECT_EQ(model["pricing"].dump(), R"({"currency":"CNY","byResolution":{"1K":1.0}})");
    EXPECT_EQ(relay.requests().back().query, "refresh=1");
    // The script set with on() answers this second call too, so it need not be repeated.
    ASSERT_TRUE(list_studio_models(c, false));
    EXPECT_EQ(relay.requests().back().query, "");
}

// Video models are passed on as plain JSON without a fixed shape. Null data is therefore a success
// here, while the image model catalogue treats it as invalid.
TEST_F(StudioTest, VideoModelsAsTheyCame) {
    const PurchasesContext c = context();
    // The two queued answers are used in order, one for each call below.
    relay.enqueue("GET", "/api/v1/user/studio/videos/models", body(R"({"code":0,"data":null})"));
    relay.enqueue("GET", "/api/v1/user/studio/videos/models", body(R"({"z":1,"a":[2.5,"x"],"a":3})"));
    base::Result<json> first = list_studio_video_models(c, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_null());
    base::Result<json> second = list_studio_video_models(c, true);
    ASSERT_TRUE(second);
    // There is no code, so the whole body is the result. Of the two values for a, the later 3
    // replaces the list, and the keys come out sorted because nlohmann::json stores objects in a
    // sorted map.
    EXPECT_EQ(second->dump(), R"({"a":3,"z":1})");
}

}  // namespace
}  // namespace varnel::purchases
