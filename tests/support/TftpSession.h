#pragma once
// A TFTP client written as a state machine, so that one thread can drive one session over a lossy
// path or hundreds of sessions from a single poll loop. It behaves as a careful client should:
// it locks onto the first transfer port that answers and tells every other port "Unknown transfer
// ID"; it acknowledges each window (or each block in lock-step), acknowledges the last block
// received in order when a later one arrives, repeats its last acknowledgement or its window on its
// own time-out, never answers a duplicate acknowledgement with data, and gives up silently after a
// stretch without progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/UniqueFd.h"
#include "support/TestSupport.h"

namespace tarnvale::test {

using SessionClock = std::chrono::steady_clock;

struct SessionConfig {
    bool Upload = false;
    std::string Name;
    // Upload: the bytes to send. Download: what the file should hold; blocks are compared as they
    // arrive so that a wrong byte is caught at its block, and nothing is kept in memory. Shared, so
    // that hundreds of sessions of one file hold one copy.
    std::shared_ptr<const std::string> Content;
    std::vector<std::pair<std::string, std::string>> Options;
    std::chrono::milliseconds Timeout{200};       // the client's own retransmission time-out
    std::chrono::milliseconds GiveUpAfter{10000}; // without progress for this long: give up
    std::chrono::milliseconds Linger{2000};       // after a download: answer a repeated final block
    // Stop acknowledging (download) or sending (upload) once this block is done; 0 never stops.
    std::uint32_t StallAfterBlock = 0;
};

enum class SessionOutcome { Running, Completed, TimedOut, PeerError, WrongData };

class TftpSession {
public:
    using Sender = std::function<void(std::uint16_t port, std::string_view bytes)>;

    TftpSession(SessionConfig config, std::uint16_t serverPort, Sender send);

    void Start(SessionClock::time_point now);
    void OnDatagram(const Datagram& datagram, SessionClock::time_point now);
    void OnTimer(SessionClock::time_point now);
    // When OnTimer wants to run next.
    SessionClock::time_point Deadline() const { return deadline_; }
    // The outcome is settled and the linger is over. Driven on, a session still answers other
    // ports with "Unknown transfer ID" and, after a download, a repeated final block.
    bool Done() const { return done_; }

    SessionOutcome Outcome() const { return outcome_; }
    const std::optional<Datagram>& Error() const { return error_; }
    std::uint16_t TransferPort() const { return tid_; }
    bool Stalled() const { return stalled_; }
    std::uint64_t BytesDone() const { return bytesDone_; }
    std::uint32_t BlocksDone() const { return lastInOrder_; }
    std::size_t BlockSize() const { return blockSize_; }
    std::uint32_t WindowSize() const { return window_; }
    // The number of blocks of the whole file at the negotiated block size.
    std::uint32_t FinalBlock() const;

    // What went over the wire from this side.
    int RequestsSent = 0;
    int DataSent = 0;
    int AcksSent = 0;
    int Retransmissions = 0; // resends on this side's own time-out
    int StrangerPackets = 0; // packets from another port than the locked transfer port
    std::string Description() const;

private:
    void Send(std::uint16_t port, std::string_view bytes);
    void SendAck(std::uint32_t block);
    void SendWindow(SessionClock::time_point now);
    void Finish(SessionOutcome outcome);
    void Progress(SessionClock::time_point now) { progressAt_ = now; }
    void ApplyOptions(const Datagram& oack);
    void OnDownloadPacket(const Datagram& datagram, SessionClock::time_point now);
    void OnUploadPacket(const Datagram& datagram, SessionClock::time_point now);

    SessionConfig config_;
    std::uint16_t serverPort_;
    Sender send_;

    std::uint16_t tid_ = 0;
    bool done_ = false;
    bool lingering_ = false;
    bool stalled_ = false;
    bool started_ = false; // the transfer answered
    SessionOutcome outcome_ = SessionOutcome::Running;
    std::optional<Datagram> error_;
    SessionClock::time_point deadline_{};
    SessionClock::time_point progressAt_{};
    SessionClock::time_point lingerUntil_{};
    SessionClock::time_point lastReAck_{};
    std::size_t blockSize_ = 512;
    std::uint32_t window_ = 1;
    std::uint64_t bytesDone_ = 0;

    // Download side.
    std::uint32_t lastInOrder_ = 0;
    std::uint32_t lastAcked_ = 0;
    std::uint32_t reAckedFor_ = UINT32_MAX;

    // Upload side.
    std::uint32_t base_ = 1; // the first block not yet acknowledged
    std::uint32_t sentUpTo_ = 0;
};

// A UDP socket on 127.0.0.1 (or ::1) with a large receive buffer, for clients that must not lose
// datagrams to their own buffer.
class LoopbackSocket {
public:
    explicit LoopbackSocket(const std::string& address = "127.0.0.1");
    int Handle() const { return fd_.Get(); }
    std::uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    void SendTo(std::uint16_t port, std::string_view bytes, const std::string& address = "");
    // One datagram that is already queued, or nothing; the buffer is reused between calls.
    std::optional<Datagram> TryReceive();

private:
    UniqueFd fd_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::vector<char> buffer_;
};

// Runs one session on its own socket until it is done or the time limit passes.
void RunSession(TftpSession& session, LoopbackSocket& socket, std::chrono::milliseconds limit);

// Drives many sessions, each on its own socket, from this one thread with epoll: starts them one
// per `spacing`, dispatches every datagram and time-out, and goes on answering after they are done
// (other ports get "Unknown transfer ID", a finished download re-acknowledges its final block)
// until stop is set or the limit passes. `settled` counts the sessions that are done or stalled.
void RunSessions(const std::vector<TftpSession*>& sessions, const std::vector<LoopbackSocket*>& sockets,
                 std::chrono::microseconds spacing, std::chrono::milliseconds limit,
                 const std::atomic<bool>& stop, std::atomic<std::size_t>& settled);

// Raises the receive buffer of a socket as far as the system lets this process (past the default
// maximum when running as root).
void EnlargeReceiveBuffer(int fd, int bytes);

const char* OutcomeName(SessionOutcome outcome);

} // namespace tarnvale::test
