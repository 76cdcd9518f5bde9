// The progress line's figures: sizes with three significant digits, and the
// fields that stay as the terminal narrows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "progress.h"

namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = KIB * 1024;
// Elapsed times are in nanoseconds. The 64-bit type is needed for products such as 3700 * SECOND,
// about 3.7e12.
constexpr int64_t SECOND = 1000000000;

std::string size_text(double bytes) {
    char text[64];
    format_size(text, sizeof text, bytes);
    return text;
}

// Formats for a terminal of the given width and checks on every call that the returned length is
// that of the text, so an empty line must report 0.
std::string figures_text(const ProgressFigures& figures, int columns) {
    char text[512];
    const int length = format_progress_figures(text, sizeof text, figures, columns);
    EXPECT_EQ(length, static_cast<int>(std::string(text).size()));
    return text;
}

// The unit follows the rounded figure, not the power of 1024. 1023487 bytes are 999.499 KiB and
// stay 999 KiB, while 1023488 are exactly 999.5, would round to 1000 and so become 0.976 MiB.
// Decimals drop the same way: 10235 bytes are 9.995 KiB and show as 10.0.
TEST(ProgressFormat, SizesHaveThreeSignificantDigitsInEveryUnit) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {999, "999 B"},
        // What would round to 1000 goes up a unit.
        {1000, "0.977 KiB"},
        {1023, "0.999 KiB"},
        {1024, "1.00 KiB"},
        {1535, "1.50 KiB"},
        {10234, "9.99 KiB"},
        {10235, "10.0 KiB"},
        {102348, "99.9 KiB"},
        {102349, "100 KiB"},
        {123 * KIB, "123 KiB"},
        {1023487, "999 KiB"},
        {1023488, "0.976 MiB"},
        {12.3 * MIB, "12.3 MiB"},
        {1.23 * MIB * 1024, "1.23 GiB"},
        // Past 1 GiB the figure still moves in hundredths.
        {1.01 * MIB * 1024, "1.01 GiB"},
        {MIB * MIB, "1.00 TiB"},
        {18446744073709551615.0, "16.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << static_cast<uint64_t>(c.bytes);
}

// The figures are the direction, input size, input read, output written and elapsed time. In the
// first case 256 KiB from 1 MiB saves 75.0%, 1 MiB in 2 seconds is 512 KiB/s, and the 3 MiB still
// to read take 6 seconds more. Time left comes from the input in both directions. The ratio is
// cut, not rounded (1 - 1/3 shows as 66.6%), and is left out while no output exists.
TEST(ProgressFormat, FieldsOfEachKindOfRun) {
    const struct {
        const char* what;
        ProgressFigures figures;
        const char* text;
    } cases[] = {
        {"compressing a file", {ProgressSides::compressing, 4 << 20, 1 << 20, 256 << 10, 2 * SECOND},
         "25.0%  1.00 MiB of 4.00 MiB  -> 256 KiB  ratio 75.0%  512 KiB/s  0:06 left"},
        // Restoring, the output is the plain side: the ratio and rate are its.
        {"restoring a file", {ProgressSides::restoring, 4 << 20, 1 << 20, 3 << 20, 2 * SECOND},
         "25.0%  1.00 MiB of 4.00 MiB  -> 3.00 MiB  ratio 66.6%  1.50 MiB/s  0:06 left"},
        {"testing a file", {ProgressSides::testing, 4 << 20, 1 << 20, 0, 2 * SECOND},
         "25.0%  1.00 MiB of 4.00 MiB  512 KiB/s  0:06 left"},
        // A pipe: no size, so no percent and no time left.
        {"compressing a pipe", {ProgressSides::compressing, 0, 1 << 20, 256 << 10, 2 * SECOND},
         "1.00 MiB  -> 256 KiB  ratio 75.0%  512 KiB/s"},
        {"restoring a pipe", {ProgressSides::restoring, 0, 1 << 20, 3 << 20, 2 * SECOND},
         "1.00 MiB  -> 3.00 MiB  ratio 66.6%  1.50 MiB/s"},
        {"nothing written yet", {ProgressSides::compressing, 1000, 100, 0, SECOND},
         "10.0%  100 B of 0.977 KiB  -> 0 B  100 B/s  0:09 left"},
        {"data that grows", {ProgressSides::compressing, 0, 1000, 1010, SECOND},
         "0.977 KiB  -> 0.986 KiB  ratio -1.0%  0.977 KiB/s"},
        {"all read", {ProgressSides::compressing, 2000, 2000, 500, 4 * SECOND},
         "100.0%  1.95 KiB of 1.95 KiB  -> 500 B  ratio 75.0%  500 B/s  0:00 left"},
        {"hours left", {ProgressSides::testing, 100, 50, 0, 3700 * SECOND},
         "50.0%  50 B of 100 B  0 B/s  1:01:40 left"},
        // A time left of a hundred hours or more tells nothing.
        {"days left", {ProgressSides::testing, 1000, 1, 0, 400 * 3600 / 1000 * SECOND},
         "0.1%  1 B of 0.977 KiB  0 B/s"},
    };
    // 200 columns are more than any of these texts needs, so a field is missing because of the
    // figures and not the width.
    for (const auto& c : cases) EXPECT_EQ(figures_text(c.figures, 200), c.text) << c.what;
}

// The ratio goes first, then the total size; the percentage stays longest. In between, the plain
// side outlives the packed one: compressing gives up the output count before the input count,
// restoring the input count before the output count.
TEST(ProgressFormat, NarrowTerminalsDropTheLeastTellingFieldsFirst) {
    const struct {
        const char* what;
        ProgressFigures figures;
        // The last entry is empty: nothing is shown once the final field no longer fits.
        std::vector<std::string> texts;  // widest first
    } cases[] = {
        {"compressing",
         {ProgressSides::compressing, 4 << 20, 1 << 20, 256 << 10, 2 * SECOND},
         {"25.0%  1.00 MiB of 4.00 MiB  -> 256 KiB  ratio 75.0%  512 KiB/s  0:06 left",
          "25.0%  1.00 MiB of 4.00 MiB  -> 256 KiB  512 KiB/s  0:06 left",
          "25.0%  1.00 MiB  -> 256 KiB  512 KiB/s  0:06 left", "25.0%  1.00 MiB  512 KiB/s  0:06 left",
          "25.0%  1.00 MiB  0:06 left", "25.0%  0:06 left", "25.0%", ""}},
        {"restoring",
         {ProgressSides::restoring, 4 << 20, 1 << 20, 3 << 20, 2 * SECOND},
         {"25.0%  1.00 MiB of 4.00 MiB  -> 3.00 MiB  ratio 66.6%  1.50 MiB/s  0:06 left",
          "25.0%  1.00 MiB of 4.00 MiB  -> 3.00 MiB  1.50 MiB/s  0:06 left",
          "25.0%  1.00 MiB  -> 3.00 MiB  1.50 MiB/s  0:06 left", "25.0%  -> 3.00 MiB  1.50 MiB/s  0:06 left",
          "25.0%  -> 3.00 MiB  0:06 left", "25.0%  0:06 left", "25.0%", ""}},
        {"restoring a pipe",
         {ProgressSides::restoring, 0, 1 << 20, 3 << 20, 2 * SECOND},
         {"1.00 MiB  -> 3.00 MiB  ratio 66.6%  1.50 MiB/s", "1.00 MiB  -> 3.00 MiB  1.50 MiB/s",
          "-> 3.00 MiB  1.50 MiB/s", "-> 3.00 MiB", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each text at its own width, and at one column less the next.
        for (size_t i = 0; i + 1 < c.texts.size(); i++) {
            // Widths are taken from the texts themselves, so each field must stay until the last
            // possible column: 25.0% is shown at 5 columns and gone at 4.
            const int width = static_cast<int>(c.texts[i].size());
            EXPECT_EQ(figures_text(c.figures, width), c.texts[i]);
            EXPECT_EQ(figures_text(c.figures, width - 1), c.texts[i + 1]);
        }
    }
}

}  // namespace
