#pragma once
// The server's configuration: built-in defaults, loaded once from an INI file, read-only afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvale {

struct TConfigWarning;

class TSettings {
public:
    // Anything larger cannot be a configuration file; the bound keeps a mistaken path such as a
    // device file from exhausting memory or never ending.
    static constexpr std::int64_t kMaxConfigFileBytes = 16 * 1024 * 1024;
    // Rules beyond the last rule section are empty texts that the matcher skips; the bound keeps an
    // absurd IPRuleCount from allocating billions of them.
    static constexpr std::int32_t kMaxIPRules = 65536;

    // The defaults are those of the settings table (SettingsTable.cpp), which every constructor
    // applies; the initialisers here only keep a field from being read before that.
    std::string ConfigPath;
    // The language named in the file, or the environment's when the file names none. Loading only
    // records it: the program switches its texts to it when it starts.
    std::string Language;
    std::string RootDirectory;
    // RootDirectory as the loaded file wrote it; empty when the built-in default is in force. A root
    // named in a file is never created (a typo must not become an empty served tree), and a relative
    // one is taken from the file's directory, not from wherever the server happens to be started.
    std::string RootDirectoryAsWritten;
    std::uint16_t Port = 0;
    bool BindAll = false;
    std::vector<std::string> BindAddresses;
    bool AutoStartServer = false;
    bool StartMinimised = false;
    bool MinimiseToTray = false;
    std::uint8_t TransferMode = 0;
    std::int32_t TimeoutSeconds = 0;
    std::int32_t RetryCount = 0;
    std::uint8_t FileConflictMode = 0;
    std::int32_t MaxFileSizeMB = 0;
    std::uint16_t MaxWindowSize = 0;
    // Upper bound for the negotiated block size; 0 fits each transfer's block to the path MTU.
    std::uint16_t MaxBlockSize = 0;
    // Transfer and refusal endpoints bind inside [PortRangeStart, PortRangeEnd] when both are set
    // and Start <= End (so that a firewall needs only the listening port and this range).
    std::uint16_t PortRangeStart = 0;
    std::uint16_t PortRangeEnd = 0;
    // Every transfer is served from the listening port itself, told apart by the client's address and
    // port (for clients behind NAT, container port mappings and firewalls that only pass that port).
    bool SinglePort = false;
    std::vector<std::string> AllowedExtensions;
    std::int32_t MaxConnections = 0;
    std::int32_t MaxConnectionsPerIP = 0;
    std::uint8_t AccessMode = 0;
    std::vector<std::string> IPRules;
    bool LogToFile = false;
    std::string LogFilePath;
    std::uint8_t LogLevel = 0;
    std::string ServiceName;
    // How requested names become the files served (see core/RequestNames.h). RemapFile is the
    // rules file, empty for none; a relative path is taken beside the configuration file.
    std::string RemapFile;
    bool CaseInsensitive = false;
    bool ClientDirectories = false;
    // Where the metrics endpoint listens ("127.0.0.1:9469", "[::1]:9469"); empty: no endpoint.
    std::string MetricsAddress;

    // Uses DefaultConfigPath(), then applies the defaults.
    TSettings();
    // The given default configuration path (for hosts and tests that keep it elsewhere).
    explicit TSettings(std::string configPath);

    // Every field to its default. ConfigPath is kept. Like loading, it only reads (the environment,
    // for the language): nothing is created and nothing global changes.
    void LoadDefaults();
    // A directory at the default path is no file either: the defaults apply.
    bool LoadDefault(std::string* error = nullptr, std::vector<TConfigWarning>* warnings = nullptr);
    // A missing file means defaults and success. A file that exists but cannot be read (or is a
    // directory, or is larger than kMaxConfigFileBytes) also leaves the defaults in force, but fails
    // with a text in *error, so that the caller does not serve with settings nobody chose.
    // *warnings receives what the file got wrong (see ConfigCheck.h); the values loaded are the same.
    bool LoadFromFile(const std::string& path, std::string* error = nullptr,
                      std::vector<TConfigWarning>* warnings = nullptr);

    void SetAllowedExtensions(std::string_view text);
    // True for every extension when the list is empty; "BIN", ".bin" and " .Bin" are the same.
    bool IsExtensionAllowed(std::string_view extension) const;

    std::int32_t BindAddressCount() const;
    // Empty for an index outside the list.
    std::string GetBindAddress(std::int32_t index) const;
    // True when transfer endpoints must bind inside the configured port range.
    bool HasPortRange() const { return PortRangeStart != 0 && PortRangeEnd != 0 && PortRangeStart <= PortRangeEnd; }

    std::int32_t IPRuleCount() const;
    std::string GetIPRule(std::int32_t index) const;

    // A portable installation keeps TFTPServer.ini beside the executable; otherwise it lives in the
    // per-user configuration directory, falling back to the executable's directory when that is unknown.
    static std::string ComputeConfigPath(const std::string& executableDir, bool portableFileExists,
                                         const std::string& configDir);
    static std::string DefaultConfigPath();
};

} // namespace tarnvale
