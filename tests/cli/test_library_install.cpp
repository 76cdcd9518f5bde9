// The installed library as its users meet it: libploda.a and libploda.so, the
// public headers, the pkg-config file and the CMake package, installed into a
// prefix directly or staged under DESTDIR, and programs built against each and
// run, in C++ and in C.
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

// Sets no C++ standard of its own: the package's targets must ask for C++20.
constexpr const char* PROJECT_SOURCE = R"(cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
find_package(ploda 1.1 REQUIRED)
add_executable(app_static app.cpp)
target_link_libraries(app_static PRIVATE ploda::ploda)
add_executable(app_shared app.cpp)
target_link_libraries(app_shared PRIVATE ploda::ploda_shared)
)";

const char* const HEADERS[] = {"ploda.h", "ploda_errors.h", "ploda_export.h", "ploda_c.h"};

RunResult shell(const std::string& command, const std::string& dir, std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.cwd = dir;
    options.env = std::move(env);
    return run_program("/bin/sh", {"-c", command}, options);
}

// Whether the program asks the dynamic linker for libploda.so.1.
bool needs_shared_library(const std::string& program) {
    const RunResult r = run_program("/usr/bin/readelf", {"-d", program});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find("Shared library: [libploda.so.1]") != std::string::npos;
}

// The build tree installed for the prefix, staged under root/stage or not.
struct Installed {
    std::string prefix;  // the prefix the files name
    std::string place;   // where they are now
    std::map<std::string, std::string> pkg_env;
};

Installed install(const TempDir& root, bool staged) {
    Installed it;
    it.prefix = staged ? "/opt/pd" : root / "usr";
    it.place = staged ? root / "stage/opt/pd" : it.prefix;
    RunOptions options;
    if (staged) options.env = {{"DESTDIR", root / "stage"}};
    const RunResult r = run_program(PLODA_CMAKE, {"--install", PLODA_BUILD_DIR, "--prefix", it.prefix}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    it.pkg_env = {{"PKG_CONFIG_LIBDIR", it.place + "/lib/pkgconfig"}};
    if (staged) it.pkg_env["PKG_CONFIG_SYSROOT_DIR"] = root / "stage";
    return it;
}

TEST(LibraryInstall, BuildsProgramsThroughPkgConfigAndFindPackage) {
    const std::string fixture = PLODA_FIXTURES "/lzw/small-b16.Z";
    const Bytes expected = read_file(PLODA_FIXTURES "/lzw/small.txt");
    for (const bool staged : {false, true}) {  // staged: under DESTDIR, found through pkg-config's sysroot
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempDir root;
        const Installed it = install(root, staged);
        for (const char* header : HEADERS) {
            const std::string source = std::string(PLODA_SOURCE_DIR "/include/ploda/") + header;
            if (!fs::exists(source)) continue;
            EXPECT_TRUE(read_file(it.place + "/include/ploda/" + header) == read_file(source)) << header;
        }
        const std::string lib = it.place + "/lib/";
        EXPECT_TRUE(fs::is_regular_file(lib + "libploda.a"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lib + "libploda.so.1.1.2")));
        EXPECT_EQ(fs::read_symlink(lib + "libploda.so.1"), "libploda.so.1.1.2");
        EXPECT_EQ(fs::read_symlink(lib + "libploda.so"), "libploda.so.1");
        const std::string pc = text_of(read_file(lib + "pkgconfig/ploda.pc"));
        EXPECT_NE(pc.find("prefix=" + it.prefix + "\n"), std::string::npos) << pc;
        RunResult r = shell("pkg-config --cflags --libs ploda", root.path(), it.pkg_env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "-I" + it.place + "/include -L" + it.place + "/lib -lploda -pthread \n");

        // Through pkg-config, which names the C++ standard: -lploda takes the
        // shared library, -l:libploda.a the static one.
        write_file(root / "app.cpp", bytes_of(APP_SOURCE));
        struct Link {
            const char* name;
            const char* libs;
            bool shared;
        } links[] = {{"shared", "$(pkg-config --cflags --libs ploda)", true},
                     {"static", "$(pkg-config --cflags --libs-only-L ploda) -l:libploda.a -pthread", false}};
        for (const Link& link : links) {
            SCOPED_TRACE(link.name);
            const std::string app = root / (std::string("app_") + link.name);
            const std::string compile =
                std::string(PLODA_CXX) + " " + PLODA_APP_FLAGS + " $(pkg-config --variable=cxxflags ploda) app.cpp ";
            r = shell(compile + link.libs + " -o " + app, root.path(), it.pkg_env);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(needs_shared_library(app), link.shared);
            RunOptions run;
            if (link.shared) run.env = {{"LD_LIBRARY_PATH", lib}};
            r = run_program(app, {fixture}, run);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(bytes_of(r.out) == expected);
        }

        // find_package(ploda) with the prefix where the files are: both targets.
        fs::create_directory(root / "project");
        write_file(root / "project/CMakeLists.txt", bytes_of(PROJECT_SOURCE));
        write_file(root / "project/app.cpp", bytes_of(APP_SOURCE));
        r = run_program(PLODA_CMAKE, {"-S", root / "project", "-B", root / "project/out", "-G", "Ninja",
                                      "-DCMAKE_PREFIX_PATH=" + it.place,
                                      std::string("-DCMAKE_CXX_COMPILER=") + PLODA_CXX,
                                      std::string("-DCMAKE_CXX_FLAGS=") + PLODA_APP_FLAGS});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_program(PLODA_CMAKE, {"--build", root / "project/out"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const bool shared : {false, true}) {
            const std::string app = root / (shared ? "project/out/app_shared" : "project/out/app_static");
            SCOPED_TRACE(app);
            EXPECT_EQ(needs_shared_library(app), shared);
            r = run_program(app, {fixture});  // the build tree's run path finds libploda.so
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(bytes_of(r.out) == expected);
        }
    }
}

// A C11 program against the installed ploda_c.h and libploda.so, built with
// warnings as errors through pkg-config.
TEST(LibraryInstall, CProgramThroughPkgConfig) {
    TempDir root;
    const Installed it = install(root, true);
    const std::string compile = std::string("cc ") + PLODA_APP_FLAGS + " -std=c11 -Wall -Wextra -Werror ";
    const RunResult built = shell(compile + PLODA_SOURCE_DIR "/tests/public/c_client.c" +
                                      " $(pkg-config --cflags --libs ploda) -o c_client",
                                  root.path(), it.pkg_env);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_TRUE(needs_shared_library(root / "c_client"));
    RunOptions run;
    run.env = {{"LD_LIBRARY_PATH", it.place + "/lib"}};
    const RunResult r = run_program(root / "c_client", {}, run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.1.2\n");
    EXPECT_EQ(r.err, "");
}

// Below C++20, and in C, the public C++ header stops at once with one error
// that says what it needs.
TEST(PublicHeader, RefusesStandardsBelowCxx20) {
    TempDir dir;
    write_file(dir / "app.cpp", bytes_of("#include <ploda/ploda.h>\n"));
    write_file(dir / "app.c", bytes_of("#include <ploda/ploda.h>\n"));
    struct Case {
        std::string compile;
    } cases[] = {{std::string(PLODA_CXX) + " -fsyntax-only app.cpp"},  // the compiler's own default
                 {std::string(PLODA_CXX) + " -std=c++17 -fsyntax-only app.cpp"},
                 {"cc -std=c11 -fsyntax-only app.c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compile);
        const RunResult r = shell(c.compile + " -I" PLODA_SOURCE_DIR "/include", dir.path());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("error: #error \"<ploda/ploda.h> needs C++20 (-std=c++20 or later); C programs include "
                             "<ploda/ploda_c.h>\"\n"),
                  std::string::npos)
            << r.err;
        size_t errors = 0;
        for (size_t at = r.err.find("error:"); at != std::string::npos; at = r.err.find("error:", at + 1)) errors++;
        EXPECT_EQ(errors, 1u) << r.err;
    }
}

}  // namespace
