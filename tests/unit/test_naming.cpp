// The program's two rules for the parts of a path: the final component that a
// stored name replaces (and the program's own name is taken from), and the
// directory part that the file system reads.
#include <gtest/gtest.h>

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
