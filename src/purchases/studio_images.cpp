/*
 * Sends image generation and edit requests to the relay, either waiting for the images or
 * submitting a task whose state is fetched later by id. The sending calls share one path: check
 * the request, take the token, post the body, then read the text. Reading has a fixed order too:
 * parse the JSON, let read_studio_answer remove the code envelope, then give what is left to the
 * record reader. get_studio_request stops before that last step and returns plain JSON, which the
 * model catalogue builds on.
 */
#include "purchases/studio_images.hpp"

#include "purchases/relay_text.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::purchases {
namespace {

// Generating and editing wait for the finished images.
constexpr std::chrono::seconds image_time_limit{600};
// Compared with std::string::size, so it counts bytes and not characters: an id of 200 ASCII
// letters passes, while 67 characters of three bytes each make 201 and fail.
constexpr std::size_t max_task_id_bytes = 200;
constexpr const char* studio_failed = "Studio request failed";

// The rejected answer's message: the member's text, "Studio request failed" when it is not one.
std::string rejection_message(const nlohmann::json& answer) {
    // reason is consulted only when message is absent. A message that is present but not text does
    // not fall back to it: {"message":null,"reason":"busy"} yields the fixed text.
    auto member = answer.find("message");
    if (member == answer.end()) member = answer.find("reason");
    if (member == answer.end() || !member->is_string()) return studio_failed;
    return member->get<std::string>();
}

// Accepts the integer 0 and the exact string "0". Anything else counts as a rejection, including
// 0.0, "00", null and false.
bool is_accepted_code(const nlohmann::json& code) {
    if (code.is_number_integer()) return code.get<std::int64_t>() == 0 && !code.is_number_float();
    return code.is_string() && code.get_ref<const std::string&>() == "0";
}

// The rule on a body text, the answer read by `read`.
template <typename T>
base::Result<T> read_studio_text(std::string_view text, std::string_view path,
                                 base::Result<T> (*read)(const util::JsonNode&)) {
    // The last argument turns exceptions off, so malformed text gives a discarded value to test
    // for instead of a throw.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return unreadable_reply();
    base::Result<nlohmann::json> answer = read_studio_answer(std::move(parsed));
    if (!answer) return std::move(answer).error();
    base::Result<T> record = read(util::JsonNode(*answer));
    // The reader's detailed error is dropped in favour of one that names the path; asking again is
    // not suggested, as the flag is false.
    if (!record) return base::network_failure("invalid response: " + std::string(path), false);
    return record;
}

// Expects a request that has already been checked and a token already obtained; send_image_request
// does both before calling.
template <typename T>
base::Result<T> post_studio_request(const PurchasesContext& context, std::string path,
                                    const StudioImageRequest& request, const std::string& access_token,
                                    std::optional<std::chrono::milliseconds> time_limit,
                                    base::Result<T> (*read)(const util::JsonNode&)) {
    // path is copied into the call, not moved, because read_studio_text still needs it for its
    // error message.
    relay::RelayRequest call = signed_call("POST", path, access_token);
    call.json_body = write_studio_image_body(request);
    call.options.total_timeout = time_limit;
    base::Result<std::string> text = fetch_relay_text(*context.client, context.endpoints.api_base, call);
    if (!text) return std::move(text).error();
    return read_studio_text(*text, path, read);
}

// The checks, the token, then the request; a failed check never looks at the session.
template <typename T>
base::Result<T> send_image_request(const PurchasesContext& context, const StudioImageRequest& request,
                                   bool edit, std::string path,
                                   std::optional<std::chrono::milliseconds> time_limit,
                                   base::Result<T> (*read)(const util::JsonNode&)) {
    base::Status checked = check_studio_image_request(request, edit);
    if (!checked) return std::move(checked).error();
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    return post_studio_request(context, std::move(path), request, *token, time_limit, read);
}

}  // namespace

base::Result<StudioImageData> read_studio_image_data(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioImageData",
                         {{"b64Json", "b64_json"},
                          {"url"},
                          {"mimeType", "mime_type"},
                          {"contentType", "content_type"},
                          {"outputFormat", "output_format"},
                          {"revisedPrompt", "revised_prompt"}},
                         util::ArrayForm::accepted);
    StudioImageData image;
    r.optional("b64Json", image.b64_json);
    r.optional("url", image.url);
    r.optional("mimeType", image.mime_type);
    r.optional("contentType", image.content_type);
    r.optional("outputFormat", image.output_format);
    r.optional("revisedPrompt", image.revised_prompt);
    // None of the six fields is required, so this reader does not insist that an image carries
    // either b64Json or url.
    if (!r.ok()) return r.error();
    return image;
}

base::Result<StudioImageResponse> read_studio_image_response(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioImageResponse", {{"created"}, {"data"}}, util::ArrayForm::accepted);
    StudioImageResponse response;
    r.optional("created", response.created);
    r.optional_list("data", response.data, read_studio_image_data);
    if (!r.ok()) return r.error();
    return response;
}

base::Result<StudioImageTask> read_studio_image_task(const util::JsonNode& node) {
    util::RecordReader r(
        node, "StudioImageTask",
        {{"id"}, {"taskId", "task_id"}, {"status"}, {"imageUrl", "image_url"}, {"result"}, {"error"}},
        util::ArrayForm::accepted);
    StudioImageTask task;
    r.optional("id", task.id);
    r.optional("taskId", task.task_id);
    r.optional("status", task.status);
    r.optional("imageUrl", task.image_url);
    r.optional("result", task.result);
    r.optional("error", task.error);
    if (!r.ok()) return r.error();
    return task;
}

nlohmann::ordered_json serialize_studio_image_response(const StudioImageResponse& response) {
    // Starts as an array so that a response without images writes [] and not null.
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const StudioImageData& image : response.data) {
        nlohmann::ordered_json entry;
        entry["b64Json"] = util::json_or_null(image.b64_json);
        entry["url"] = util::json_or_null(image.url);
        entry["mimeType"] = util::json_or_null(image.mime_type);
        entry["contentType"] = util::json_or_null(image.content_type);
        entry["outputFormat"] = util::json_or_null(image.output_format);
        entry["revisedPrompt"] = util::json_or_null(image.revised_prompt);
        images.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["created"] = util::json_or_null(response.created);
    out["data"] = std::move(images);
    return out;
}

nlohmann::ordered_json serialize_studio_image_task(const StudioImageTask& task) {
    nlohmann::ordered_json out;
    // id and status are written as they stand, while the other four members become null when
    // absent, so the output has the same six keys for each task.
    out["id"] = task.id;
    out["taskId"] = util::json_or_null(task.task_id);
    out["status"] = task.status;
    out["imageUrl"] = util::json_or_null(task.image_url);
    out["result"] = util::json_or_null(task.result);
    out["error"] = util::json_or_null(task.error);
    return out;
}

// Opens the envelope if there is one. {"code":0,"data":{"id":"a"}} gives {"id":"a"}, and
// {"code":5,"message":"busy"} fails as retryable with "busy". An array, or an object without code,
// is taken to be the answer itself and returned unchanged.
base::Result<nlohmann::json> read_studio_answer(nlohmann::json value) {
    if (!value.is_object() || !value.contains("code")) return value;
    if (!is_accepted_code(value["code"])) return base::network_failure(rejection_message(value), true);
    auto data = value.find("data");
    // Only a missing key fails here. A data member that is null is handed on as null, and the
    // caller's reader decides about it.
    if (data == value.end()) return base::network_failure("response data is missing", false);
    return std::move(*data);
}

// Applies the shared reading steps to a task's body text without sending anything; path serves
// only the error message.
base::Result<StudioImageTask> read_studio_task_response(std::string_view text, std::string_view path) {
    return read_studio_text(text, path, read_studio_image_task);
}

// Takes the token from the caller and does not read the session itself. The result is the answer
// after the envelope step, with its shape still unchecked.
base::Result<nlohmann::json> get_studio_request(const PurchasesContext& context, std::string_view path,
                                                const util::QueryPairs& query,
                                                const std::string& access_token) {
    relay::RelayRequest call = signed_call("GET", std::string(path), access_token);
    call.query = query;
    base::Result<std::string> text = fetch_relay_text(*context.client, context.endpoints.api_base, call);
    if (!text) return std::move(text).error();
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return unreadable_reply();
    return read_studio_answer(std::move(parsed));
}

base::Result<StudioImageResponse> generate_studio_image(const PurchasesContext& context,
                                                        const StudioImageRequest& request) {
    // The limit of 600 seconds converts implicitly to the 600000 milliseconds the parameter holds.
    return send_image_request(context, request, false, "user/studio/images/generations", image_time_limit,
                              read_studio_image_response);
}

base::Result<StudioImageResponse> edit_studio_image(const PurchasesContext& context,
                                                    const StudioImageRequest& request) {
    return send_image_request(context, request, true, "user/studio/images/edits", image_time_limit,
                              read_studio_image_response);
}

base::Result<StudioImageTask> submit_studio_image_task(const PurchasesContext& context,
                                                       const StudioImageRequest& request) {
    // Reference images alone decide the mode. The same flag picks the path and is passed to the
    // request check, so the two cannot disagree: one image means edits/async checked as an edit,
    // none means generations/async.
    const bool edit = !request.images.empty();
    std::string path = edit ? "user/studio/images/edits/async" : "user/studio/images/generations/async";
    // Submitting returns a task rather than finished images, so it does not use the long image
    // limit and passes none.
    return send_image_request(context, request, edit, std::move(path), std::nullopt, read_studio_image_task);
}

base::Result<StudioImageTask> get_studio_image_task(const PurchasesContext& context,
                                                    const std::string& task_id) {
    // Refused before the token is asked for, so a bad id never reaches the session or the relay.
    if (util::is_blank(task_id) || task_id.size() > max_task_id_bytes) {
        return base::new_command_error(base::ErrorCode::invalid_input, "图片任务编号无效。");
    }
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    // The id is one path segment whatever it holds.
    const std::string path = "user/studio/tasks/" + util::form_urlencode(task_id);
    base::Result<std::string> text =
        fetch_relay_text(*context.client, context.endpoints.api_base, signed_call("GET", path, *token));
    if (!text) return std::move(text).error();
    // The encoded path is what an error shows: for the id a/b the message ends in
    // user/studio/tasks/a%2Fb.
    return read_studio_task_response(*text, path);
}

}  // namespace varnel::purchases
