#include "purchases/studio_request.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/json_dump.hpp"
#include "util/text.hpp"

namespace varnel::purchases {
namespace {

constexpr std::size_t max_prompt_units = 2000;
constexpr std::int64_t max_images_per_request = 4;
constexpr std::size_t max_reference_images = 4;
constexpr std::size_t max_reference_url_bytes = 13'981'048;
constexpr std::size_t max_reference_image_bytes = 10'485'760;

constexpr std::array<std::string_view, 3> studio_models = {"gpt-image-2", "gpt-image-2.5-flare",
                                                           "gpt-image-2.5-sunburst"};
constexpr std::array<std::string_view, 3> studio_resolutions = {"1K", "2K", "4K"};
constexpr std::array<std::string_view, 5> studio_sizes = {"1:1", "3:2", "2:3", "16:9", "9:16"};

// One kind of reference image: the data: URL's header and the bytes its data must begin with
// (at `offset`; the WebP test has two parts).
struct ImageKind {
    std::string_view header;
    std::string_view magic;
    std::size_t magic_offset = 0;
    std::string_view second_magic = {};
    std::size_t second_offset = 0;
};

constexpr std::array<ImageKind, 3> image_kinds = {{
    {"data:image/png;base64", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"data:image/jpeg;base64", "\xFF\xD8\xFF"},
    {"data:image/webp;base64", "RIFF", 0, "WEBP", 8},
}};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool has_bytes_at(std::string_view data, std::size_t offset, std::string_view expected) {
    return data.size() >= offset + expected.size() && data.substr(offset, expected.size()) == expected;
}

base::Status check_reference_image(const std::string& url) {
    if (url.empty() || util::trim(url).size() != url.size())
        return base::invalid_input_error("参考图片地址无效。");
    if (url.size() > max_reference_url_bytes) return base::invalid_input_error("参考图片地址过长。");
    // Only image data read on this machine: links to images on servers are never fetched.
    if (!util::starts_with_ignore_ascii_case(url, "data:")) {
        return base::invalid_input_error(
            "参考图必须是本机读取的 PNG、JPEG 或 WebP 数据；在线图片请先下载后重新上传。");
    }
    const std::size_t comma = url.find(',');
    if (comma == std::string::npos) return base::invalid_input_error("参考图片数据格式无效。");
    const std::string header = util::ascii_lower(std::string_view(url).substr(0, comma));
    const ImageKind* kind = nullptr;
    for (const ImageKind& candidate : image_kinds) {
        if (candidate.header == header) kind = &candidate;
    }
    if (kind == nullptr) return base::invalid_input_error("参考图片仅支持 PNG、JPEG 或 WebP。");

    std::optional<std::string> data =
        util::base64_decode(std::string_view(url).substr(comma + 1), util::Base64Alphabet::standard,
                            util::Base64Padding::required);
    if (!data) return base::invalid_input_error("参考图片编码无效。");
    if (data->empty() || data->size() > max_reference_image_bytes)
        return base::invalid_input_error("单张参考图片不能超过 10 MB。");
    const bool matches =
        has_bytes_at(*data, kind->magic_offset, kind->magic) &&
        (kind->second_magic.empty() || has_bytes_at(*data, kind->second_offset, kind->second_magic));
    if (!matches) return base::invalid_input_error("参考图片内容与文件格式不匹配。");
    return {};
}

}  // namespace

base::Result<StudioImageInput> read_studio_image_input(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioImageInput", {{"image_url", "imageUrl"}}, util::ArrayForm::accepted);
    StudioImageInput input;
    r.required("image_url", input.image_url);
    if (!r.ok()) return r.error();
    return input;
}

base::Result<StudioImageRequest> read_studio_image_request(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioImageRequest",
                         {{"model"},
                          {"prompt"},
                          {"n"},
                          {"resolution"},
                          {"size"},
                          {"quality"},
                          {"response_format", "responseFormat"},
                          {"images"}},
                         util::ArrayForm::accepted);
    StudioImageRequest request;
    r.required("model", request.model);
    r.required("prompt", request.prompt);
    r.optional("n", request.n);
    r.required("resolution", request.resolution);
    r.required("size", request.size);
    r.optional("quality", request.quality);
    r.optional("response_format", request.response_format);
    r.optional_list("images", request.images, read_studio_image_input);
    if (!r.ok()) return r.error();
    return request;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char byte : text) {
        if (byte < 0x80) {
            units += 1;
        } else if (byte < 0xC0) {
            // a continuation byte belongs to the character already counted
        } else if (byte < 0xF0) {
            units += 1;
        } else {
            units += 2;  // outside the Basic Multilingual Plane: a surrogate pair
        }
    }
    return units;
}

base::Status check_studio_image_request(const StudioImageRequest& request, bool edit) {
    if (!is_one_of(studio_models, request.model))
        return base::invalid_input_error("请选择当前 Studio 支持的图片模型。");
    if (util::is_blank(request.prompt)) return base::invalid_input_error("请输入图片描述。");
    if (utf16_length(request.prompt) > max_prompt_units)
        return base::invalid_input_error("图片描述不能超过 2000 个字符。");
    if (request.n < 1 || request.n > max_images_per_request)
        return base::invalid_input_error("图片数量须为 1 到 4 张。");
    if (!is_one_of(studio_resolutions, request.resolution))
        return base::invalid_input_error("图片分辨率仅支持 1K、2K 或 4K。");
    if (!is_one_of(studio_sizes, request.size)) return base::invalid_input_error("请选择支持的图片画幅。");
    if (request.quality != default_studio_quality() ||
        request.response_format != default_studio_response_format()) {
        return base::invalid_input_error("图片任务参数无效，请重新提交。");
    }
    if (request.images.size() > max_reference_images) return base::invalid_input_error("参考图片最多 4 张。");
    if (request.images.empty()) {
        if (edit) return base::invalid_input_error("编辑图片时至少需要一张参考图。");
        return {};
    }
    // One decoded image at a time: each is released before the next is looked at.
    for (const StudioImageInput& image : request.images) {
        base::Status checked = check_reference_image(image.image_url);
        if (!checked) return checked;
    }
    return {};
}

std::string write_studio_image_body(const StudioImageRequest& request) {
    nlohmann::ordered_json body;
    body["model"] = request.model;
    body["prompt"] = request.prompt;
    body["n"] = request.n;
    body["resolution"] = request.resolution;
    body["size"] = request.size;
    body["quality"] = request.quality;
    body["response_format"] = request.response_format;
    if (!request.images.empty()) {
        nlohmann::ordered_json images = nlohmann::ordered_json::array();
        for (const StudioImageInput& image : request.images) {
            images.push_back(nlohmann::ordered_json{{"image_url", image.image_url}});
        }
        body["images"] = std::move(images);
    }
    return util::dump_json_lossy(body);
}

}  // namespace varnel::purchases
