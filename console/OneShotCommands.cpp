#include "console/OneShotCommands.h"

#include <cstdio>

#include "common/ConfigCheck.h"
#include "common/Settings.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "console/ConsoleHandler.h"
#include "core/RequestNames.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

constexpr int kCheckClean = 0;
constexpr int kCheckWarned = 1;
constexpr int kCheckUnreadable = 2;

void WriteText(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string SwitchUsageLines() {
    return "  --check-config [config_file]  " +
           Translate("Check the configuration, print the settings in force and exit (status 1 on any warning)") +
           "\n  --version  " + Translate("Print the version and exit") + "\n";
}

int PrintVersion() {
    WriteText("Tarnvale " TARNVALE_VERSION "\n");
    return 0;
}

int CheckConfiguration(const std::string& path) {
    TSettings settings;
    std::string error;
    std::vector<TConfigWarning> warnings;
    if (!path.empty() && !ExistsAndIsNotDirectory(path)) {
        // The same bare line as when the server is started with such a path.
        WriteText("Error: Configuration file not found: " + path + "\n");
        return kCheckUnreadable;
    }
    const bool loaded = path.empty() ? settings.LoadDefault(&error, &warnings)
                                     : settings.LoadFromFile(path, &error, &warnings);
    if (!loaded) {
        TConsoleHandler::WriteLine("ERR  ", error);
        return kCheckUnreadable;
    }
    // The report speaks the configured language, as the server would. The root directory is not
    // created: a check changes nothing on disk.
    GlobalLanguage().SetLanguage(settings.Language);
    TConsoleHandler::WriteLine("INFO ", Format(Translate("Loaded configuration from: %s"),
                                               path.empty() ? settings.ConfigPath : path));
    PrintConfigWarnings(warnings);
    // A rules file the server would refuse to start with is no mere warning.
    const std::string remapError = RemapFileProblem(settings);
    if (!remapError.empty())
        TConsoleHandler::WriteLine("ERR  ", remapError);
    // From its first section header on, the output loads back as a file with the same settings.
    WriteText(EffectiveSettingsText(settings));
    if (!remapError.empty())
        return kCheckUnreadable;
    return warnings.empty() ? kCheckClean : kCheckWarned;
}

void PrintConfigWarnings(const std::vector<TConfigWarning>& warnings) {
    for (const TConfigWarning& warning : warnings)
        TConsoleHandler::WriteLine(warning.Error ? "ERR  " : "WARN ", warning.Text());
}

} // namespace tarnvale
