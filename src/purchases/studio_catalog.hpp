#pragma once

// The studio's model catalogue and video model list.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {

struct StudioModelPricing {
    std::string currency;
    std::map<std::string, double> by_resolution;
};

struct StudioModel {
    std::string id;
    std::optional<std::string> object;
    std::optional<std::string> display_name;
    std::optional<std::string> provider;
    std::optional<std::string> platform;
    std::vector<std::string> capabilities;
    bool supports_reference_images = false;
    std::vector<std::string> resolutions;
    std::vector<std::string> aspect_ratios;
    std::vector<std::string> quality_options;
    std::optional<StudioModelPricing> pricing;
};

struct StudioModelCategory {
    std::string id;
    std::string label;
    std::optional<std::string> platform;
    std::vector<std::string> model_ids;
};

struct StudioModelCatalog {
    std::vector<StudioModel> models;
    std::vector<StudioModelCategory> categories;
    bool refreshed = false;
};

base::Result<StudioModelCatalog> read_studio_model_catalog(const util::JsonNode& node);
// {models, categories, refreshed}; every model with its eleven keys, absent values as null.
nlohmann::ordered_json write_studio_model_catalog(const StudioModelCatalog& catalog);

// The shapes the relay delivers the catalogue in, evened out: a bare list of models, or an object
// whose "data" holds the catalogue or the list.
nlohmann::json normalize_studio_catalog_data(nlohmann::json value);

base::Result<StudioModelCatalog> list_studio_models(const PurchasesContext& context, bool refresh);
// The relay's video model list as it came (objects' keys sorted).
base::Result<nlohmann::json> list_studio_video_models(const PurchasesContext& context, bool refresh);

}  // namespace varnel::purchases
