// Where a transfer's file lies: the name below the root directory that every open of the transfer is
// resolved beneath.

#include <cerrno>
#include <memory>

#include "common/base/RootDirectory.h"
#include "core/engine/Transfer.h"

namespace tarnvale {

bool TTFTPTransfer::ResolveBelowRoot(std::string& relative) {
    relative.clear();
    if (!root_) {
        auto root = std::make_shared<TRootDirectory>();
        std::string error;
        if (!root->Open(policy_.RootDirectory, error)) {
            errno = ENOENT;
            return false;
        }
        root_ = std::move(root);
    }
    relative = root_->RelativeName(stats_.LocalPath);
    if (relative.empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

} // namespace tarnvale
