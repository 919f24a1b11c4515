// Client files kept as symbolic links into a dotfiles folder, on real files under a temporary
// HOME: an apply and a restore write through the link and leave it as it is, a link to no file is
// never written through nor removed, a restore gives each file back its mode, and a failed write
// names its file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/json_files.hpp"
#include "clients/preview_contents.hpp"

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;

enum class LinkShape { absolute, relative, two_hops, dangling };

struct LinkCase {
    const char* name;
    LinkShape shape;
};

const std::vector<LinkCase> link_cases = {
    {"absolute link", LinkShape::absolute},
    {"relative link", LinkShape::relative},
    {"link to a link", LinkShape::two_hops},
    {"dangling link", LinkShape::dangling},
};

unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Every link along a chain, with the text it holds, as the user made it.
std::vector<std::pair<fs::path, fs::path>> links_along(const fs::path& start) {
    std::vector<std::pair<fs::path, fs::path>> chain;
    fs::path at = start;
    while (fs::is_symlink(at)) {
        const fs::path named = fs::read_symlink(at);
        chain.emplace_back(at, named);
        at = named.is_absolute() ? named : at.parent_path() / named;
    }
    return chain;
}

// Names of temporary files (of interrupted or failed writes) in a folder.
std::vector<std::string> temporary_files_in(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Holds a folder immutable (no entry can be added, removed or renamed, even by root).
class ImmutableFolder {
public:
    explicit ImmutableFolder(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~ImmutableFolder() {
        int flags = 0;
        if (held_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

constexpr const char* user_config = "# kept in my dotfiles\nmodel = \"mine\"\n";

class LinkedFilesTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();
    const DesktopConfigurator& codex = codex_desktop_configurator();

    fs::path dotfiles() const { return home.root() / "dotfiles" / "codex"; }

    // Makes `link` a link of the given shape to the file `name` in the dotfiles folder, which
    // holds `content` with `mode` unless the link is to dangle. The file the chain names.
    fs::path link_into_dotfiles(const fs::path& link, const std::string& name, LinkShape shape,
                                const std::string& content, fs::perms mode = fs::perms(0644)) const {
        fs::create_directories(dotfiles());
        fs::create_directories(link.parent_path());
        const fs::path file = dotfiles() / name;
        if (shape != LinkShape::dangling) {
            write_text(file, content);
            fs::permissions(file, mode);
        }
        switch (shape) {
            case LinkShape::absolute:
            case LinkShape::dangling:
                fs::create_symlink(file, link);
                break;
            case LinkShape::relative:
                fs::create_symlink(fs::relative(file, link.parent_path()), link);
                break;
            case LinkShape::two_hops: {
                const fs::path current = dotfiles() / ("current-" + name);
                fs::create_symlink(name, current);  // relative, beside the file
                fs::create_symlink(current, link);
                break;
            }
        }
        return file;
    }

    void start_afresh() const {
        fs::remove_all(paths.home);
        fs::remove_all(home.root() / "dotfiles");
    }

    static const PreviewFile& file_of(const ConfigPreview& preview, const fs::path& path) {
        for (const PreviewFile& file : preview.files) {
            if (file.path == path) return file;
        }
        ADD_FAILURE() << "no preview of " << path;
        return preview.files.front();
    }

    std::string shown(const fs::path& path) const { return "~/" + fs::relative(path, home.root()).string(); }
};

TEST_F(LinkedFilesTest, AnApplyWritesThroughTheLinkAndLeavesItAsItIs) {
    for (const LinkCase& link_case : link_cases) {
        SCOPED_TRACE(link_case.name);
        start_afresh();
        const fs::path dotfile =
            link_into_dotfiles(paths.config, "config.toml", link_case.shape, user_config);
        const auto links_before = links_along(paths.config);

        const ConfigPreview preview = preview_of(codex, context());
        auto contents = preview_file_contents(file_of(preview, paths.config), {});
        ASSERT_TRUE(contents.ok());
        auto outcome = apply({preview});

        EXPECT_EQ(links_along(paths.config), links_before) << "every link of the chain stays, byte for byte";
        EXPECT_TRUE(temporary_files_in(paths.home).empty());
        EXPECT_TRUE(temporary_files_in(dotfiles()).empty());
        if (link_case.shape == LinkShape::dangling) {
            EXPECT_EQ(contents->notes, std::vector<std::string>{std::string(dangling_link_note)});
            ASSERT_FALSE(outcome.ok()) << "nothing is written through a link to no file";
            EXPECT_EQ(outcome.error().message,
                      shown(paths.config) + " is a link to a missing file: " + shown(dotfile) +
                          "; restore that file or remove the link, then preview again");
            EXPECT_FALSE(fs::exists(dotfile)) << "no file is created where the link points";
            EXPECT_FALSE(fs::exists(paths.auth)) << "refused before the first write";
            continue;
        }
        EXPECT_EQ(contents->notes, std::vector<std::string>{std::string(made_private_note)})
            << "the mode told is the linked file's";
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        const std::string written = read_text(dotfile);
        EXPECT_TRUE(written.starts_with("# kept in my dotfiles\n")) << written;
        EXPECT_NE(written.find("experimental_bearer_token = \"sk-test-key-0123456789\""), std::string::npos);
        EXPECT_EQ(mode_of(dotfile), 0600u) << "the linked file holds the key now";
    }
}

TEST_F(LinkedFilesTest, ARestoreGivesBackTheBytesAndModesThroughTheLink) {
    link_into_dotfiles(paths.config, "config.toml", LinkShape::relative, user_config, fs::perms(0644));
    const std::string auth_before = R"({"OPENAI_API_KEY":"sk-users-own-0000000000"})";
    write_text(paths.auth, auth_before);
    fs::permissions(paths.auth, fs::perms(0444));
    const auto links_before = links_along(paths.config);

    auto backup = create_config_backup("codex-desktop", codex.target_files(), "pre-apply");
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    const std::string manifest = read_text(config_backups_dir() / backup->id / "manifest.json");
    EXPECT_NE(manifest.find(R"("mode": "0644")"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(R"("mode": "0444")"), std::string::npos) << manifest;
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());
    ASSERT_EQ(mode_of(dotfiles() / "config.toml"), 0600u);

    auto restored = restore_config_backup_files(backup->id, std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(links_along(paths.config), links_before);
    EXPECT_EQ(read_text(dotfiles() / "config.toml"), user_config);
    EXPECT_EQ(mode_of(dotfiles() / "config.toml"), 0644u);
    EXPECT_EQ(read_text(paths.auth), auth_before);
    EXPECT_EQ(mode_of(paths.auth), 0444u);

    // The restore's own safety backup recorded the applied state, mode included, and undoes it.
    const std::vector<BackupSummary> list = list_config_backup_summaries();
    ASSERT_TRUE(list.front().id.ends_with("-restore-safety"));
    ASSERT_TRUE(restore_config_backup_files(list.front().id, std::nullopt).ok());
    EXPECT_EQ(links_along(paths.config), links_before);
    EXPECT_EQ(mode_of(dotfiles() / "config.toml"), 0600u);
    EXPECT_NE(read_text(dotfiles() / "config.toml").find("sk-test-key-0123456789"), std::string::npos);
}

TEST_F(LinkedFilesTest, ABackupWithoutModesRestoresAsBefore) {
    write_text(paths.config, user_config);
    fs::permissions(paths.config, fs::perms(0644));
    auto backup = create_config_backup("codex-desktop", codex.target_files(), "pre-apply");
    ASSERT_TRUE(backup.ok());
    // As an earlier version wrote it.
    BackupManifest old = *backup;
    for (BackupFile& file : old.files) file.mode.reset();
    write_text(config_backups_dir() / old.id / "manifest.json", write_backup_manifest(old));
    ASSERT_TRUE(apply({preview_of(codex, context())}).ok());

    ASSERT_TRUE(restore_config_backup_files(old.id, std::nullopt).ok());
    EXPECT_EQ(read_text(paths.config), user_config);
    EXPECT_EQ(mode_of(paths.config), 0600u) << "a file that held our key stays private";

    // A mode that is no permission bits makes the manifest unreadable rather than applied.
    std::string edited = read_text(config_backups_dir() / old.id / "manifest.json");
    const std::string entry = R"("backupName": "0-config.toml")";
    edited.replace(edited.find(entry), entry.size(), entry + R"(, "mode": "4755")");
    write_text(config_backups_dir() / old.id / "manifest.json", edited);
    auto refused = load_config_backup(old.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("invalid file mode `4755`"), std::string::npos)
        << refused.error().message;
}

TEST_F(LinkedFilesTest, ARestoreNeitherWritesThroughNorRemovesALinkToNoFile) {
    // Backed up with config.toml a file and auth.json absent.
    write_text(paths.config, user_config);
    auto backup = create_config_backup("codex-desktop", codex.target_files(), "pre-apply");
    ASSERT_TRUE(backup.ok());
    ASSERT_EQ(backup->absent_targets.size(), 2u);

    // Since then both became links into a dotfiles folder that is not checked out.
    fs::remove(paths.config);
    const fs::path config_dotfile = link_into_dotfiles(paths.config, "config.toml", LinkShape::dangling, "");
    const fs::path auth_dotfile = link_into_dotfiles(paths.auth, "auth.json", LinkShape::dangling, "");
    auto refused = restore_config_backup_files(backup->id, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find(shown(paths.config) +
                                           " is a link to a missing file: " + shown(config_dotfile)),
              std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(fs::is_symlink(paths.config));
    EXPECT_FALSE(fs::exists(config_dotfile));
    EXPECT_EQ(list_config_backup_summaries().size(), 1u) << "refused before the safety backup";

    // With config.toml a plain file again, the restore puts it back and leaves the auth.json link.
    fs::remove(paths.config);
    auto restored = restore_config_backup_files(backup->id, std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(*restored, std::vector<std::string>{paths.config.string()});
    EXPECT_EQ(read_text(paths.config), user_config);
    EXPECT_TRUE(fs::is_symlink(paths.auth)) << "the link is the user's";
    EXPECT_EQ(fs::read_symlink(paths.auth), auth_dotfile);
    EXPECT_FALSE(fs::exists(auth_dotfile));
}

TEST_F(LinkedFilesTest, AFailedWriteNamesTheFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const fs::path config = paths.config;
    const std::vector<Case> cases = {
        {"the target is a folder", [&] { fs::create_directories(config); },
         "~/.codex/config.toml is a folder, not a file"},
        {"its folder is a file",
         [&] {
             fs::create_directories(paths.home.parent_path());
             write_text(paths.home, "");
         },
         "Not a directory: ~/.codex"},
        {"the links loop",
         [&] {
             fs::create_directories(paths.home);
             fs::create_symlink("loop.toml", config);
             fs::create_symlink("config.toml", paths.home / "loop.toml");
         },
         "Too many levels of symbolic links: ~/.codex/config.toml"},
    };
    for (const Case& failure : cases) {
        SCOPED_TRACE(failure.name);
        start_afresh();
        failure.arrange();
        base::Status written = write_file_atomically(config, "model = \"x\"\n");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(base::error_code_text(written.error().code), "toolOperationFailed");
        EXPECT_EQ(written.error().message, failure.expected);
    }
}

TEST_F(LinkedFilesTest, AFailedApplyNamesTheFileItCouldNotWrite) {
    write_text(paths.config, user_config);
    const ConfigPreview preview = preview_of(codex, context());
    if (::geteuid() != 0) {
        fs::permissions(paths.home, fs::perms(0500));
        auto denied = apply({preview});
        fs::permissions(paths.home, fs::perms(0700));
        ASSERT_FALSE(denied.ok());
        EXPECT_TRUE(denied.error().message.starts_with("Permission denied: ~/.codex/config.toml"))
            << denied.error().message;
    }
    ImmutableFolder immutable(paths.home);
    if (!immutable.held()) GTEST_SKIP() << "the file system cannot mark a folder immutable";
    auto refused = apply({preview_of(codex, context())});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Operation not permitted: ~/.codex/config.toml"))
        << refused.error().message;
    EXPECT_EQ(read_text(paths.config), user_config);
}

}  // namespace
}  // namespace varnel::clients::testing
