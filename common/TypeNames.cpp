/*
 * Turns the shared transfer and server enumerations into display text through the translation
 * catalogue. The direction names are cached per thread as views into the catalogue; the state
 * names are translated again on every call. A value that matches no enumerator gives "?" for a
 * direction and the translated "Unknown" for a state.
 */
#include "common/TypeNames.h"

#include "lang/Lang.h"

namespace tarnvale {

std::string_view DirectionNameView(TTransferDirection direction) {
    // Named in most lines of every transfer: each thread keeps the two names of the language in
    // force and looks them up again only when another is selected.
    thread_local const TLanguage::Section* section = nullptr;
    thread_local std::string_view get;
    thread_local std::string_view put;
    // The cache key is the catalogue section in force. A null section always looks the names up
    // again, because the unset cache holds null as well and the two can't be told apart.
    const TLanguage::Section* const current = GlobalLanguage().CurrentSection();
    if (current == nullptr || current != section) {
        get = TranslateView("GET");
        put = TranslateView("PUT");
        section = current;
    }
    switch (direction) {
    case tdGet:
        return get;
    case tdPut:
        return put;
    }
    // Reached only for a value that is neither enumerator, such as an integer cast to the type;
    // this text isn't translated.
    return "?";
}

std::string DirectionName(TTransferDirection direction) {
    // Copies the cached view, so the result stays valid after another language is selected.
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
