// The page seeding script run in node with a stand-in document and storage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "purchases/page_seed_script.hpp"
#include "util/time.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;

constexpr const char* harness = R"JS(
const fs = require('fs');
const vm = require('vm');
const script = fs.readFileSync(process.argv[2], 'utf8');
function storage(map) {
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
}
function run(origin, session, withHead) {
  const local = new Map();
  const classes = [];
  const appended = [];
  const listeners = [];
  const document = {
    head: withHead ? { appendChild: (e) => appended.push(e) } : null,
    documentElement: { classList: { add: (c) => classes.push(c) }, appendChild: (e) => appended.push(e) },
    getElementById: () => null,
    createElement: (tag) => ({ tag }),
    addEventListener: (name, fn, options) => listeners.push({ name, once: options && options.once }),
  };
  const window = { location: { origin }, localStorage: storage(local), sessionStorage: storage(session) };
  vm.runInNewContext(script, { window, document, console, JSON, String });
  return { local: Object.fromEntries(local), session: Object.fromEntries(session), classes,
           styles: appended.map((e) => e.id + ' ' + e.textContent), listeners };
}
const site = process.argv[3];
const shared = new Map();
const first = run(site, shared, true);
const reload = run(site, shared, true);
const foreign = run('https://evil.test', new Map(), false);
console.log(JSON.stringify({ first, reload, foreign }));
)JS";

std::string run_node(const std::filesystem::path& dir, const std::string& script, const std::string& origin) {
    std::ofstream(dir / "seed.js") << script;
    std::ofstream(dir / "harness.js") << harness;
    const std::string command =
        "node '" + (dir / "harness.js").string() + "' '" + (dir / "seed.js").string() + "' '" + origin + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(PageSeedScript, WritesTokensOnlyOnTheSiteOriginAndOnlyOnce) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    auth::Session page;
    page.access_token = "acc\"ess";
    page.refresh_token = "refresh\u2028";
    page.expires_at = util::UtcTime(std::chrono::milliseconds(1'700'000'000'123));
    page.user = auth::UserSummary{7, "e@x", "u", 1.5, "ok"};
    const std::string site = "http://127.0.0.1:8080";

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("seed-script-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string out = run_node(dir, embedded_page_init_script(online_studio_page(), page, site), site);
    std::filesystem::remove_all(dir);
    const json result = json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;

    const json& first = result["first"];
    EXPECT_EQ(first["local"]["auth_token"], "acc\"ess");
    EXPECT_EQ(first["local"]["refresh_token"], "refresh\u2028");
    EXPECT_EQ(first["local"]["auth_user"],
              R"({"id":7,"email":"e@x","username":"u","balance":1.5,"status":"ok"})");
    EXPECT_EQ(first["local"]["token_expires_at"], "1700000000123");
    EXPECT_EQ(first["session"]["varnel_embedded_seeded_online-studio"], "1");
    EXPECT_EQ(first["classes"], json::array({"varnel-embedded-studio"}));
    ASSERT_EQ(first["styles"].size(), 1u);
    EXPECT_EQ(first["styles"][0], "varnel-embedded-style " + embedded_page_style_text(online_studio_page()));

    // Same view session: styles again, tokens not written again.
    EXPECT_TRUE(result["reload"]["local"].empty());
    EXPECT_EQ(result["reload"]["styles"].size(), 1u);

    // A document of another origin gets the styles but never the tokens.
    const json& foreign = result["foreign"];
    EXPECT_TRUE(foreign["local"].empty());
    EXPECT_TRUE(foreign["session"].empty());
    EXPECT_EQ(foreign["listeners"], json::parse(R"([{"name":"DOMContentLoaded","once":true}])"));
}

TEST(PageSeedScript, StyleRules) {
    const std::string usage = embedded_page_style_text(online_usage_page());
    EXPECT_TRUE(usage.starts_with("html.varnel-embedded-usage aside.sidebar{display:none!important}"));
    EXPECT_NE(usage.find("html.varnel-embedded-usage [class*=lg\\:ml-]{margin-left:0!important}"),
              std::string::npos);
    EXPECT_TRUE(usage.ends_with("html.varnel-embedded-usage main{padding:10px 14px 18px!important}"));
    EXPECT_TRUE(embedded_page_style_text(online_studio_page())
                    .ends_with("html.varnel-embedded-studio .studio-hero{display:none!important}"));
    EXPECT_EQ(seed_flag_key(online_usage_page()), "varnel_embedded_seeded_online-usage");
}

}  // namespace
}  // namespace varnel::purchases
