// A desktop entry's main group read the one way the client search and the version look-up read it.
#include "util/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace varnel::util {
namespace {

struct Case {
    const char* name;
    // The whole text of an entry file, handed over as a string, so no case needs a file on disk.
    const char* text;
    // Compared as a whole, so a key too many or missing fails a case just as a wrong value does.
    DesktopEntryValues values;
};

// The first row mixes line ends: the "\r" before a newline is dropped with the outer spaces, while
// the space inside "/opt/codex/codex %U" stays.
const Case cases[] = {
    {"keys of the main group in file order, trimmed",
     "[Desktop Entry]\nName = Codex \nExec=/opt/codex/codex %U\r\nX-AppImage-Version=1.2.3\n",
     {{"Name", "Codex"}, {"Exec", "/opt/codex/codex %U"}, {"X-AppImage-Version", "1.2.3"}}},
    {"another group's keys left out, before and after it",
     "Exec=/before\n[Desktop Action new]\nExec=/action\n[Desktop Entry]\nExec=/main\n[Other]\nExec=/after",
     {{"Exec", "/main"}}},
    {"comments, blank lines and lines without '=' left out",
     "[Desktop Entry]\n# Exec=/commented\n\nNoValue\nVersion=1.0\n",
     {{"Version", "1.0"}}},
    {"an empty value kept as empty", "[Desktop Entry]\nExec=\n", {{"Exec", ""}}},
    {"no main group: nothing", "Exec=/x\n", {}},
};

TEST(DesktopEntry, ReadsTheMainGroupsKeysInOrder) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An EXPECT, so one failing case does not keep the later ones from running.
        EXPECT_EQ(desktop_entry_values(c.text), c.values);
    }
}

}  // namespace
}  // namespace varnel::util
