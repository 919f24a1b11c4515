// The studio image request: reader, checks in their order, body.
#include <gtest/gtest.h>

#include "purchases/studio_request.hpp"
#include "util/base64.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;

// The eight signature bytes that open a PNG. In Base64 they are "iVBORw0KGgo=", which the
// hand-written payloads below start from and then damage in one place.
const std::string png_magic("\x89PNG\r\n\x1a\n", 8);

// The header comes without its comma, which is added here, so a case can vary the media type or
// drop a parameter without touching the payload.
std::string data_url(const std::string& header, const std::string& bytes) {
    return header + "," + util::base64_encode(bytes);
}

// `size` counts the decoded bytes, signature included: the default 16 is 8 signature bytes and 8
// of filler. It must be at least 8, since the unsigned subtraction would otherwise wrap round to a
// huge length.
std::string png_url(std::size_t size = 16) {
    return data_url("data:image/png;base64", png_magic + std::string(size - png_magic.size(), 'p'));
}

// A request that passes as a generation, so a case that changes one field fails for that field
// alone. The count, quality, response format and images keep the struct's own defaults, which the
// body test below shows to be 1, "high", "b64_json" and none.
StudioImageRequest valid_request() {
    StudioImageRequest request;
    request.model = "gpt-image-2";
    request.prompt = "a lighthouse";
    request.resolution = "1K";
    request.size = "1:1";
    return request;
}

// `times` counts pieces, not bytes: 1000 four-byte emoji make a string of 4000 bytes.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(StudioRequest, ChecksInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void(StudioImageRequest&)> change;
        // Passed on as the check's second argument. With no images, a generation passes and an
        // edit is refused.
        bool edit;
        std::string message;  // empty: passes
    };
    // Four bytes in UTF-8 but two units in UTF-16. The prompt limit counts the latter: 1000 of
    // these make 2000 units and pass, 1001 make 2002 and fail.
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Three bytes in UTF-8 and one UTF-16 unit, so 2000 of them pass although they take 6000
    // bytes.
    const std::string cjk = "\xE4\xB8\xAD";
    const std::string online = "参考图必须是本机读取的 PNG、JPEG 或 WebP 数据；在线图片请先下载后重新上传。";
    // The inner lambda holds its own copy of the URL, because it runs from the table long after
    // the outer call's argument is gone.
    auto image = [](std::string url) { return [url](StudioImageRequest& r) { r.images = {{url}}; }; };
    // Where a request has several faults, the expected message pins which check comes first: five
    // images reading "bad" must be refused for their number, not their content. The encoding cases
    // each break one rule of strict Base64. In "iVBORw0KGgp=" the last group carries 18 bits for
    // two bytes, and "p" (41) leaves its two spare bits at 01, where "o" (40) leaves 00. An empty
    // payload gets the same message as one that is too large.
    const std::vector<Case> cases = {
        {"valid generation", [](StudioImageRequest&) {}, false, ""},
        {"unknown model", [](StudioImageRequest& r) { r.model = "GPT-IMAGE-2"; }, false,
         "请选择当前 Studio 支持的图片模型。"},
        {"blank prompt", [](StudioImageRequest& r) { r.prompt = " \t\u3000"; }, false, "请输入图片描述。"},
        {"2000 ASCII units", [](StudioImageRequest& r) { r.prompt = std::string(2000, 'a'); }, false, ""},
        {"2001 ASCII units", [](StudioImageRequest& r) { r.prompt = std::string(2001, 'a'); }, false,
         "图片描述不能超过 2000 个字符。"},
        {"spaces count",
         [](StudioImageRequest& r) {
             r.prompt = std::string(2001, 'a');
             // Trimmed, this prompt would be 1999 units and pass. Its refusal shows that the limit
             // applies to the text as sent, outer spaces included.
             r.prompt.front() = r.prompt.back() = ' ';
         },
         false, "图片描述不能超过 2000 个字符。"},
        {"1000 emoji", [&](StudioImageRequest& r) { r.prompt = repeat(emoji, 1000); }, false, ""},
        {"1001 emoji", [&](StudioImageRequest& r) { r.prompt = repeat(emoji, 1001); }, false,
         "图片描述不能超过 2000 个字符。"},
        {"2000 CJK", [&](StudioImageRequest& r) { r.prompt = repeat(cjk, 2000); }, false, ""},
        {"n 0", [](StudioImageRequest& r) { r.n = 0; }, false, "图片数量须为 1 到 4 张。"},
        {"n 5", [](StudioImageRequest& r) { r.n = 5; }, false, "图片数量须为 1 到 4 张。"},
        {"n -1", [](StudioImageRequest& r) { r.n = -1; }, false, "图片数量须为 1 到 4 张。"},
        {"resolution 1k", [](StudioImageRequest& r) { r.resolution = "1k"; }, false,
         "图片分辨率仅支持 1K、2K 或 4K。"},
        {"resolution with space", [](StudioImageRequest& r) { r.resolution = "1K "; }, false,
         "图片分辨率仅支持 1K、2K 或 4K。"},
        {"ratio 4:3", [](StudioImageRequest& r) { r.size = "4:3"; }, false, "请选择支持的图片画幅。"},
        {"quality medium", [](StudioImageRequest& r) { r.quality = "medium"; }, false,
         "图片任务参数无效，请重新提交。"},
        {"format url", [](StudioImageRequest& r) { r.response_format = "url"; }, false,
         "图片任务参数无效，请重新提交。"},
        {"five images before any is looked at", [](StudioImageRequest& r) { r.images.assign(5, {"bad"}); },
         true, "参考图片最多 4 张。"},
        {"edit without images", [](StudioImageRequest&) {}, true, "编辑图片时至少需要一张参考图。"},
        {"upper-case prefix and header",
         image("DATA:IMAGE/PNG;BASE64," + util::base64_encode(png_magic + "xx")), true, ""},
        {"leading space", image(" " + png_url()), true, "参考图片地址无效。"},
        {"empty url", image(""), true, "参考图片地址无效。"},
        {"web link", image("https://img.example/a.png"), true, online},
        {"short", image("dat"), true, online},
        {"data: alone", image("data:"), true, "参考图片数据格式无效。"},
        {"charset parameter", image("data:image/png;charset=utf-8;base64," + util::base64_encode(png_magic)),
         true, "参考图片仅支持 PNG、JPEG 或 WebP。"},
        {"image/jpg", image(data_url("data:image/jpg;base64", "\xFF\xD8\xFFx")), true,
         "参考图片仅支持 PNG、JPEG 或 WebP。"},
        {"no base64 marker", image("data:image/png," + util::base64_encode(png_magic)), true,
         "参考图片仅支持 PNG、JPEG 或 WebP。"},
        {"missing padding", image("data:image/png;base64,iVBORw0KGgo"), true, "参考图片编码无效。"},
        {"line break", image("data:image/png;base64,iVBORw0K\nGgo="), true, "参考图片编码无效。"},
        {"url-safe alphabet", image("data:image/png;base64,iVBORw0KGgo-_w=="), true, "参考图片编码无效。"},
        {"non-zero leftover bits", image("data:image/png;base64,iVBORw0KGgp="), true, "参考图片编码无效。"},
        {"empty payload", image("data:image/png;base64,"), true, "单张参考图片不能超过 10 MB。"},
        {"jpeg bytes under a png header",
         image(data_url("data:image/png;base64", "\xFF\xD8\xFF\xE0xxxxxxxx")), true,
         "参考图片内容与文件格式不匹配。"},
        {"webp of 11 bytes", image(data_url("data:image/webp;base64", std::string("RIFF\0\0\0\0WEB", 11))),
         true, "参考图片内容与文件格式不匹配。"},
        {"webp", image(data_url("data:image/webp;base64", std::string("RIFF\0\0\0\0WEBPVP8 ", 16))), true,
         ""},
        {"jpeg", image(data_url("data:image/jpeg;base64", "\xFF\xD8\xFF")), true, ""},
        {"second of three bad, third never decoded",
         [](StudioImageRequest& r) {
             // The third URL has no "data:" prefix and would give the message about online images.
             // Getting the encoding message instead shows that images are checked one by one and
             // that the first bad one ends the check.
             r.images = {{png_url()}, {"data:image/png;base64,@@@@"}, {"junk"}};
         },
         true, "参考图片编码无效。"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        StudioImageRequest request = valid_request();
        test.change(request);
        base::Status checked = check_studio_image_request(request, test.edit);
        // A pass is turned into an empty string, so one comparison covers both outcomes and a
        // mismatch prints the message that came instead.
        EXPECT_EQ(checked ? std::string() : checked.error().message, test.message);
        if (!checked) {
            // Whatever the rule broken, the caller gets the same code and is told that repeating
            // the request will not help.
            EXPECT_EQ(checked.error().code, base::ErrorCode::invalid_input);
            EXPECT_FALSE(checked.error().retryable);
        }
    }
}

TEST(StudioRequest, SizeLimitsOfOneImage) {
    StudioImageRequest request = valid_request();
    // Exactly 10 MiB decoded passes; one byte more fails.
    request.images = {{png_url(10'485'760)}};
    EXPECT_TRUE(check_studio_image_request(request, true));
    // Both sizes need 3,495,254 Base64 groups, so both URLs are 13,981,038 characters long, within
    // the length limit tested below. Only the count of decoded bytes can tell them apart.
    request.images = {{png_url(10'485'761)}};
    EXPECT_EQ(check_studio_image_request(request, true).error().message, "单张参考图片不能超过 10 MB。");
    // The URL's own length: 13,981,048 bytes pass the length check (and fail later), one more fails it.
    request.images = {{std::string("data:image/png;base64,") + std::string(13'981'048 - 22, 'A')}};
    // The 13,981,026 letters are no multiple of four, so the URL is still refused; all that
    // matters here is that its length is not the reason.
    EXPECT_NE(check_studio_image_request(request, true).error().message, "参考图片地址过长。");
    // Growing the same URL by one character leaves its length as the only difference between the
    // two outcomes.
    request.images[0].image_url += "A";
    EXPECT_EQ(check_studio_image_request(request, true).error().message, "参考图片地址过长。");
}

// Reading judges shape and types only: a model named "m" is readable here, though the checks above
// would refuse it.
TEST(StudioRequest, Reader) {
    struct Case {
        std::string name;
        json value;
        bool readable;
    };
    // A request is an object or an array of values by position, at most eight, hence the nine that
    // fail. Count, quality, format and images may be left out, but a null quality is not taken as
    // absent, and two spellings of one member are refused even when their values agree.
    const std::vector<Case> cases = {
        {"defaults", {{"model", "m"}, {"prompt", "p"}, {"resolution", "1K"}, {"size", "1:1"}}, true},
        {"camelCase format and images",
         {{"model", "m"},
          {"prompt", "p"},
          {"resolution", "1K"},
          {"size", "1:1"},
          {"responseFormat", "b64_json"},
          {"images", {{{"imageUrl", "x"}}, json::array({"y"})}}},
         true},
        {"array form", json::array({"m", "p", 2, "1K", "1:1"}), true},
        {"both format spellings",
         {{"model", "m"},
          {"prompt", "p"},
          {"resolution", "1K"},
          {"size", "1:1"},
          {"response_format", "a"},
          {"responseFormat", "b"}},
         false},
        {"n fraction",
         {{"model", "m"}, {"prompt", "p"}, {"resolution", "1K"}, {"size", "1:1"}, {"n", 1.5}},
         false},
        {"n text",
         {{"model", "m"}, {"prompt", "p"}, {"resolution", "1K"}, {"size", "1:1"}, {"n", "1"}},
         false},
        {"size missing", {{"model", "m"}, {"prompt", "p"}, {"resolution", "1K"}}, false},
        {"quality null",
         {{"model", "m"}, {"prompt", "p"}, {"resolution", "1K"}, {"size", "1:1"}, {"quality", nullptr}},
         false},
        {"image under both names",
         {{"model", "m"},
          {"prompt", "p"},
          {"resolution", "1K"},
          {"size", "1:1"},
          {"images", {{{"imageUrl", "x"}, {"image_url", "x"}}}}},
         false},
        {"nine values", json::array({"m", "p", 1, "1K", "1:1", "high", "b64_json", json::array(), 1}), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(read_studio_image_request(util::JsonNode(test.value)).ok(), test.readable);
    }
    // Relies on the "defaults" case staying first in the table, as it leaves out the members whose
    // defaults are checked next.
    auto read = read_studio_image_request(util::JsonNode(cases[0].value));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->n, 1);
    EXPECT_EQ(read->quality, "high");
    EXPECT_EQ(read->response_format, "b64_json");
}

TEST(StudioRequest, Body) {
    StudioImageRequest request = valid_request();
    // Compared as text, since parsing would lose the order of the members. It also shows that a
    // request without images writes no "images" member at all.
    EXPECT_EQ(write_studio_image_body(request),
              R"({"model":"gpt-image-2","prompt":"a lighthouse","n":1,"resolution":"1K","size":"1:1",)"
              R"("quality":"high","response_format":"b64_json"})");
    // Neither URL would pass the checks; the writer copies them as they are, so a request has to
    // be checked before its body is written.
    request.images = {{"data:a"}, {"data:b"}};
    EXPECT_EQ(json::parse(write_studio_image_body(request))["images"].dump(),
              R"([{"image_url":"data:a"},{"image_url":"data:b"}])");
}

}  // namespace
}  // namespace varnel::purchases
