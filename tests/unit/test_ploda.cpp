// Start-up: merging the option words of the environment into the arguments;
// the restore calls applying what the probe found.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "member_bytes.h"
#include "program_state.h"
#include "test_support.h"

namespace {

// What one merge call leaves behind: whether it returned a copy of the variable's value, and the
// final arguments as strings of their own, which outlive the memory they were read from.
struct Merged {
    bool copy_held;
    std::vector<std::string> arguments;
};

// Runs merge_env_options on a real environment variable and an argument vector laid out like the
// one main gets. A null value removes the variable, so that unset and empty are separate cases.
// The count and the vector are read back afterwards because the call changes both.
Merged merge(const char* value, std::vector<std::string> arguments) {
    if (value == nullptr)
        unsetenv("PLODA_TEST_WORDS");
    else
        setenv("PLODA_TEST_WORDS", value, 1);
    std::vector<char*> vector;
    // These pointers lead into the strings of the by-value parameter, which must stay as they are
    // until the result has been copied.
    for (auto& a : arguments) vector.push_back(a.data());
    vector.push_back(nullptr);
    int count = static_cast<int>(arguments.size());
    char** argv = vector.data();
    char* copy = merge_env_options(count, argv, "PLODA_TEST_WORDS");
    Merged result{copy != nullptr, {}};
    // Copied into strings before the frees below, since merged words may lie in the memory being
    // freed.
    for (int i = 0; i < count; i++) result.arguments.push_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    std::free(copy);
    std::free(settings.merged_arguments);
    settings.merged_arguments = nullptr;
    return result;
}

}  // namespace

// Any run of spaces and tabs separates words, and a value without words gives no copy and the same
// arguments. Two words, -v and -9, turn the three arguments into five, with the program name still
// first.
TEST(MergeEnvOptions, WordsGoBetweenProgramNameAndArguments) {
    ProcessState state;
    struct Case {
        const char* value;
        bool copy_held;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, false, {"ploda", "-d", "x"}},
        {"", false, {"ploda", "-d", "x"}},
        {" \t  \t", false, {"ploda", "-d", "x"}},
        {"  -v\t \t-9  ", true, {"ploda", "-v", "-9", "-d", "x"}},
        {"-q", true, {"ploda", "-q", "-d", "x"}},
        {"file\tother", true, {"ploda", "file", "other", "-d", "x"}},
        {"'a b'", true, {"ploda", "'a", "b'", "-d", "x"}},  // no quoting
    };
    for (const Case& c : cases) {
        Merged merged = merge(c.value, {"ploda", "-d", "x"});
        EXPECT_EQ(merged.copy_held, c.copy_held) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(merged.arguments, c.expected) << (c.value ? c.value : "(unset)");
    }
}

// With a count of zero there is no program name to put the words after. The call has to end in
// ProgramEnded; reaching FAIL means that it came back.
TEST(MergeEnvOptions, NoArgumentsAtAllIsFatal) {
    ProcessState state;
    settings.program_name = "ploda";
    try {
        merge("-v", {});
        FAIL() << "returned";
    } catch (const ProgramEnded& end) {
        EXPECT_EQ(end.status, EXIT_ERROR);
    }
    EXPECT_NE(state.take_stderr().find(": argc<=0\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The restore calls: the program's probe applies what the library's probe found.

namespace {

const Bytes HELLO = bytes_of("hello, members\n");

}  // namespace

// Both names are cut at their last slash or backslash: dir/input with the stored name sub/x keeps
// dir/ and takes x. Writing to stdout leaves the output name alone, and an empty stored name
// leaves nothing after the cut.
TEST(RestoreCalls, StoredNameReplacesTheFinalComponentOfTheOutputName) {
    struct Case {
        const char* output_name;
        std::string stored;
        bool to_stdout;
        std::string expected;
    };
    const Case cases[] = {
        {"dir/input", "Notes.TXT", false, "dir/Notes.TXT"},
        {"dir/input", "sub/x", false, "dir/x"},
        {"a:b\\input", "c:\\d/e\\F", false, "a:b\\F"},
        {"dir/input", "Notes.TXT", true, "dir/input"},
        {"input", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ProcessState state;
        std::strcpy(current_file.output_name, c.output_name);
        settings.decompress = true;
        settings.write_to_stdout = c.to_stdout;
        Bytes name = bytes_of(c.stored);
        name.push_back(0);
        const int in = descriptor_with(member_of(HELLO, {.flags = 0x08, .fields = name}));
        const int out = output_descriptor();
        member_number = 0;
        ASSERT_EQ(probe_format(in), 8);
        // The probe alone has put the name in place, before any data is restored.
        EXPECT_EQ(std::string(current_file.output_name), c.expected);
        EXPECT_EQ(restore_member(in, out), 0);
        EXPECT_EQ(contents_of(out), HELLO);
        EXPECT_EQ(state.take_stderr(), "");
        close(in);
        close(out);
    }
}

// The stored name with its zero byte must fit in what is left of output_name.
TEST(RestoreCalls, StoredNameRoom) {
    // The directory part dir/ takes 4 characters, so a name of STORED_NAME_ROOM - 5 and its zero
    // byte fill the room exactly, and one character more is too many.
    for (size_t length : {STORED_NAME_ROOM - 5, STORED_NAME_ROOM - 4}) {
        SCOPED_TRACE(length);
        ProcessState state;
        std::strcpy(current_file.output_name, "dir/input");
        Bytes name(length, 'n');
        name.push_back(0);
        const int in = descriptor_with(member_of(HELLO, {.flags = 0x08, .fields = name}));
        member_number = 0;
        if (length == STORED_NAME_ROOM - 5) {
            EXPECT_EQ(probe_format(in), 8);
            EXPECT_EQ(std::strlen(current_file.output_name), STORED_NAME_ROOM - 1);
        } else {
            try {
                probe_format(in);
                // Unlike FAIL, this does not leave the test, so the descriptor is still closed
                // below.
                ADD_FAILURE() << "name accepted";
            } catch (const ProgramEnded& end) {
                EXPECT_EQ(end.status, 1);
            }
            EXPECT_EQ(state.take_stderr(), "\nploda: input: corrupted input -- file name too large\n");
        }
        close(in);
    }
}

TEST(RestoreCalls, HeaderTimeOverheadAndCounts) {
    for (uint32_t time : {0x11223344u, 0u}) {
        ProcessState state;
        current_file.input_status.st_mtime = 777;
        // The extra field is two bytes long, so the header is the fixed 10 bytes plus 2; with the
        // trailer of 8 that gives the overhead of 20 expected below.
        const Bytes member = member_of(HELLO, {.flags = 0x10, .time = time, .fields = {'c', 0}});
        const int in = descriptor_with(member + member_of(HELLO) + Bytes{'x', 'y'});
        const int out = output_descriptor();
        member_number = 0;
        ASSERT_EQ(probe_format(in), 8);
        // A time of 0 replaces the input's own time as well.
        EXPECT_EQ(current_file.modification_time, static_cast<time_t>(time));
        EXPECT_EQ(member_overhead, 12u + 8u);
        ASSERT_EQ(restore_member(in, out), 0);
        EXPECT_EQ(current_file.output_count, HELLO.size());
        ASSERT_TRUE(more_input_follows());
        ASSERT_EQ(probe_format(in), 8);
        EXPECT_EQ(member_overhead, 0u);
        // Zeroed so that the next check sees what the second member alone wrote.
        current_file.output_count = 0;
        ASSERT_EQ(restore_member(in, out), 0);
        EXPECT_EQ(current_file.output_count, HELLO.size());
        // Trailing data leaves the input's own time.
        EXPECT_EQ(probe_format(in), ploda::PROBE_TRAILING);
        EXPECT_EQ(current_file.modification_time, 777);
        // Both members and the two trailing bytes count as input.
        EXPECT_EQ(current_file.input_count, member.size() + member_of(HELLO).size() + 2);
        EXPECT_EQ(state.take_stderr(), "\nploda: input: decompression OK, trailing garbage ignored\n");
        close(in);
        close(out);
    }
}
