#pragma once
// The display names of the shared enumerations, in the language in force. They live above the base
// library because they look the catalogue up; the values themselves are in common/base/Types.h.

#include <string>
#include <string_view>

#include "common/base/Types.h"

namespace tarnvale {

std::string DirectionName(TTransferDirection direction);
// The same as a view of the catalogue, for text composed at once.
std::string_view DirectionNameView(TTransferDirection direction);
std::string TransferStateName(TTransferState state);
std::string ServerStateName(TServerState state);

} // namespace tarnvale
