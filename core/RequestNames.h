#pragma once
// From the name a client sends to the file served, for clients that do not send names as the root
// holds them: the operator's remap rules rewrite the name (before it is validated), a client may have
// a directory of its own below the root, and a name may be looked up ignoring case. The steps run in
// that order; each is off unless configured.
//
// The remap rules are replaced whole on a reload, while requests go on being resolved with the rules
// they started with.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/RemapRules.h"
#include "core/engine/OpenFiles.h"

namespace tarnvale {

class TRootDirectory;
class TSettings;

// Receives one debug line for each step that changed the name.
using TNameStepLog = std::function<void(const std::string&)>;

class TRequestNames {
public:
    explicit TRequestNames(const TSettings& settings) : settings_(settings) {}

    // Reads the configured rules file (none configured: no rules). False with the reason, and the
    // rules in force stay as they were.
    bool Load(std::string& error);
    std::size_t RuleCount() const;

    // The first step: the name as the rules make it of what the client sent.
    TRemapResult Remap(std::string_view requested, std::string_view clientIP, bool upload,
                       const TNameStepLog& log) const;
    // The remaining steps, on a validated name relative to the root (components separated by "/"):
    // the name below the root that is served or written. Reads directories beneath the root.
    std::string Locate(const TRootDirectory& root, const std::string& relative, std::string_view clientIP,
                       bool upload, const TNameStepLog& log) const;

private:
    std::shared_ptr<const TRemapRules> Rules() const;

    const TSettings& settings_;
    mutable std::mutex lock_; // guards rules_ alone
    std::shared_ptr<const TRemapRules> rules_;
};

// Where a name is looked up, as configured.
struct TNameLookup {
    bool CaseInsensitive = false;
    bool ClientDirectories = false;
};

// TRequestNames::Locate with the lookups given instead of read from the settings.
std::string LocateName(const TRootDirectory& root, const std::string& relative, std::string_view clientIP,
                       bool upload, TNameLookup lookup, const TNameStepLog& log);

// What the file system says of a request that passed every other check: whether the root is still
// in place, the name the [Names] lookups settle on, and for a download whether that is a file and
// how large. Asked on a file worker, never on an event loop; the lookup holds everything it reads,
// so that a worker stuck in a hung file system touches nothing that has gone meanwhile.
struct TRequestLookup {
    // Its text (Path) is the root as configured, which Resolved begins with.
    std::shared_ptr<const TRootDirectory> Root;
    std::string ClientIP;
    bool Upload = false;
    TNameLookup Names;
    // The validated path on the way in; the path to serve or write on the way out.
    std::string Resolved;

    bool RootInPlace = false;
    // The debug lines of the steps that changed the name, in order.
    std::vector<std::string> Steps;
    // Download: a file (no directory) is at Resolved, of this size.
    bool FileFound = false;
    std::int64_t Size = 0;
    // Download: that file opened, when it is a regular one, for its transfer to read. Closing it
    // may wait on the file system: whoever lets go of it unused does so on a worker.
    std::shared_ptr<const TOpenFile> Opened;
};

void LookUpRequest(TRequestLookup& lookup);
// LookUpRequest where an event loop can settle it at once: a download of a name that the kernel's
// caches resolve, beneath a local root (in place, without client directories; ignoring case, only
// a name there as written). False, with the lookup untouched, when only LookUpRequest on a worker
// can tell. readAhead: the file was opened afresh, for TOpenFiles::ReadAhead on a worker.
bool LookUpRequestWithoutWaiting(TRequestLookup& lookup, bool& readAhead);

// Why the configured rules file cannot be used; empty when it can (or none is configured).
std::string RemapFileProblem(const TSettings& settings);

// The directory below the root that names a client: its address with ":" written as "-" (an IPv4
// address mapped into IPv6 as the IPv4 address).
std::string ClientDirectoryName(std::string_view clientIP);

// The name beneath the root that relative matches ignoring ASCII case, component by component, with
// an exact match winning at every component and the byte-wise first of several case variants chosen.
// A download needs every component; for an upload the components that match nothing are kept as
// written. Empty when nothing matches. `chosen` receives a note when a choice among variants was
// made.
std::string FindIgnoringCase(const TRootDirectory& root, const std::string& relative, bool upload,
                             std::string& chosen);

} // namespace tarnvale
