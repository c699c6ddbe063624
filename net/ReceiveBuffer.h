#pragma once
// How many datagrams of a window a UDP endpoint's receive queue holds. The kernel does not count a
// queued datagram by its payload but by the memory it occupies (the packet's truesize): the buffer
// it was received into, rounded up by the allocator, and the packet's own bookkeeping. A window that
// does not fit in the queue loses its tail whenever it arrives faster than it is read.

#include <cstddef>
#include <cstdint>

namespace tarnvale {

// The bytes one DATA datagram of blockSize bytes of payload is charged in a receive queue, counted
// generously: twice the datagram, as an allocator that rounds up to a power of two charges at
// worst, or a large datagram put back together from the fragments a smaller link MTU cut it into,
// plus a kilobyte for the bookkeeping.
std::size_t DataDatagramCharge(std::uint16_t blockSize);

// The receive queue, as the kernel counts it, that holds a window of windowSize such datagrams.
std::size_t ReceiveQueueForWindow(std::uint16_t blockSize, std::uint16_t windowSize);

// The largest window, at most windowSize and at least one block, that a receive queue of
// queueBytes holds (a single datagram is always taken into an empty queue).
std::uint16_t WindowThatFits(std::size_t queueBytes, std::uint16_t blockSize, std::uint16_t windowSize);

} // namespace tarnvale
