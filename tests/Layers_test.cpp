// The build's layer check, run over small trees laid out like the server's: an include from a layer
// beneath (directly or through another) passes, one from above or from a sibling fails and names
// the file and the header, and so does a folder that belongs to no layer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace tarnvale::test;

namespace {

// One empty header in each layer's folder, and one outside every layer.
const std::vector<std::string> kHeaders = {
    "common/base/Format.h",
    "lang/Lang.h",
    "net/NetUtil.h",
    "common/Settings.h",
    "core/protocol/Packet.h",
    "core/engine/Transfer.h",
    "core/Server.h",
    "console/ConsoleOutput.h",
    "tests/support/TestSupport.h",
};

struct TLayerCase {
    const char* File;
    const char* Included;
    bool Passes;
};

const std::vector<TLayerCase> kCases = {
    {"common/base/Text.cpp", "lang/Lang.h", false},
    {"common/base/Text.cpp", "net/NetUtil.h", false},
    {"common/base/Text.cpp", "../Settings.h", false},
    {"lang/Catalogue.cpp", "common/base/Format.h", true},
    {"lang/Catalogue.cpp", "common/Settings.h", false},
    {"net/Socket.cpp", "common/base/Format.h", true},
    {"net/Socket.cpp", "common/Settings.h", false},
    {"common/Matcher.cpp", "net/NetUtil.h", true},
    {"common/Matcher.cpp", "lang/Lang.h", true},
    {"core/protocol/Codec.cpp", "common/base/Format.h", true},
    {"core/protocol/Codec.cpp", "lang/Lang.h", false},
    {"core/protocol/Codec.cpp", "core/engine/Transfer.h", false},
    {"core/engine/Driver.cpp", "core/protocol/Packet.h", true},
    {"core/engine/Driver.cpp", "net/NetUtil.h", true},
    {"core/engine/Driver.cpp", "core/Server.h", false},
    {"core/Pool.cpp", "core/engine/Transfer.h", true},
    {"core/Pool.cpp", "console/ConsoleOutput.h", false},
    {"console/Output.cpp", "common/base/Format.h", true},
    {"console/Output.cpp", "tests/support/TestSupport.h", false},
    {"core/extra/Helper.cpp", "common/base/Format.h", false},
};

// The exit status of the check over the tree and what it printed.
std::pair<int, std::string> RunCheck(const TempDir& tree) {
    const std::string output = tree.File("check-output.txt");
    const std::string command = std::string("\"") + TARNVALE_CMAKE + "\" -DSOURCE_DIR=\"" + tree.Path() +
                                "\" \"-DLAYERS=" + TARNVALE_LAYER_TABLE + "\" -P \"" + TARNVALE_SOURCE_DIR +
                                "/cmake/CheckLayers.cmake\" >\"" + output + "\" 2>&1";
    const int status = RunCommand(command);
    return {status, FileExists(output) ? ReadFile(output) : std::string()};
}

void WriteTreeFile(const TempDir& tree, const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(tree.File(path)).parent_path());
    WriteFile(tree.File(path), content);
}

TEST(LayerCheck, AcceptsIncludesFromBeneathAndRejectsTheRest) {
    for (const TLayerCase& c : kCases) {
        SCOPED_TRACE(std::string(c.File) + " includes " + c.Included);
        const TempDir tree;
        for (const std::string& header : kHeaders)
            WriteTreeFile(tree, header, "#pragma once\n");
        WriteTreeFile(tree, c.File, std::string("#include \"") + c.Included + "\"\n");
        const auto [status, output] = RunCheck(tree);
        EXPECT_EQ(status == 0, c.Passes) << output;
        if (!c.Passes) {
            EXPECT_NE(output.find(c.File), std::string::npos) << output;
        }
    }
}

} // namespace
