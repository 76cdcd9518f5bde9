// The installed library as its users meet it: libploda.a, the public header,
// the pkg-config file and the CMake package, installed into a prefix directly
// or staged under DESTDIR, and a program built against each and run.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;
namespace fs = std::filesystem;

// Restores the file named on its command line to standard output.
constexpr const char* APP_SOURCE = R"(#include <ploda/ploda.h>

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> packed(std::istreambuf_iterator<char>(file), {});
    try {
        const std::vector<std::uint8_t> data = ploda::decompress(packed);
        std::fwrite(data.data(), 1, data.size(), stdout);
    } catch (const ploda::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
)";

constexpr const char* PROJECT_SOURCE = R"(cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
find_package(ploda 1.1 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE ploda::ploda)
)";

RunResult shell(const std::string& command, const std::string& dir, std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.cwd = dir;
    options.env = std::move(env);
    return run_program("/bin/sh", {"-c", command}, options);
}

TEST(LibraryInstall, BuildsProgramsThroughPkgConfigAndFindPackage) {
    const std::string fixture = PLODA_FIXTURES "/lzw/small-b16.Z";
    const Bytes expected = read_file(PLODA_FIXTURES "/lzw/small.txt");
    struct Case {
        bool staged;  // under DESTDIR, found through pkg-config's sysroot
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staged ? "staged" : "direct");
        TempDir root;
        // The prefix the library is installed for, and where its files are now.
        const std::string prefix = c.staged ? "/opt/pd" : root / "usr";
        const std::string place = c.staged ? root / "stage/opt/pd" : prefix;
        RunOptions install;
        if (c.staged) install.env = {{"DESTDIR", root / "stage"}};
        RunResult r = run_program(PLODA_CMAKE, {"--install", PLODA_BUILD_DIR, "--prefix", prefix}, install);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(place + "/include/ploda/ploda.h") == read_file(PLODA_SOURCE_DIR "/include/ploda/ploda.h"));
        EXPECT_TRUE(fs::is_regular_file(place + "/lib/libploda.a"));
        const std::string pc = text_of(read_file(place + "/lib/pkgconfig/ploda.pc"));
        EXPECT_NE(pc.find("prefix=" + prefix + "\n"), std::string::npos) << pc;

        write_file(root / "app.cpp", bytes_of(APP_SOURCE));
        std::map<std::string, std::string> pkg_env = {{"PKG_CONFIG_LIBDIR", place + "/lib/pkgconfig"}};
        if (c.staged) pkg_env["PKG_CONFIG_SYSROOT_DIR"] = root / "stage";
        r = shell("pkg-config --cflags --libs ploda", root.path(), pkg_env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("-I" + place + "/include"), std::string::npos) << r.out;
        r = shell(std::string(PLODA_CXX) + " " + PLODA_APP_FLAGS +
                      " -std=c++20 app.cpp $(pkg-config --cflags --libs ploda) -o app",
                  root.path(), pkg_env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_program(root / "app", {fixture});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bytes_of(r.out) == expected);

        // find_package(ploda) with the prefix where the files are.
        fs::create_directory(root / "project");
        write_file(root / "project/CMakeLists.txt", bytes_of(PROJECT_SOURCE));
        write_file(root / "project/app.cpp", bytes_of(APP_SOURCE));
        r = run_program(PLODA_CMAKE, {"-S", root / "project", "-B", root / "project/out", "-G", "Ninja",
                                      "-DCMAKE_PREFIX_PATH=" + place, std::string("-DCMAKE_CXX_COMPILER=") + PLODA_CXX,
                                      std::string("-DCMAKE_CXX_FLAGS=") + PLODA_APP_FLAGS});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_program(PLODA_CMAKE, {"--build", root / "project/out"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_program(root / "project/out/app", {fixture});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bytes_of(r.out) == expected);
    }
}

}  // namespace
