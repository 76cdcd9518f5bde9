// Start-up: merging the option words of the environment into the arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Merged {
    bool copy_held;
    std::vector<std::string> arguments;
};

Merged merge(const char* value, std::vector<std::string> arguments) {
    if (value == nullptr)
        unsetenv("PLODA_TEST_WORDS");
    else
        setenv("PLODA_TEST_WORDS", value, 1);
    std::vector<char*> vector;
    for (auto& a : arguments) vector.push_back(a.data());
    vector.push_back(nullptr);
    int count = static_cast<int>(arguments.size());
    char** argv = vector.data();
    char* copy = merge_env_options(count, argv, "PLODA_TEST_WORDS");
    Merged result{copy != nullptr, {}};
    for (int i = 0; i < count; i++) result.arguments.push_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    std::free(copy);
    std::free(settings.merged_arguments);
    settings.merged_arguments = nullptr;
    return result;
}

}  // namespace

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
