// The scripted relay as a program of its own, for the browser tests: they start it, read the one
// line it prints and point the real program at it.
//
//   fake_relay_server [--scenario <name or file.json>] [--tls-dir <folder>] [--host <name>]
//
// --scenario  a built-in scenario (tests/support/scenarios/<name>.json) or a scenario file;
//             "standard" when not given.
// --tls-dir   serve TLS for --host with a certificate made for this run; the authority that
//             signed it is written to <folder>/ca.pem for the client to trust. The relay then
//             listens on port 443 of a loopback address of its own (127.x.y.z) where it may, so
//             that the host name maps to it with the default https port, as the program's
//             built-in addresses have it; else on 127.0.0.1 and an ephemeral port.
// --host      the relay's host name in the URLs and the certificate (the program's built-in
//             relay host unless given).
//
// The line, one JSON object: "api", "gateway", "site" (the base URLs for the program), "control"
// (the test's own routes), "host", "address" (where the host must resolve to), "port", "tls" and
// "ca" (the authority's file, or null).
// It serves until SIGTERM, SIGINT or the end of the process that started it.

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/relay_script/scripted_relay.hpp"
#include "support/test_certificates.hpp"

namespace {

using varnel::testing::FakeRelayOptions;
using varnel::testing::FakeRelayTls;
using varnel::testing::relay_script::Scenario;
using varnel::testing::relay_script::ScriptedRelay;

struct Options {
    std::string scenario = "standard";
    std::optional<std::filesystem::path> tls_dir;
    std::string host = VARNEL_FAKE_RELAY_HOST;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--scenario") {
            options.scenario = value;
        } else if (name == "--tls-dir") {
            options.tls_dir = value;
        } else if (name == "--host") {
            options.host = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The authority goes to a file the client's trust store is made from; the server's key stays in
// memory.
std::optional<FakeRelayTls> prepare_tls(const Options& options) {
    if (!options.tls_dir) return std::nullopt;
    const varnel::testing::TestCertificates made =
        varnel::testing::make_test_certificates({options.host}, {"127.0.0.1"});
    std::filesystem::create_directories(*options.tls_dir);
    std::ofstream authority(*options.tls_dir / "ca.pem", std::ios::trunc);
    authority << made.authority_pem;
    if (!authority.flush())
        throw std::runtime_error("could not write " + (*options.tls_dir / "ca.pem").string());
    return FakeRelayTls{made.certificate_pem, made.private_key_pem};
}

// Over TLS: port 443 on a random 127.x.y.z, so that parallel runs do not meet, else anywhere on
// 127.0.0.1.
std::unique_ptr<ScriptedRelay> start_relay(Scenario scenario, const std::optional<FakeRelayTls>& tls) {
    if (tls) {
        std::random_device random;
        std::uniform_int_distribution<int> octet(1, 254);
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string address = "127." + std::to_string(octet(random)) + "." +
                                        std::to_string(octet(random)) + "." + std::to_string(octet(random));
            try {
                return std::make_unique<ScriptedRelay>(scenario, FakeRelayOptions{address, 443, tls});
            } catch (const std::runtime_error&) {
                // Taken, or not ours to bind (no privilege for a low port): try another.
            }
        }
    }
    return std::make_unique<ScriptedRelay>(std::move(scenario), FakeRelayOptions{"127.0.0.1", 0, tls});
}

nlohmann::json address_line(const Options& options, ScriptedRelay& relay) {
    const int port = relay.relay().port();
    const bool tls = options.tls_dir.has_value();
    const std::string port_suffix = port == 443 ? "" : ":" + std::to_string(port);
    const std::string base = tls ? "https://" + options.host + port_suffix : relay.relay().base_url();
    // The program only ever builds browser addresses on the site, which must be https.
    const std::string site = "https://" + (tls ? options.host : std::string("127.0.0.1")) + port_suffix;
    return {{"api", base + "/api/v1"},
            {"gateway", base + "/v1"},
            {"site", site},
            {"control", relay.control().base_url() + "/__fake"},
            {"host", options.host},
            {"address", relay.relay().address()},
            {"port", port},
            {"tls", tls},
            {"ca", tls ? nlohmann::json((*options.tls_dir / "ca.pem").string()) : nlohmann::json(nullptr)}};
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::cerr
            << "usage: fake_relay_server [--scenario <name or file>] [--tls-dir <folder>] [--host <name>]\n";
        return 2;
    }

    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A test run that dies must not leave its relay behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    try {
        auto scenario =
            varnel::testing::relay_script::load_scenario(options->scenario, VARNEL_FAKE_SCENARIO_DIR);
        std::unique_ptr<ScriptedRelay> relay = start_relay(std::move(scenario), prepare_tls(*options));
        std::cout << address_line(*options, *relay).dump() << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "fake_relay_server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
