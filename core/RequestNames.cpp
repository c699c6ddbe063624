#include "core/RequestNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/Settings.h"
#include "common/base/Format.h"
#include "common/base/PathUtils.h"
#include "common/base/RootDirectory.h"
#include "common/base/TextUtil.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

struct TDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string Joined(const std::string& directory, std::string_view name) {
    return directory.empty() ? std::string(name) : directory + "/" + std::string(name);
}

// The entries of a directory beneath the root that equal name ignoring case, in byte order.
std::vector<std::string> CaseVariants(const TRootDirectory& root, const std::string& directory, std::string_view name) {
    std::vector<std::string> variants;
    UniqueFd fd = root.OpenFile(directory, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return variants;
    TDirHandle dir(::fdopendir(fd.Get()));
    if (!dir)
        return variants;
    fd.Release(); // the directory stream owns it now
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != ".." && EqualIgnoringCase(entryName, name))
            variants.emplace_back(entryName);
    }
    std::sort(variants.begin(), variants.end());
    return variants;
}

// What a variant leads to beneath the root; a link out of the root leads nowhere.
enum class TEntryKind { Nothing, File, Directory };

TEntryKind KindBeneath(const TRootDirectory& root, const std::string& relative) {
    struct stat info {};
    if (!root.Stat(relative, info))
        return TEntryKind::Nothing;
    return S_ISDIR(info.st_mode) ? TEntryKind::Directory : TEntryKind::File;
}

bool IsDirectoryBeneath(const TRootDirectory& root, const std::string& relative) {
    struct stat info {};
    return root.Stat(relative, info) && S_ISDIR(info.st_mode);
}

bool ExistsBeneath(const TRootDirectory& root, const std::string& relative) {
    struct stat info {};
    return root.Stat(relative, info);
}

std::vector<std::string_view> Components(std::string_view relative) {
    std::vector<std::string_view> parts;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        if (slash != 0)
            parts.push_back(relative.substr(0, slash));
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    }
    return parts;
}

} // namespace

std::string ClientDirectoryName(std::string_view clientIP) {
    constexpr std::string_view MappedPrefix = "::ffff:";
    if (clientIP.size() > MappedPrefix.size() && EqualIgnoringCase(clientIP.substr(0, MappedPrefix.size()), MappedPrefix) &&
        clientIP.find('.') != std::string_view::npos)
        return std::string(clientIP.substr(MappedPrefix.size()));
    std::string name(clientIP);
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

std::string FindIgnoringCase(const TRootDirectory& root, const std::string& relative, bool upload,
                             std::string& chosen) {
    const std::vector<std::string_view> parts = Components(relative);
    std::string found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const std::string exact = Joined(found, parts[i]);
        if (ExistsBeneath(root, exact)) {
            found = exact;
            continue;
        }
        // A directory is needed on the way, a file at the end: a variant of the other kind is passed
        // over, so that "Boot" the file does not hide "boot" the directory.
        const std::vector<std::string> variants = CaseVariants(root, found, parts[i]);
        std::string match;
        for (const std::string& variant : variants) {
            if (KindBeneath(root, Joined(found, variant)) == (last ? TEntryKind::File : TEntryKind::Directory)) {
                match = variant;
                break;
            }
        }
        if (match.empty()) {
            if (!upload)
                return {};
            // The upload creates what does not exist, as the client wrote it.
            for (std::size_t rest = i; rest < parts.size(); ++rest)
                found = Joined(found, parts[rest]);
            return found;
        }
        if (variants.size() > 1) {
            std::string all;
            for (const std::string& variant : variants)
                all += (all.empty() ? "" : ", ") + variant;
            chosen = Format(Translate("Case variants %s: chose %s"), all, match);
        }
        found = Joined(found, match);
    }
    return found;
}

std::string RemapFileProblem(const TSettings& settings) {
    std::string error;
    if (!settings.RemapFile.empty() && !LoadRemapFile(settings.RemapFile, error))
        return error;
    return {};
}

bool TRequestNames::Load(std::string& error) {
    std::shared_ptr<const TRemapRules> rules;
    if (!settings_.RemapFile.empty()) {
        rules = LoadRemapFile(settings_.RemapFile, error);
        if (!rules)
            return false;
    }
    std::lock_guard guard(lock_);
    rules_ = std::move(rules);
    return true;
}

std::size_t TRequestNames::RuleCount() const {
    const auto rules = Rules();
    return rules ? rules->Count() : 0;
}

std::shared_ptr<const TRemapRules> TRequestNames::Rules() const {
    std::lock_guard guard(lock_);
    return rules_;
}

TRemapResult TRequestNames::Remap(std::string_view requested, std::string_view clientIP, bool upload,
                                  const TNameStepLog& log) const {
    const auto rules = Rules();
    if (!rules) {
        TRemapResult unchanged;
        unchanged.Name.assign(requested);
        return unchanged;
    }
    TRemapResult result = rules->Apply(requested, TRemapClient{clientIP, upload});
    if (result.Outcome == TRemapOutcome::Rewritten && result.Name != requested)
        log(Format(Translate("Remapped to %s"), result.Name));
    return result;
}

std::string TRequestNames::Locate(const TRootDirectory& root, const std::string& relative, std::string_view clientIP,
                                  bool upload, const TNameStepLog& log) const {
    return LocateName(root, relative, clientIP, upload,
                      TNameLookup{settings_.CaseInsensitive, settings_.ClientDirectories}, log);
}

std::string LocateName(const TRootDirectory& root, const std::string& relative, std::string_view clientIP,
                       bool upload, TNameLookup lookup, const TNameStepLog& log) {
    // Looks name up as written, then (when configured) ignoring case; empty when neither finds it.
    auto lookUp = [&](const std::string& name, bool forUpload) -> std::string {
        if (!lookup.CaseInsensitive || ExistsBeneath(root, name))
            return name;
        std::string chosen;
        std::string found = FindIgnoringCase(root, name, forUpload, chosen);
        if (!chosen.empty())
            log(chosen);
        if (!found.empty() && found != name)
            log(Format(Translate("Found ignoring case: %s"), found));
        return found;
    };
    if (lookup.ClientDirectories) {
        const std::string directory = ClientDirectoryName(clientIP);
        if (IsDirectoryBeneath(root, directory)) {
            const std::string inDirectory = directory + "/" + relative;
            const std::string found = lookUp(inDirectory, upload);
            // Downloads fall back to the common root when the client's directory lacks the file.
            if (upload || (!found.empty() && ExistsBeneath(root, found))) {
                log(Format(Translate("Client directory: %s"), found));
                return found;
            }
        }
    }
    const std::string found = lookUp(relative, upload);
    // Not found at all: the name as written, which the request then does not find either.
    return found.empty() ? relative : found;
}

bool LookUpRequestWithoutWaiting(TRequestLookup& lookup, bool& readAhead) {
    readAhead = false;
    // A client's own directory is looked into first, and an upload's checks come with its own open.
    if (lookup.Upload || lookup.Names.ClientDirectories)
        return false;
    const TRootDirectory& root = *lookup.Root;
    if (root.PlaceWithoutWaiting() != TRootDirectory::TPlace::InPlace)
        return false;
    const std::string relative = root.RelativeName(lookup.Resolved);
    struct stat info {};
    int error = 0;
    std::shared_ptr<const TOpenFile> file =
        TOpenFiles::OfProcess().OpenWithoutWaiting(root, relative, info, error, readAhead);
    // A name not there as written is looked for ignoring case, which reads directories; one that is
    // there is served as written either way.
    const bool missing = error == ENOENT || error == ENOTDIR;
    if (!file && (lookup.Names.CaseInsensitive || !missing))
        return false;
    lookup.RootInPlace = true;
    lookup.FileFound = file != nullptr;
    lookup.Size = file ? static_cast<std::int64_t>(info.st_size) : 0;
    lookup.Opened = std::move(file);
    return true;
}

void LookUpRequest(TRequestLookup& lookup) {
    const TRootDirectory& root = *lookup.Root;
    // Never recreated, never looked beneath when gone: an emptied mount point or a removed tree is
    // not where files belong.
    lookup.RootInPlace = root.IsInPlace();
    if (!lookup.RootInPlace)
        return;
    if (lookup.Names.CaseInsensitive || lookup.Names.ClientDirectories) {
        // A few lookups beneath the root, and a directory read only for a name that is not there as
        // written.
        const std::string relative = root.RelativeName(lookup.Resolved);
        const auto step = [&](const std::string& line) { lookup.Steps.push_back(line); };
        const std::string located =
            LocateName(root, relative, lookup.ClientIP, lookup.Upload, lookup.Names, step);
        if (located != relative)
            lookup.Resolved = TPathUtils::CombinePath(root.Path(), located);
    }
    if (lookup.Upload)
        return;
    // Opened here, the file rides with the request to its transfer, which then starts sending
    // without a hand-off of its own to a worker. The same resolution as the transfer's: a link out
    // of the root is no file.
    const std::string relative = root.RelativeName(lookup.Resolved);
    struct stat info {};
    int error = 0;
    lookup.Opened = TOpenFiles::OfProcess().Open(root, relative, info, error);
    const bool described = lookup.Opened != nullptr || info.st_mode != 0;
    if (!described && (error == ENOENT || error == ENOTDIR))
        return;
    // Not opened for a reason of its own (a FIFO, a file the server may not read): the transfer
    // opens it again and refuses it as it always has.
    if (!described && !root.Stat(relative, info))
        return;
    lookup.FileFound = !S_ISDIR(info.st_mode);
    lookup.Size = lookup.FileFound ? static_cast<std::int64_t>(info.st_size) : 0;
}

} // namespace tarnvale
