// The model sync's read of the managed profile on a home where the profile is no file it can
// take: a FIFO or a folder is named without being opened for reading, a link or a large file is
// a profile the sync does not write.
#include <gtest/gtest.h>

#include "clients/claude_paths.hpp"
#include "model_sync/profile_upgrade.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace varnel::model_sync {
namespace {

using ::varnel::testing::lay_out_odd_file;
using ::varnel::testing::OddFile;

TEST(UnreadableSyncProfile, EachOddProfileIsRefusedAtOnce) {
    varnel::testing::TempHome home;
    const std::filesystem::path profile = clients::managed_profile_path();
    const std::string shown = ::varnel::testing::shown_under_home(home.root(), profile);
    struct Case {
        const char* name;
        OddFile kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a FIFO", OddFile::fifo, shown + " is not a regular file"},
        {"a folder", OddFile::folder, shown + " is a folder, not a file"},
        {"a link to /dev/zero", OddFile::link_to_dev_zero,
         shown + " is a link, and the model sync writes only a file VarnelAI wrote"},
        {"a file of 16 MiB and one byte", OddFile::too_large, shown + " is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_odd_file(profile, c.kind);
        base::Result<std::optional<SyncProfile>> read = read_sync_profile(profile);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, c.message);
    }
}

}  // namespace
}  // namespace varnel::model_sync
