/*
 * Fetches the studio's model catalogue and video model list from the relay and converts the
 * catalogue between JSON and its structs. For the catalogue, get_studio_request delivers the
 * answer with a code envelope already removed, normalize_studio_catalog_data brings the known
 * shapes to one object form, and read_studio_model_catalog builds the structs through nested
 * readers for models, pricing and categories. The writers go the other way, in a fixed key order.
 * The video list skips shaping and reading and is returned as JSON.
 */
#include "purchases/studio_catalog.hpp"

#include "purchases/relay_text.hpp"
#include "purchases/studio_images.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {
namespace {

constexpr const char* models_path = "user/studio/models";
constexpr const char* video_models_path = "user/studio/videos/models";

// One price that cannot be read fails the whole map, and the prices gathered so far are dropped.
base::Result<std::map<std::string, double>> read_prices(const util::JsonNode& node) {
    if (!node.value().is_object()) return util::json_invalid_type(node, "a map");
    std::map<std::string, double> prices;
    for (auto it = node.value().begin(); it != node.value().end(); ++it) {
        base::Result<double> price = util::read_f64(util::JsonNode(it.value()));
        if (!price) return std::move(price).error();
        prices[it.key()] = *price;
    }
    return prices;
}

base::Result<StudioModelPricing> read_pricing(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioModelPricing", {{"currency"}, {"byResolution", "by_resolution"}},
                         util::ArrayForm::accepted);
    StudioModelPricing pricing;
    r.optional("currency", pricing.currency);
    r.optional("byResolution", pricing.by_resolution, read_prices);
    if (!r.ok()) return r.error();
    return pricing;
}

base::Result<StudioModel> read_model(const util::JsonNode& node) {
    // The first spelling of each entry is the name the reads below ask for; a second one is the
    // accepted alternative.
    util::RecordReader r(node, "StudioModel",
                         {{"id"},
                          {"object"},
                          {"displayName", "display_name"},
                          {"provider"},
                          {"platform"},
                          {"capabilities"},
                          {"supportsReferenceImages", "supports_reference_images"},
                          {"resolutions"},
                          {"aspectRatios", "aspect_ratios"},
                          {"qualityOptions", "quality_options"},
                          {"pricing"}},
                         util::ArrayForm::accepted);
    StudioModel model;
    r.required("id", model.id);
    r.optional("object", model.object);
    r.optional("displayName", model.display_name);
    r.optional("provider", model.provider);
    r.optional("platform", model.platform);
    r.optional("capabilities", model.capabilities);
    r.optional("supportsReferenceImages", model.supports_reference_images);
    r.optional("resolutions", model.resolutions);
    r.optional("aspectRatios", model.aspect_ratios);
    r.optional("qualityOptions", model.quality_options);
    r.optional("pricing", model.pricing, read_pricing);
    if (!r.ok()) return r.error();
    return model;
}

base::Result<StudioModelCategory> read_category(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioModelCategory",
                         {{"id"}, {"label"}, {"platform"}, {"modelIds", "model_ids"}},
                         util::ArrayForm::accepted);
    StudioModelCategory category;
    // A category needs both id and label, whereas a model needs its id alone.
    r.required("id", category.id);
    r.required("label", category.label);
    r.optional("platform", category.platform);
    r.optional("modelIds", category.model_ids);
    if (!r.ok()) return r.error();
    return category;
}

nlohmann::ordered_json write_model(const StudioModel& model) {
    nlohmann::ordered_json out;
    out["id"] = model.id;
    out["object"] = util::json_or_null(model.object);
    out["displayName"] = util::json_or_null(model.display_name);
    out["provider"] = util::json_or_null(model.provider);
    out["platform"] = util::json_or_null(model.platform);
    out["capabilities"] = model.capabilities;
    out["supportsReferenceImages"] = model.supports_reference_images;
    out["resolutions"] = model.resolutions;
    out["aspectRatios"] = model.aspect_ratios;
    out["qualityOptions"] = model.quality_options;
    if (model.pricing) {
        nlohmann::ordered_json pricing;
        pricing["currency"] = model.pricing->currency;
        // Set to an object up front: an untouched ordered_json is null, so a model with no prices
        // would otherwise write null here instead of {}.
        pricing["byResolution"] = nlohmann::ordered_json::object();
        for (const auto& [resolution, price] : model.pricing->by_resolution) {
            pricing["byResolution"][resolution] = price;
        }
        out["pricing"] = std::move(pricing);
    } else {
        out["pricing"] = nullptr;
    }
    return out;
}

nlohmann::ordered_json write_category(const StudioModelCategory& category) {
    nlohmann::ordered_json out;
    out["id"] = category.id;
    out["label"] = category.label;
    out["platform"] = util::json_or_null(category.platform);
    out["modelIds"] = category.model_ids;
    return out;
}

// Each inner pair starts with a string, so the library builds an object from the list and not an
// array of arrays. No refreshed key is added.
nlohmann::json catalog_of_models(nlohmann::json models) {
    return nlohmann::json{{"models", std::move(models)}, {"categories", nlohmann::json::array()}};
}

// Without a refresh there is no pair at all, rather than refresh=0.
util::QueryPairs refresh_query(bool refresh) {
    if (!refresh) return {};
    return {{"refresh", "1"}};
}

}  // namespace

// Unlike the readers of its parts, this one does not ask for ArrayForm::accepted. An array at the
// top level means a list of models, which list_studio_models has normalize_studio_catalog_data
// turn into an object before calling this.
base::Result<StudioModelCatalog> read_studio_model_catalog(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioModelCatalog", {{"models"}, {"categories"}, {"refreshed"}});
    StudioModelCatalog catalog;
    r.optional_list("models", catalog.models, read_model);
    r.optional_list("categories", catalog.categories, read_category);
    r.optional("refreshed", catalog.refreshed);
    if (!r.ok()) return r.error();
    return catalog;
}

nlohmann::ordered_json write_studio_model_catalog(const StudioModelCatalog& catalog) {
    // Both lists start as arrays so that an empty catalogue writes [] and not null.
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const StudioModel& model : catalog.models) models.push_back(write_model(model));
    nlohmann::ordered_json categories = nlohmann::ordered_json::array();
    for (const StudioModelCategory& category : catalog.categories)
        categories.push_back(write_category(category));
    nlohmann::ordered_json out;
    out["models"] = std::move(models);
    out["categories"] = std::move(categories);
    out["refreshed"] = catalog.refreshed;
    return out;
}

// [m] becomes {"models":[m],"categories":[]}, {"data":[m]} gives the same, and
// {"data":{"models":[m]}} gives its inner object. An object with models of its own is kept whole
// even if it also has data. Other shapes are returned as they came, for the reader to judge.
nlohmann::json normalize_studio_catalog_data(nlohmann::json value) {
    if (value.is_array()) return catalog_of_models(std::move(value));
    if (value.is_object() && !value.contains("models") && value.contains("data")) {
        nlohmann::json inner = std::move(value["data"]);
        if (inner.is_array()) return catalog_of_models(std::move(inner));
        return inner;
    }
    return value;
}

base::Result<StudioModelCatalog> list_studio_models(const PurchasesContext& context, bool refresh) {
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    base::Result<nlohmann::json> answer =
        get_studio_request(context, models_path, refresh_query(refresh), *token);
    if (!answer) return std::move(answer).error();
    // Needed even after the envelope is gone, because data can be nested twice:
    // {"code":0,"data":{"data":[m]}} arrives here as {"data":[m]} and leaves as an object with
    // models.
    const nlohmann::json catalog = normalize_studio_catalog_data(std::move(answer).value());
    base::Result<StudioModelCatalog> read = read_studio_model_catalog(util::JsonNode(catalog));
    // The reader's own error is replaced by one that names the path and is not retryable.
    if (!read) return base::network_failure(std::string("invalid response: ") + models_path, false);
    return read;
}

// No record reader runs here, so the shape of the list is not checked; failures come from the
// token, the request or the envelope.
base::Result<nlohmann::json> list_studio_video_models(const PurchasesContext& context, bool refresh) {
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    return get_studio_request(context, video_models_path, refresh_query(refresh), *token);
}

}  // namespace varnel::purchases
