/*
 * Tests the updater from version order up to a replaced executable. The signature tests use keys
 * and signatures made by the minisign program and are skipped where it is not installed. The feed
 * tests publish an offer on a local server, then check it, download and verify the package, and
 * swap the file in a temporary folder, either step by step or through the single install call. The
 * rule tests at the end need neither the server nor minisign: they cover version comparison, the
 * reading and refusal of requests, and when a build counts as able to update itself.
 */
#include "updater/installation.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/test_files.hpp"
#include "updater/minisign.hpp"
#include "util/base64.hpp"
#include "util/http_client.hpp"

namespace varnel::updater {
namespace {

namespace fs = std::filesystem;

using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// Keys and signatures made by the minisign program itself, in a folder of their own.
class MinisignFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp before the folder is made. The test's body is then not run,
        // but TearDown still is.
        if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "the minisign program is not installed (apt-get install minisign)";
        }
        // The process id and the test's name keep tests that run in parallel processes from
        // sharing keys and packages.
        dir_ = fs::temp_directory_path() / ("varnel-minisign-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        make_key("a");
        make_key("b");
    }
    void TearDown() override {
        std::error_code ignored;
        // The path is still empty after a skip, and a cleanup problem should not fail a test, so
        // the error is taken and dropped.
        fs::remove_all(dir_, ignored);
    }

    void make_key(const std::string& name) {
        // -W makes a key without a password. Otherwise minisign would ask for one on the terminal
        // and the test could not run unattended.
        const std::string command = "minisign -G -W -p '" + (dir_ / (name + ".pub")).string() + "' -s '" +
                                    (dir_ / (name + ".key")).string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Signs the text with key `name` and answers the signature file's text.
    std::string sign(const std::string& text, const std::string& name, bool legacy = false,
                     const std::string& comment = "release 2.1.36") {
        // Every call reuses the same two file names, so a second signature overwrites the first.
        // Tests must keep the returned text and not go back to the files.
        const fs::path file = dir_ / "package";
        write_text(file, text);
        // -l asks for the older signature format, and -t sets the trusted comment, which a second,
        // global signature in the same file covers.
        const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                    (dir_ / (name + ".key")).string() + "' -m '" + file.string() + "' -x '" +
                                    (dir_ / "package.minisig").string() + "' -t '" + comment +
                                    "' >/dev/null 2>&1";
        // A fatal assertion can only be used in a function that returns void, so a failed signing
        // is noted here and shows again when the signature is used.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read_text(dir_ / "package.minisig");
    }

    std::string public_key_file(const std::string& name) { return read_text(dir_ / (name + ".pub")); }
    MinisignPublicKey public_key(const std::string& name) {
        auto key = parse_minisign_public_key(public_key_file(name));
        EXPECT_TRUE(key.ok());
        return key.ok() ? *key : MinisignPublicKey{};
    }

    fs::path dir_;
};

TEST_F(MinisignFixture, VerifiesOnlyUnchangedPackagesSignedByTheConfiguredKey) {
    const std::string package = "the new program\n";
    const std::string signature = sign(package, "a");
    std::string changed_comment = signature;
    // Both texts are 14 characters long, so the comment alone changes and the layout stays. The
    // signature over the package is still valid, which leaves the global signature as the part
    // that must catch this.
    changed_comment.replace(changed_comment.find("release 2.1.36"), 14, "release 9.9.99");

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        const char* error;  // nullptr: verifies
    };
    // Each case breaks one thing and expects its own message. A signature by another key is
    // reported as a key mismatch, not as changed content, so a wrongly configured key can be told
    // from a damaged download.
    const std::vector<Case> cases = {
        {"valid", package, signature, "a", nullptr},
        {"valid, both wrapped in base64", package, util::base64_encode(signature), "a", nullptr},
        {"valid legacy signature", package, sign(package, "a", true), "a", nullptr},
        {"file changed", package + "x", signature, "a", "the update's signature does not match its content"},
        {"other key", package, signature, "b",
         "the update was signed with another key than the configured one"},
        {"trusted comment changed", package, changed_comment, "a",
         "the update signature's trusted comment does not match its global signature"},
        {"not a signature", package, "hello", "a", "invalid update signature: expected a minisign signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name decides how the key is passed: with "base64" in it, the key file is
        // wrapped like the signature. Renaming that case would quietly change what it tests.
        const auto key = std::string(c.name).find("base64") != std::string::npos
                             ? parse_minisign_public_key(util::base64_encode(public_key_file(c.key)))
                             : parse_minisign_public_key(public_key_file(c.key));
        ASSERT_TRUE(key.ok());
        auto verified = check_minisign(c.data, c.signature, *key);
        if (c.error == nullptr) {
            EXPECT_TRUE(verified.ok()) << verified.error().message;
        } else {
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(base::error_code_text(verified.error().code), "application_update_target");
            EXPECT_EQ(verified.error().message, c.error);
        }
    }
}

TEST_F(MinisignFixture, TheSettingsKeyIsBase64OfTheKeyFileIn152Characters) {
    const std::string setting = util::base64_encode(public_key_file("a"));
    // Base64 turns each group of three bytes, full or not, into four characters. 152 characters
    // are 38 groups, so the key file must be 112 to 114 bytes long.
    EXPECT_EQ(setting.size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(setting).ok());
    EXPECT_FALSE(parse_minisign_public_key("").ok());
    // The wrapping and the comment line are well formed here, but "AAAA" decodes to just three
    // bytes, too few for a key.
    EXPECT_FALSE(parse_minisign_public_key(util::base64_encode("untrusted comment: x\nAAAA\n")).ok());
}

// The feed and the package on a loopback server; the executable in a folder of its own.
class UpdateFeedTest : public MinisignFixture {
protected:
    void SetUp() override {
        MinisignFixture::SetUp();
        // The skip inside the base class returns from that SetUp only. Without this check the
        // setup would go on with no folder and no key files.
        if (IsSkipped()) return;
        // The executable gets a folder to itself so that a test can count what an installation
        // leaves beside it.
        executable_ = dir_ / "bin" / "varnelai";
        fs::create_directories(executable_.parent_path());
        write_text(executable_, "old program");
        // Mode 0700 differs on purpose from the 0755 expected after an installation, so the test
        // can tell whether the installer set the mode or kept the old one.
        fs::permissions(executable_, fs::perms::owner_all);
        config_.endpoint = relay_.url("/download/latest.json");
        config_.public_key = util::base64_encode(public_key_file("a"));
        config_.current_version = "2.1.35";
        config_.target = "linux-x86_64";
        config_.executable = executable_;
    }

    // Publishes one release for the platform that the configuration names. The signature is
    // wrapped in base64 here, so callers pass the plain text that sign returns. A later call takes
    // the place of the earlier offer, which the tests that loop over versions depend on.
    void offer(const std::string& version, const std::string& signature) {
        relay_.on("GET", "/download/latest.json",
                  testing::FakeAnswer::json(200, {{"version", version},
                                                  {"notes", "fixes"},
                                                  {"platforms",
                                                   {{"linux-x86_64",
                                                     {{"url", relay_.url("/pkg/varnelai")},
                                                      {"signature", util::base64_encode(signature)}}}}}}));
    }

    testing::FakeRelay relay_;
    util::HttpClient client_;
    UpdaterConfig config_;
    fs::path executable_;
};

TEST_F(UpdateFeedTest, OffersOnlyNewerReleases) {
    // The running version is 2.1.35. Its own release candidate is older and is not offered, while
    // a beta of 2.1.36 is newer and is. A leading "v" is accepted.
    for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{{"2.1.36", true},
                                                                                    {"v2.2.0", true},
                                                                                    {"2.1.35", false},
                                                                                    {"2.1.34", false},
                                                                                    {"2.1.36-beta.1", true},
                                                                                    {"2.1.35-rc.1", false}}) {
        SCOPED_TRACE(version);
        // This text is no valid signature, and the check still succeeds: looking for a release
        // does not verify anything, downloading does.
        offer(version, "sig");
        auto checked = check_for_update(client_, config_);
        ASSERT_TRUE(checked.ok()) << checked.error().message;
        // Having nothing to offer is a success with an empty value. An error is kept for a feed
        // that fails, as the answer 500 below shows.
        EXPECT_EQ(checked->has_value(), offered);
    }
    relay_.on("GET", "/download/latest.json", testing::FakeAnswer::text(500, "down"));
    auto failed = check_for_update(client_, config_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "the update feed answered HTTP 500");
}

TEST_F(UpdateFeedTest, DownloadsVerifiesAndReplacesTheExecutable) {
    const std::string package(200000, 'N');
    offer("2.1.36", sign(package, "a"));
    relay_.on("GET", "/pkg/varnelai", testing::FakeAnswer::text(200, package, "application/octet-stream"));
    auto checked = check_for_update(client_, config_);
    ASSERT_TRUE(checked.ok() && checked->has_value());
    EXPECT_EQ((*checked)->notes, "fixes");

    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    // The callback gets the size of each piece, not a running total, so the test adds them up. The
    // announced total is optional, and here it must equal the package's size.
    auto downloaded = download_update(client_, config_, **checked, [&](std::uint64_t chunk, auto total) {
        received += chunk;
        announced = total;
    });
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(announced, package.size());

    // Downloading returns the verified bytes and leaves the executable alone; replacing it is this
    // separate step.
    ASSERT_TRUE(install_update(*downloaded, executable_).ok());
    EXPECT_EQ(read_text(executable_), package);
    struct stat info {};
    ASSERT_EQ(::stat(executable_.c_str(), &info), 0);
    // The old file had mode 0700, so 0755 shows that the new mode does not depend on the file
    // being replaced.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // One entry means that the executable is alone in its folder and no temporary or backup copy
    // was left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateFeedTest, RefusesPackagesThatDoNotVerifyOrDoNotArrive) {
    // The signature is valid but belongs to another text than the one served, so the download
    // itself succeeds and the verification has to refuse it.
    offer("2.1.36", sign("the signed program", "a"));
    relay_.on("GET", "/pkg/varnelai", testing::FakeAnswer::text(200, "a tampered program"));
    auto checked = check_for_update(client_, config_);
    ASSERT_TRUE(checked.ok() && checked->has_value());
    auto tampered = download_update(client_, config_, **checked, {});
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error().message, "the update's signature does not match its content");

    // The offer found earlier is used again. The download works from that offer, so the package
    // can disappear after the check and must then be reported by its HTTP status.
    relay_.on("GET", "/pkg/varnelai", testing::FakeAnswer::text(404, "gone"));
    auto missing = download_update(client_, config_, **checked, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Download request failed with status: 404");

    // The package address still answers 404. Getting the message about the key instead shows that
    // a missing key is reported ahead of a failed download.
    config_.public_key.clear();
    auto unkeyed = download_update(client_, config_, **checked, {});
    ASSERT_FALSE(unkeyed.ok());
    EXPECT_EQ(unkeyed.error().message, "no update signing key is configured");
    // Checked once after three refusals: none of them may have touched the installed program.
    EXPECT_EQ(read_text(executable_), "old program");
}

TEST_F(UpdateFeedTest, InstallAnswersByWhatTheFeedOffers) {
    const std::string package = "the new program";
    relay_.on("GET", "/pkg/varnelai", testing::FakeAnswer::text(200, package, "application/octet-stream"));
    const UpdaterContext context{{"corvane.example"}, std::make_shared<util::HttpClient>()};
    // Taken from the updater, not written out, so that the expected answer fits the machine the
    // test runs on.
    const std::string arch = update_target_info(config_).arch;
    const std::string up_to_date = R"({"message":"No update is available.","status":"up-to-date"})";
    const std::string installed =
        R"({"arch":")" + arch + R"(","platform":"linux","status":"installed","version":"2.1.36"})";
    // The host is a subdomain of the one listed in the context, which is enough to be accepted.
    // Its address and the signature "s" match nothing on the server, so the successful
    // installation in the last case shows that the package and signature come from the feed.
    const InstallApplicationUpdateRequest trusted{"2.1.36", "https://dl.corvane.example/varnelai", "s", ""};
    struct Case {
        const char* name;
        std::string version;
        std::string signed_text;
        std::optional<InstallApplicationUpdateRequest> request;
        std::string answer;  // the JSON answer, or the error's message
        bool replaced;
    };
    // An older or equal release is a normal answer that leaves the program alone, not an error. In
    // the third case the server still sends the usual package while the signature covers another
    // text.
    const std::vector<Case> cases = {
        {"the running version", "2.1.35", package, std::nullopt, up_to_date, false},
        {"an older version", "2.1.34", package, std::nullopt, up_to_date, false},
        {"a package that does not verify", "2.1.36", "another program", std::nullopt,
         "the update's signature does not match its content", false},
        {"a newer signed package", "2.1.36", package, std::nullopt, installed, true},
        {"the same with a request on a trusted host", "2.1.36", package, trusted, installed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have replaced the program, so each round starts again from the old
        // one.
        write_text(executable_, "old program");
        offer(c.version, sign(c.signed_text, "a"));
        int restarts = 0;
        auto answer = install_application_update(context, c.request, config_, [&] { ++restarts; });
        // One field holds either the JSON answer or the error's message. The two never look alike,
        // so an outcome that flips still fails the comparison.
        if (answer.ok()) {
            EXPECT_EQ(answer->dump(), c.answer);
        } else {
            EXPECT_EQ(base::error_code_text(answer.error().code), "application_update_target");
            EXPECT_EQ(answer.error().message, c.answer);
        }
        EXPECT_EQ(read_text(executable_), c.replaced ? package : "old program");
        // A restart is asked for exactly once, and only after the program was replaced. Being up
        // to date or being refused must not restart anything.
        EXPECT_EQ(restarts, c.replaced ? 1 : 0);
    }
}

TEST(UpdaterRules, ComparesVersionsInSemanticOrder) {
    struct Case {
        const char* left;
        const char* right;
        std::optional<int> order;
    };
    // Parts compare as numbers, so 2.10.0 is above 2.9.9 and rc.10 above rc.2. A pre-release is
    // below its release, and a numeric identifier is below a word, so alpha is above 1. Build data
    // after "+" does not count. Text with two parts or a leading zero is no version and gives no
    // order at all.
    for (const auto& c : std::vector<Case>{{"2.1.36", "2.1.35", 1},
                                           {"2.1.35", "2.1.35", 0},
                                           {"2.10.0", "2.9.9", 1},
                                           {"2.1.35-rc.1", "2.1.35", -1},
                                           {"2.1.35-rc.2", "2.1.35-rc.10", -1},
                                           {"2.1.35-alpha", "2.1.35-1", 1},
                                           {"2.1.35+build.7", "2.1.35", 0},
                                           {"v3.0.0", "2.1.35", 1},
                                           {"2.1", "2.1.35", std::nullopt},
                                           {"02.1.35", "2.1.35", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(compare_versions(c.left, c.right), c.order);
    }
}

TEST(UpdaterRules, ChecksTheRequestBeforeAskingTheFeed) {
    const UpdaterContext context{{"corvane.example"}, std::make_shared<util::HttpClient>()};
    UpdaterConfig config;  // no feed: reaching it would fail differently
    struct Case {
        const char* name;
        InstallApplicationUpdateRequest request;
        const char* message;
    };
    // The DMG rule comes before the host rule: the second case has an unlisted host and still gets
    // the DMG message. A file name in the request wins over the address, as the first case shows
    // with "a.exe" in its address. The ending is compared without regard to letter case but not
    // trimmed, so "a.dmg " is no DMG and the host is judged next.
    const std::vector<Case> cases = {
        {"dmg name in capitals",
         {"2.1.36", "https://corvane.example/a.exe", "s", "VarnelAI.DMG"},
         "DMG application updates are only supported on macOS."},
        {"dmg from the url",
         {"2.1.36", "https://elsewhere.example/x/VarnelAI.dmg?sig=1", "s", ""},
         "DMG application updates are only supported on macOS."},
        {"untrusted host",
         {"2.1.36", "https://evil.example/varnelai", "s", ""},
         "unknown https://evil.example/varnelai"},
        {"dmg with trailing blank is a host question",
         {"2.1.36", "https://evil.example/a", "s", "a.dmg "},
         "unknown https://evil.example/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = install_application_update(context, c.request, config, {});
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(base::error_code_text(answer.error().code), "application_update_target");
        EXPECT_EQ(answer.error().message, c.message);
    }
    // This request passes both rules, so it gets as far as the empty configuration. An error that
    // mentions the feed proves it, and the rest of the wording is left open.
    auto trusted = install_application_update(
        context, InstallApplicationUpdateRequest{"2.1.36", "https://dl.corvane.example/varnelai", "s", ""},
        config, {});
    ASSERT_FALSE(trusted.ok());
    EXPECT_NE(trusted.error().message.find("update feed"), std::string::npos);
}

TEST(UpdaterRules, ReadsTheInstallRequestAndItsFileName) {
    // A null file name counts as none given, and a field the reader does not know is ignored.
    auto request = read_install_request({{"version", "1"},
                                         {"url", "https://h/p/file.bin?x=/y"},
                                         {"signature", "s"},
                                         {"filename", nullptr},
                                         {"extra", 1}});
    ASSERT_TRUE(request.ok());
    // The query has a slash of its own, so it must be cut off before the last slash is looked for.
    // Taking the last slash of the whole address would give "y".
    EXPECT_EQ(update_file_name(*request), "file.bin");
    request->url = "no-slash?q";
    EXPECT_EQ(update_file_name(*request), "no-slash");
    // A name made of blanks counts as none, so the name comes from the address again.
    request->filename = "  ";
    EXPECT_EQ(update_file_name(*request), "no-slash");

    struct Case {
        const char* name;
        nlohmann::json value;
        const char* message;
    };
    // The messages name the missing field, or the wrong type together with the value found. An
    // array is refused even with the three texts in order: this request has no form read by
    // position.
    for (const auto& c : std::vector<Case>{
             {"missing signature", {{"version", "1"}, {"url", "u"}}, "missing field `signature`"},
             {"version no text",
              {{"version", 1}, {"url", "u"}, {"signature", "s"}},
              "invalid type: integer `1`, expected a string"},
             {"filename no text",
              {{"version", "1"}, {"url", "u"}, {"signature", "s"}, {"filename", false}},
              "invalid type: boolean `false`, expected a string"},
             {"not an object", nlohmann::json::array({"1", "u", "s"}),
              "invalid type: sequence, expected struct InstallApplicationUpdateRequest"}}) {
        SCOPED_TRACE(c.name);
        auto refused = read_install_request(c.value);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, c.message);
    }
}

TEST(UpdaterRules, TheTargetIsThisMachinesLinuxBuild) {
    UpdaterConfig config;
    config.endpoint = "https://corvane.example/download/latest.json";
    config.public_key = "key";
    // Feed and key are both set, so this path, where no program exists, is what makes the target
    // unsupported.
    config.executable = "/nonexistent/varnelai";
    const auto target = update_target_info(config);
    EXPECT_EQ(target.platform, "linux");
    EXPECT_EQ(target.target, "linux-" + target.arch);
    EXPECT_EQ(target.target, update_target_key());
    EXPECT_EQ(target.bundle_type, "binary");
    EXPECT_FALSE(target.supported);
    nlohmann::ordered_json json = target;
    // Searching backwards from position 0 can only match at the start, so this checks a prefix:
    // platform must be written first and arch second.
    EXPECT_EQ(json.dump().rfind("{\"platform\":\"linux\",\"arch\":", 0), 0u);
}

// A build that cannot update itself says so in `supported`, whatever else is configured.
TEST(UpdaterRules, ABuildWithoutFeedOrKeyCannotUpdateItself) {
    std::string folder = (fs::temp_directory_path() / "varnel-updater-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so the paths below must be built
    // after this call.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path executable = fs::path(folder) / "varnelai";
    // The file must exist, or the case with both feed and key would be unsupported as well.
    write_text(executable, "program");
    struct Case {
        const char* name;
        std::string endpoint;
        std::string key;
        bool supported;
        std::string message;
    };
    const std::string feed = "https://corvane.example/download/latest.json";
    // The first case has everything and is the measure for the others, which each spoil one
    // setting. A feed over plain http gets the same message as no feed at all.
    for (const auto& c : std::vector<Case>{
             {"feed and key", feed, "key", true, "updates are supported on this platform"},
             {"no key", feed, "", false,
              "updates are not supported for this installation: no update signing key is configured"},
             {"no feed", "", "key", false,
              "updates are not supported for this installation: no update feed is configured"},
             {"plain http feed", "http://corvane.example/latest.json", "key", false,
              "updates are not supported for this installation: no update feed is configured"}}) {
        SCOPED_TRACE(c.name);
        UpdaterConfig config;
        config.endpoint = c.endpoint;
        config.public_key = c.key;
        config.executable = executable;
        const auto target = update_target_info(config);
        EXPECT_EQ(target.supported, c.supported);
        EXPECT_EQ(target.message, c.message);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace varnel::updater
