#pragma once
// The running TFTP service: listening endpoints, request intake with the operator's policy, and the
// connection pool that carries out accepted requests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/IPMatcher.h"
#include "common/base/PathUtils.h"
#include "common/base/RootDirectory.h"
#include "common/base/Thread.h"
#include "common/base/Types.h"
#include "common/base/UniqueFd.h"
#include "core/ConnectionPool.h"
#include "core/RefusalSummary.h"
#include "core/RequestNames.h"
#include "core/protocol/Packet.h"
#include "net/ReplyEndpoint.h"
#include "core/WaitingRequests.h"
#include "net/UDPSocket.h"

namespace tarnvale {

class TSettings;
class TTFTPServer;
class TWaitingWake;

// Both ends of a received request. Every answer to it leaves from LocalIP, the address the client
// sent it to, so that a host with several addresses answers from the one the client knows.
struct TRequestRoute {
    std::string ClientIP;
    std::uint16_t ClientPort = 0;
    std::string LocalIP; // empty when unknown: the routing table then chooses
    // The endpoint the request arrived on: the answer of last resort when no fresh endpoint can be
    // had, and with SinglePort the one every refusal leaves from. Null for a request a transfer
    // handed on.
    TUDPBlockSocket* Listener = nullptr;
    // The port the request was sent to.
    std::uint16_t ListeningPort = 0;
};

// Takes the requests that reach one bound endpoint, on one of the transfer engine's loops: a
// request for a file is served on the loop that took it, once a file worker has looked it up.
class TTFTPListener : public TLoopWatch {
public:
    TTFTPListener(TTFTPServer& server, TUDPBlockSocket& socket);
    TTFTPListener(const TTFTPListener&) = delete;
    TTFTPListener& operator=(const TTFTPListener&) = delete;
    ~TTFTPListener() override; // stops

    bool Start(TTransferEngine& engine, std::string& error);
    // Returns once the loop no longer watches the endpoint.
    void Stop();

    void Readable() override;
    void Tick() override;

private:
    TTFTPServer& server_;
    TUDPBlockSocket& socket_;
    const std::uint16_t port_;
    TTransferLoop* loop_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

class TTFTPServer {
public:
    std::function<void(const TLogEntry&)> OnLog;
    std::function<void(TServerState)> OnStateChange;
    std::function<void(const TTransferStats&)> OnTransferStart;
    std::function<void(const TTransferStats&)> OnTransferProgress;
    std::function<void(const TTransferStats&)> OnTransferEnd;

    explicit TTFTPServer(const TSettings& settings);
    TTFTPServer(const TTFTPServer&) = delete;
    TTFTPServer& operator=(const TTFTPServer&) = delete;
    ~TTFTPServer();

    bool Start();
    void Stop();
    TServerState State();
    const std::string& StartError() const { return startError_; }
    TTFTPConnectionPool& Pool() { return *pool_; }
    // Ports the listeners are bound to, in bind order (useful when the configured port is 0).
    std::vector<std::uint16_t> ListeningPorts() const;

    // Checks one received datagram against the policy and starts a transfer for it or refuses it.
    void HandleRequest(std::string_view packet, const TRequestRoute& route);
    // A request a listener received: handled while the server takes requests, dropped once it stops.
    void TakeRequest(std::string_view packet, const TRequestRoute& route);
    // A request that reached a transfer served from the listening port (SinglePort); called on the
    // transfer's loop.
    void HandleHandedOnRequest(std::string_view packet, const sockaddr_storage& sender, const std::string& localIP,
                               std::uint16_t port);
    // Writes the counts of repeated refusals whose second is over (all of them when all is set).
    void ReportRepeatedRefusals(bool all = false);
    // Takes the requests that wait for the server to have room again, as far as there is.
    void TakeWaitingRequests();
    // Once a second: drops the requests whose clients have given up and says how many wait.
    void ReportWaitingRequests();
    // Reads the remap rules file again; a file that cannot be used keeps the rules in force, and
    // either outcome is logged.
    void ReloadRemapRules();

private:
    void SetState(TServerState state);
    // The message is taken by value: the entry keeps it, so a message composed for it is not copied.
    void Log(TLogLevel level, std::string message);
    void LogRequest(TLogLevel level, const std::string& clientIP, const std::string& filename,
                    TTransferDirection direction, std::string message);
    bool BindAddress(const std::string& address, std::uint16_t port);
    void StopListeners();
    // Writes a refusal unless it repeats one of the last second (see TRefusalSummary).
    void LogRefusal(const TLogEntry& entry);
    void LogRefusal(TLogLevel level, const TRequestRoute& route, const std::string& filename,
                    TTransferDirection direction, std::string message);
    void SizeTransferCapacity();
    // Queues a request that the server cannot take for want of its own resources; false when the
    // queue is full.
    bool WaitForTurn(std::string_view packet, const TRequestRoute& route);
    // With SinglePort, sends packet to the client from the port the request was sent to.
    void SendFromListeningPort(const TRequestRoute& route, const std::string& packet);
    // Sends one ERROR packet; tells how the fresh endpoint for it fared.
    TReplyEndpoint SendRefusal(const TRequestRoute& route, TErrorCode code, const std::string& text);
    void Refuse(TRefusalReason reason, const TRequestRoute& route, const std::string& filename,
                TTransferDirection direction, const std::string& logMessage, TErrorCode code,
                const std::string& text);
    bool OpenRootDirectory();
    // The name the remap rules make of a requested one; false when the request was refused.
    bool RemapRequestName(const TRequestRoute& route, const std::string& requested, TTransferDirection direction,
                          std::string& remapped);
    // A request that passed every check but those of the file system, waiting for them.
    struct TPendingRequest;
    // Looks the request up on a file worker and goes on with it on this loop, or here and now when
    // not on a loop.
    void LookUpAndContinue(const std::shared_ptr<TPendingRequest>& pending);
    // The checks on what the lookup found, then the transfer.
    void ContinueRequest(TPendingRequest& pending);
    // Lets go of a file a request opened and no transfer took.
    static void ReleaseUnusedFile(std::shared_ptr<const TOpenFile>& file);
    // Asks for a file opened on a loop to be read into the page cache, on a worker.
    static void ReadAheadOnWorker(const std::shared_ptr<const TOpenFile>& file);

    const TSettings& settings_;
    std::vector<std::unique_ptr<TUDPBlockSocket>> sockets_;
    std::vector<std::unique_ptr<TTFTPListener>> listeners_;
    std::unique_ptr<TTFTPConnectionPool> pool_;
    TIPMatcher matcher_;
    // Held open from Start: requests are resolved beneath it, and a root that is renamed or removed
    // afterwards is noticed instead of being recreated.
    std::shared_ptr<TRootDirectory> root_;
    // What requested names are checked against; set with root_.
    TServedRoot servedRoot_;
    TServerState state_ = ssStopped;
    // Guards state_ alone; no event runs while it is held.
    std::mutex stateLock_;
    std::string startError_;
    TRefusalSummary refusals_;
    TRequestNames names_;
    // Requests are taken while the server runs; Stop waits for one being handled before it says it
    // stops, so that none is admitted after. The listening endpoints do not change while requests
    // are taken.
    std::shared_mutex handOnLock_;
    bool takingHandedOn_ = false; // guarded by handOnLock_
    TWaitingRequests waiting_;
    // Created with the server, watched on a loop while it runs: a transfer that lets go of its port
    // and descriptors may wake it from any loop.
    std::unique_ptr<TWaitingWake> waitingWake_;
    // Counts the starts, so that a lookup that comes back after a stop and a new start is dropped
    // with the endpoints it arrived on; guarded by handOnLock_.
    std::uint64_t generation_ = 0;
};

// The extension of the last component of a requested name, dot included; empty when that component
// has no dot or only a leading one.
std::string RequestedExtension(std::string_view name);

} // namespace tarnvale
