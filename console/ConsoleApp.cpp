#include "console/ConsoleApp.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ConfigCheck.h"
#include "common/ListenAddress.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "console/ConsoleHandler.h"
#include "console/ConsoleOutput.h"
#include "console/MetricsEndpoint.h"
#include "console/OneShotCommands.h"
#include "console/ServiceNotifier.h"
#include "core/RequestNames.h"
#include "core/Server.h"
#include "lang/Lang.h"
#include "net/FileLimit.h"

namespace tarnvale {

namespace {

// Exit status when the server did not start; a normal stop and the usage text exit with 0.
constexpr int ExitStartFailed = 1;
// The configuration is missing or unreadable (EX_CONFIG): starting again will not help.
constexpr int ExitConfigurationError = 78;

std::atomic<bool> StopFlag{false};
std::atomic<bool> ReopenLogFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnShutdownSignal(int) { StopFlag.store(true); }
void OnReopenSignal(int) {
    ReopenLogFlag.store(true);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the main loop's sleep notices the signal at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGHUP (log rotation, new remap rules) can wait for the next pass of the main loop; restarting what it
    // interrupts keeps it from disturbing anything else.
    action.sa_handler = &OnReopenSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

void WriteRaw(const std::string& text, TLogLevel level = llInfo) {
    TConsoleOutput::Write(level, text);
}

void PrintUsage() {
    WriteRaw("TFTP Server Console\n"
             "Usage: Tarnvale [config_file]\n"
             "\n"
             "  config_file  Path to INI configuration file (optional)\n" +
             SwitchUsageLines() + "\n" + Translate("Press Ctrl+C to stop the server") + "\n");
}

void PrintBanner() { WriteRaw("TFTP Server Console\n===================\n\n"); }

// Sleeps about 100 ms, returning early when a shutdown signal arrives.
void HousekeepingPause() {
    timespec remaining{0, 100 * 1000 * 1000};
    while (!StopFlag.load() && nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void AttachHandlers(TTFTPServer& server, TConsoleHandler& handler, TServiceNotifier& notifier) {
    server.OnLog = [&handler](const TLogEntry& entry) { handler.HandleLog(entry); };
    server.OnStateChange = [&handler](TServerState state) { handler.HandleStateChange(state); };
    server.OnTransferStart = [&handler, &notifier](const TTransferStats& stats) {
        handler.HandleTransferStart(stats);
        notifier.TransferStarted();
    };
    server.OnTransferEnd = [&handler, &notifier](const TTransferStats& stats) {
        handler.HandleTransferEnd(stats);
        notifier.TransferEnded(stats);
    };
}

// After SIGHUP: log rotation moved or removed the file, so writing goes on in a new one.
void ReopenLogFile(TFileLogger* logger, TConsoleHandler& handler) {
    if (logger == nullptr)
        return;
    std::string error;
    if (logger->Reopen(error))
        handler.HandleLog(
            MakeLogEntry(llInfo, Format(Translate("Log file reopened: %s"), logger->FileName())));
    else
        handler.HandleLog(
            MakeLogEntry(llWarning, Format(Translate("Cannot reopen the log file: %s"), error)));
}

// Serves the server's metrics when an address is configured; false (with the line said) when the
// endpoint cannot listen there: a monitored server that nobody can see must not run unnoticed.
bool StartMetrics(const TSettings& settings, TTFTPServer& server, const TConsoleOutput& console,
                  const TFileLogger* logger, TMetricsEndpoint& endpoint) {
    if (settings.MetricsAddress.empty())
        return true;
    // Checked with the configuration already; a value that got here unread is refused all the same.
    std::optional<TListenAddress> address = ParseListenAddress(settings.MetricsAddress);
    std::string error = Translate("not an address:port");
    TMetricsEndpoint::TSources sources;
    sources.Metrics = &server.Pool().Metrics();
    sources.ConsoleLinesDropped = [&console] { return console.DroppedLines(); };
    if (logger != nullptr)
        sources.LogLinesDropped = [logger] { return logger->DroppedLines(); };
    if (!address || !endpoint.Start(*address, std::move(sources), error)) {
        TConsoleHandler::WriteLine("ERR  ", Format(Translate("Cannot serve metrics on %s: %s"),
                                                   settings.MetricsAddress, error));
        return false;
    }
    address->Port = endpoint.Port();
    TConsoleHandler::WriteLine("INFO ",
                               Format(Translate("Serving metrics on http://%s/metrics"), address->Text()));
    return true;
}

// False when the server did not start.
bool RunServer(const TSettings& settings, const TConsoleOutput& console) {
    TConsoleHandler handler;
    handler.RootDirectory = settings.RootDirectory;
    TServiceNotifier notifier(TServiceNotifier::ProcessEnvironment());
    std::unique_ptr<TFileLogger> logger;
    if (settings.LogToFile) {
        logger = std::make_unique<TFileLogger>(settings.LogFilePath);
        logger->MinLevel = static_cast<TLogLevel>(settings.LogLevel);
        logger->OnWriteProblem = [](TLogLevel level, const std::string& text) {
            TConsoleHandler::WriteLine(LevelTag(level), text);
        };
        std::string error;
        if (!logger->Open(error)) {
            TConsoleHandler::WriteLine("ERR  ", error);
            return false;
        }
        // Without a thread of its own the logger writes in the caller, as it always could.
        logger->StartBackgroundWriting(error);
        handler.FileLogger = logger.get();
        TConsoleHandler::WriteLine("INFO ", Format("File logging enabled: %s", settings.LogFilePath));
    }
    {
        TTFTPServer server(settings);
        AttachHandlers(server, handler, notifier);
        // Declared after the server: it stops serving before the counters it reads go.
        TMetricsEndpoint metrics;
        if (!StartMetrics(settings, server, console, logger.get(), metrics))
            return false;
        if (!server.Start()) {
            TConsoleHandler::WriteLine("ERR  ", Format("Failed to start server: %s", server.StartError()));
            return false;
        }
        // A loop (and the listener it runs) that has not turned for a keep-alive interval, or for two
        // of its heartbeats where that interval is shorter, is stuck.
        const auto stuckAfterUs = static_cast<std::uint64_t>(std::max<std::int64_t>(
            notifier.WatchdogInterval().count(), 2 * static_cast<std::int64_t>(TTransferLoop::HeartbeatUs)));
        notifier.SetLivenessCheck([&server, stuckAfterUs] { return server.Pool().Engine().TurnedWithin(stuckAfterUs); });
        notifier.Ready();
        TConsoleHandler::WriteLine("INFO ", Translate("Press Ctrl+C to stop the server"));
        while (!StopFlag.load()) {
            HousekeepingPause();
            server.Pool().Cleanup();
            if (ReopenLogFlag.exchange(false)) {
                ReopenLogFile(logger.get(), handler);
                server.ReloadRemapRules();
            }
            notifier.Tick();
        }
        TConsoleHandler::WriteLine("INFO ", Translate("Shutdown signal received"));
        TConsoleHandler::WriteLine("INFO ", Translate("Stopping server"));
        notifier.Stopping();
        server.Stop();
    }
    handler.FileLogger = nullptr;
    return true;
}

// The built-in default root is created (with its parents), so that a fresh installation serves at
// once. A root named in a configuration file is never created: the check of the file has already
// refused a missing one. A root that cannot be created is left for the server's start to report.
void CreateDefaultRoot(const TSettings& settings) {
    if (!settings.RootDirectoryAsWritten.empty() || settings.RootDirectory.empty() ||
        DirectoryExists(settings.RootDirectory))
        return;
    if (CreateDirectories(settings.RootDirectory))
        TConsoleHandler::WriteLine("INFO ", Format(Translate("Created root directory: %s"), settings.RootDirectory));
}

// A relative root is resolved against the file's directory while loading; the operator is told.
void ReportRelativeRoot(const TSettings& settings) {
    const std::string& written = settings.RootDirectoryAsWritten;
    if (!written.empty() && written.front() != '/')
        TConsoleHandler::WriteLine(
            "INFO ", Format(Translate("Root directory %s is relative: taken from the configuration file's directory as %s"),
                            written, settings.RootDirectory));
}

// Loads the configuration; false when the server must not start.
bool LoadConfiguration(TSettings& settings, const std::string& configPath) {
    std::string error;
    std::vector<TConfigWarning> warnings;
    std::string shownPath = configPath;
    if (!configPath.empty()) {
        if (!ExistsAndIsNotDirectory(configPath)) {
            WriteRaw("Error: Configuration file not found: " + configPath + "\n", llError);
            return false;
        }
        if (!settings.LoadFromFile(configPath, &error, &warnings)) {
            TConsoleHandler::WriteLine("ERR  ", error);
            return false;
        }
    } else {
        shownPath = settings.ConfigPath;
        if (!settings.LoadDefault(&error, &warnings)) {
            TConsoleHandler::WriteLine("ERR  ", error);
            return false;
        }
    }
    // What loading only records takes effect here: every text from now on is in the configured language.
    GlobalLanguage().SetLanguage(settings.Language);
    TConsoleHandler::WriteLine("INFO ", Format(Translate("Loaded configuration from: %s"), shownPath));
    PrintConfigWarnings(warnings);
    // A policy value that cannot be read is not replaced by a default: nobody chose that policy.
    if (HasConfigErrors(warnings))
        return false;
    ReportRelativeRoot(settings);
    CreateDefaultRoot(settings);
    return true;
}

} // namespace

int RunConsole(int argc, char** argv) {
    ReserveStandardDescriptors();
    std::string catalogueError;
    if (!InitGlobalLanguage(catalogueError)) {
        std::fprintf(stderr, "Translation catalogue: %s\n", catalogueError.c_str());
        return 1;
    }
    RaiseOpenFileLimit();
    // A closed console must not kill the server.
    signal(SIGPIPE, SIG_IGN);

    const std::string firstArgument = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    if (firstArgument == "-h" || firstArgument == "--help" || firstArgument == "/?") {
        PrintUsage();
        return 0;
    }
    if (firstArgument == "--version")
        return PrintVersion();
    if (firstArgument == "--check-config")
        return CheckConfiguration(argc > 2 && argv[2] != nullptr ? argv[2] : "");
    InstallSignalHandlers();
    // Lives until the end, so that every line below is written by its thread.
    TConsoleOutput consoleOutput;
    PrintBanner();
    TSettings settings;
    if (!LoadConfiguration(settings, firstArgument))
        return ExitConfigurationError;
    if (const std::string remapError = RemapFileProblem(settings); !remapError.empty()) {
        TConsoleHandler::WriteLine("ERR  ", remapError);
        return ExitConfigurationError;
    }
    TConsoleHandler::WriteLine("INFO ", Format(Translate("Root directory: %s"), settings.RootDirectory));
    TConsoleHandler::WriteLine("INFO ", Format(Translate("Port: %d"), settings.Port));
    for (const std::string& line : PolicyInForceLines(settings))
        TConsoleHandler::WriteLine("INFO ", line);
    return RunServer(settings, consoleOutput) ? 0 : ExitStartFailed;
}

} // namespace tarnvale
