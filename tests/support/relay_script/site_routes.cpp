#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

// A release older than any program: the update check finds nothing to offer.
const nlohmann::json kNoNewerRelease = {{"version", "0.0.0"},
                                        {"notes", ""},
                                        {"pub_date", "2020-01-01T00:00:00Z"},
                                        {"platforms", nlohmann::json::object()}};

FakeAnswer release_manifest(RelayWorld& world, const ReceivedRequest&) {
    return FakeAnswer::json(200, world.scenario().update_manifest.value_or(kNoNewerRelease));
}

}  // namespace

void install_site_routes(FakeRelay& relay, RelayWorld& world) {
    relay.on("GET", "/download/latest.json", locked(world, release_manifest));
}

}  // namespace varnel::testing::relay_script
