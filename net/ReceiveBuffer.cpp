/*
 * Sizes UDP receive queues in the kernel's per-datagram charge, doubled and padded, and converts
 * between a window and a queue size.
 */
#include "net/ReceiveBuffer.h"

#include <algorithm>

namespace tarnvale {

namespace {

// A DATA packet's header and the IP and UDP headers around it.
constexpr std::size_t DatagramOverhead = 4 + 8 + 40;
constexpr std::size_t BookkeepingBytes = 1024;

} // namespace

std::size_t DataDatagramCharge(std::uint16_t blockSize) {
    // Example: blockSize 512 is charged 2 * (512 + 52) + 1024 = 2152 bytes, so a window of 4 needs
    // 8608.
    return 2 * (std::size_t{blockSize} + DatagramOverhead) + BookkeepingBytes;
}

std::size_t ReceiveQueueForWindow(std::uint16_t blockSize, std::uint16_t windowSize) {
    return std::size_t{std::max<std::uint16_t>(windowSize, 1)} * DataDatagramCharge(blockSize);
}

std::uint16_t WindowThatFits(std::size_t queueBytes, std::uint16_t blockSize, std::uint16_t windowSize) {
    const std::size_t fits = queueBytes / DataDatagramCharge(blockSize);
    // A window of 0 counts as 1. Example: 8000 bytes at blockSize 512 fits 3 datagrams.
    return static_cast<std::uint16_t>(
        std::clamp<std::size_t>(fits, 1, std::max<std::uint16_t>(windowSize, 1)));
}

} // namespace tarnvale
