#pragma once

#include <string>
#include <vector>

namespace varnel::app {

// The fixed configuration the shell is built from; built once at start, read-only afterwards.
struct ApplicationContext {
    std::string product_name = "VarnelAI";
    std::string version;
    std::string identifier = "cloud.tessaro.varnelai";

    struct Window {
        std::string label = "main";
        std::string page = "index.html";
        std::string title = "VarnelAI";
        int width = 1180;
        int height = 760;
        int min_width = 960;
        int min_height = 640;
    } window;

    std::string tray_id = "main-tray";

    // The only frames the page may show: the relay's payment pages.
    std::vector<std::string> frame_origins;

    struct Updater {
        std::string endpoint;    // the manifest, ".../download/latest.json"
        std::string public_key;  // minisign public key, base64 of the key file's two lines
    } updater;
};

// The configuration of this build. The update key may be replaced through the environment
// variable VARNEL_UPDATE_PUBKEY.
ApplicationContext build_application_context();

// Builds the context on a thread with an 8 MiB stack and waits for it. Ends the process when
// that thread cannot be made ("unable to create thread with 8MiB stack") or the context cannot
// be built (exit code 101).
ApplicationContext build_application_context_on_large_stack();

}  // namespace varnel::app
