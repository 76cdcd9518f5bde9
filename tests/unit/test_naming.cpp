// The program's two rules for the parts of a path: the final component that a
// stored name replaces (and the program's own name is taken from), and the
// directory part that the file system reads.
#include <gtest/gtest.h>

#include <cstring>

#include "naming.h"

TEST(Naming, FinalComponentAndDirectoryPart) {
    struct Case {
        const char* path;
        size_t final_component;  // after the last '/', then '\\', then ':'
        size_t directory_part;   // up to and with the last '/'
    };
    const Case cases[] = {
        {"name", 0, 0},
        {"dir/name", 4, 4},
        {"/name", 1, 1},
        {"a/b/", 4, 4},
        {"a:b\\input", 4, 0},
        {"dir/a:b.pd", 6, 4},
        {"c:\\d/e\\F", 7, 5},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(final_component_offset(c.path), c.final_component) << c.path;
        EXPECT_EQ(directory_part_length(c.path), c.directory_part) << c.path;
    }
}

TEST(Names, BaseNameFoldsTheLastComponent) {
    struct Case {
        const char* path;
        const char* base;
        const char* whole_after;
    };
    const Case cases[] = {
        {"C:\\BIN\\PLODA.EXE", "ploda.exe", "C:\\BIN\\ploda.exe"},
        {"/usr/Bin/Ploda", "ploda", "/usr/Bin/ploda"},
        {"a:b/c\\D", "d", "a:b/c\\d"},
        {"NAME", "name", "name"},
        {"dir/", "", "dir/"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.path);
        EXPECT_STREQ(base_name_of(buffer), c.base) << c.path;
        EXPECT_STREQ(buffer, c.whole_after) << c.path;
    }
    char mixed[] = "AbZ\xC4@[";
    fold_to_lower(mixed);
    EXPECT_STREQ(mixed, "abz\xC4@[");
}
