#include "common/TypeNames.h"

#include "lang/Lang.h"

namespace tarnvale {

std::string_view DirectionNameView(TTransferDirection direction) {
    switch (direction) {
    case tdGet:
        return TranslateView("GET");
    case tdPut:
        return TranslateView("PUT");
    }
    return "?";
}

std::string DirectionName(TTransferDirection direction) {
    return std::string(DirectionNameView(direction));
}

std::string TransferStateName(TTransferState state) {
    switch (state) {
    case tsNegotiating:
        return Translate("Negotiating");
    case tsTransferring:
        return Translate("Transferring");
    case tsCompleted:
        return Translate("Completed");
    case tsFailed:
        return Translate("Failed");
    case tsTimedOut:
        return Translate("Timed out");
    case tsCancelled:
        return Translate("Cancelled");
    }
    return Translate("Unknown");
}

std::string ServerStateName(TServerState state) {
    switch (state) {
    case ssStopped:
        return Translate("Stopped");
    case ssStarting:
        return Translate("Starting");
    case ssRunning:
        return Translate("Running");
    case ssStopping:
        return Translate("Stopping");
    }
    return Translate("Unknown");
}

} // namespace tarnvale
