#pragma once

// The studio's image commands and asynchronous tasks, and the studio answer rule that the model
// catalogue shares.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "purchases/studio_request.hpp"
#include "util/json_record.hpp"
#include "util/url.hpp"

namespace varnel::purchases {

struct StudioImageData {
    std::optional<std::string> b64_json;
    std::optional<std::string> url;
    std::optional<std::string> mime_type;
    std::optional<std::string> content_type;
    std::optional<std::string> output_format;
    std::optional<std::string> revised_prompt;
};

struct StudioImageResponse {
    std::optional<std::int64_t> created;
    std::vector<StudioImageData> data;
};

struct StudioImageTask {
    std::string id;
    std::optional<std::string> task_id;
    std::string status;  // never interpreted
    std::optional<std::string> image_url;
    std::optional<nlohmann::json> result;
    std::optional<nlohmann::json> error;
};

base::Result<StudioImageData> read_studio_image_data(const util::JsonNode& node);
base::Result<StudioImageResponse> read_studio_image_response(const util::JsonNode& node);
base::Result<StudioImageTask> read_studio_image_task(const util::JsonNode& node);
nlohmann::ordered_json serialize_studio_image_response(const StudioImageResponse& response);
nlohmann::ordered_json serialize_studio_image_task(const StudioImageTask& task);

// The studio answer rule for a parsed 2xx body: an object with "code" is an envelope whose code
// must be the integer 0 or the text "0" (else "network_error", retryable, with its "message",
// else its "reason", else "Studio request failed"; a member that is not a text gives "Studio
// request failed") and which must have "data" ("response data is missing"); the data, null
// included, is the answer. Any other value is the answer itself.
base::Result<nlohmann::json> read_studio_answer(nlohmann::json value);

// The whole rule on a body text, the answer read as a task; "invalid response: {path}" when it
// cannot be.
base::Result<StudioImageTask> read_studio_task_response(std::string_view text, std::string_view path);

// One signed GET; the answer as any JSON value.
base::Result<nlohmann::json> get_studio_request(const PurchasesContext& context, std::string_view path,
                                                const util::QueryPairs& query,
                                                const std::string& access_token);

base::Result<StudioImageResponse> generate_studio_image(const PurchasesContext& context,
                                                        const StudioImageRequest& request);
base::Result<StudioImageResponse> edit_studio_image(const PurchasesContext& context,
                                                    const StudioImageRequest& request);
base::Result<StudioImageTask> submit_studio_image_task(const PurchasesContext& context,
                                                       const StudioImageRequest& request);
base::Result<StudioImageTask> get_studio_image_task(const PurchasesContext& context,
                                                    const std::string& task_id);

}  // namespace varnel::purchases
