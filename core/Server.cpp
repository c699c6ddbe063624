#include "core/Server.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/Settings.h"
#include "common/TypeNames.h"
#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/OSUtil.h"
#include "common/base/PathUtils.h"
#include "core/StaleUploads.h"
#include "core/engine/TransferPolicy.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"
#include "net/FileLimit.h"

namespace tarnvale {

namespace {

// Set while a waiting request is taken again on this thread: if it must wait once more, it keeps
// its place at the front and its client's time.
thread_local bool retakingWaiting = false;
thread_local bool waitingPutBack = false;
thread_local std::uint64_t retakenSeenMs = 0;

bool IsIPv6Text(std::string_view address) {
    return address.find(':') != std::string_view::npos;
}

} // namespace

std::string RequestedExtension(std::string_view name) {
    const std::size_t separator = name.find_last_of("/\\");
    const std::string_view component =
        separator == std::string_view::npos ? name : name.substr(separator + 1);
    const std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return std::string(component.substr(dot));
}

// ---- Listener ----

namespace {

// Requests taken per readiness, so that a flood on one endpoint cannot hold the loop from the
// transfers it runs; the rest are reported ready again. Few: a client served on this loop may
// answer and ask for its next file before the loop has looked at its answer (a request at a limit
// has that client's queued answers read first, but the others wait).
constexpr int RequestsPerWake = 8;

} // namespace

TTFTPListener::TTFTPListener(TTFTPServer& server, TUDPBlockSocket& socket)
    : server_(server), socket_(socket), port_(socket.LocalPort()),
      buffer_(std::make_unique_for_overwrite<char[]>(MaxDatagramSize)) {}

TTFTPListener::~TTFTPListener() {
    Stop();
}

bool TTFTPListener::Start(TTransferEngine& engine, std::string& error) {
    TTransferLoop* loop = engine.NextLoop(error);
    if (loop == nullptr || !loop->Watch(socket_.Handle(), *this, error))
        return false;
    loop_ = loop;
    return true;
}

void TTFTPListener::Stop() {
    if (loop_ != nullptr)
        loop_->Unwatch(*this);
    loop_ = nullptr;
}

void TTFTPListener::Readable() {
    for (int count = 0; count < RequestsPerWake; ++count) {
        try {
            const TReceiveResult received = socket_.Receive(buffer_.get(), MaxDatagramSize);
            switch (received.Status) {
            case TReceiveStatus::Datagram:
                // Shorter datagrams cannot be requests and are dropped without a trace.
                if (received.Length >= 4)
                    server_.TakeRequest(std::string_view(buffer_.get(), received.Length),
                                        TRequestRoute{socket_.SenderAddress(), socket_.SenderPort(),
                                                      socket_.DestinationAddress(), &socket_, port_});
                continue;
            // An empty datagram is as harmless as a short one. An error (an ICMP report of an earlier
            // answer's client, say) belongs to no request either.
            case TReceiveStatus::EmptyDatagram:
            case TReceiveStatus::Error:
                continue;
            case TReceiveStatus::NothingQueued:
                break;
            }
        } catch (...) {
            // A request that could not be handled (out of memory) is dropped; the next may fare better.
            continue;
        }
        break;
    }
    server_.ReportRepeatedRefusals();
}

void TTFTPListener::Tick() {
    server_.ReportRepeatedRefusals();
}

// Wakes the server's taking of waiting requests on a loop: an eventfd that any thread may signal.
class TWaitingWake final : public TLoopWatch {
public:
    explicit TWaitingWake(TTFTPServer& server)
        : server_(server), event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    TWaitingWake(const TWaitingWake&) = delete;
    TWaitingWake& operator=(const TWaitingWake&) = delete;
    ~TWaitingWake() override { Stop(); }

    bool Start(TTransferEngine& engine, std::string& error) {
        if (!event_) {
            error = "eventfd failed";
            return false;
        }
        TTransferLoop* loop = engine.NextLoop(error);
        if (loop == nullptr || !loop->Watch(event_.Get(), *this, error))
            return false;
        loop_ = loop;
        return true;
    }
    void Stop() {
        if (loop_ != nullptr)
            loop_->Unwatch(*this);
        loop_ = nullptr;
    }
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(event_.Get(), &one, sizeof one);
    }

    void Readable() override {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(event_.Get(), &count, sizeof count);
        server_.TakeWaitingRequests();
    }
    void Tick() override {
        server_.TakeWaitingRequests();
        server_.ReportWaitingRequests();
    }

private:
    TTFTPServer& server_;
    UniqueFd event_;
    TTransferLoop* loop_ = nullptr;
};

// ---- Server ----

TTFTPServer::TTFTPServer(const TSettings& settings)
    : settings_(settings), pool_(std::make_unique<TTFTPConnectionPool>(settings)), names_(settings) {
    pool_->OnLog = [this](const TLogEntry& entry) {
        if (OnLog)
            OnLog(entry);
    };
    pool_->OnTransferStarted = [this](const TTransferStats& stats) {
        if (OnTransferStart)
            OnTransferStart(stats);
    };
    pool_->OnTransferProgress = [this](const TTransferStats& stats) {
        if (OnTransferProgress)
            OnTransferProgress(stats);
    };
    pool_->OnTransferEnded = [this](const TTransferStats& stats) {
        if (OnTransferEnd)
            OnTransferEnd(stats);
    };
    pool_->OnRefusal = [this](const TLogEntry& entry) { LogRefusal(entry); };
    waitingWake_ = std::make_unique<TWaitingWake>(*this);
    pool_->OnTransferReleased = [this] {
        if (waiting_.Count() > 0)
            waitingWake_->Wake();
    };
    pool_->OnRequest = [this](std::string_view packet, const sockaddr_storage& sender, const std::string& localIP,
                              std::uint16_t port) { HandleHandedOnRequest(packet, sender, localIP, port); };
}

TTFTPServer::~TTFTPServer() {
    Stop();
    pool_.reset();
}

TServerState TTFTPServer::State() {
    std::lock_guard guard(stateLock_);
    return state_;
}

void TTFTPServer::SetState(TServerState state) {
    {
        std::lock_guard guard(stateLock_);
        if (state_ == state)
            return;
        state_ = state;
    }
    // Raised unlocked, so that the handler may ask for the state or anything else of the server.
    // Only the thread that calls Start and Stop changes the state, so the events keep their order.
    if (OnStateChange)
        OnStateChange(state);
}

void TTFTPServer::Log(TLogLevel level, std::string message) {
    LogRequest(level, "", "", tdGet, std::move(message));
}

void TTFTPServer::LogRequest(TLogLevel level, const std::string& clientIP, const std::string& filename,
                             TTransferDirection direction, std::string message) {
    if (OnLog)
        OnLog(MakeLogEntry(level, std::move(message), clientIP, filename, direction));
}

std::vector<std::uint16_t> TTFTPServer::ListeningPorts() const {
    std::vector<std::uint16_t> ports;
    for (const auto& socket : sockets_)
        ports.push_back(socket->LocalPort());
    return ports;
}

bool TTFTPServer::BindAddress(const std::string& address, std::uint16_t port) {
    auto socket = std::make_unique<TUDPBlockSocket>();
    socket->SelectFamily(IsIPv6Text(address) ? TAddrFamily::IPv6 : TAddrFamily::IPv4);
    if (!socket->BindTo(address, std::to_string(port))) {
        Log(llWarning,
            Format(Translate("Cannot bind to %s:%d - %s"), address, port, socket->LastErrorText()));
        return false;
    }
    // Without it (a kernel that lacks the option) answers still go out, from whatever address the
    // routing table picks.
    socket->RecordDestinationAddress();
    // Shared only once bound: the bind itself still fails when another program holds the port.
    if (settings_.SinglePort && !socket->SharePort()) {
        Log(llWarning, Format(Translate("Cannot bind to %s:%d - %s"), address, port, socket->LastErrorText()));
        return false;
    }
    auto listener = std::make_unique<TTFTPListener>(*this, *socket);
    std::string error;
    if (!listener->Start(pool_->Engine(), error)) {
        Log(llWarning, Format(Translate("Cannot bind to %s:%d - %s"), address, port, error));
        return false;
    }
    sockets_.push_back(std::move(socket));
    listeners_.push_back(std::move(listener));
    // The port actually bound: with Port=0 the system chose it, and clients must be told which.
    Log(llInfo, Format(Translate("Listening on %s:%d"), address, sockets_.back()->LocalPort()));
    return true;
}

bool TTFTPServer::Start() {
    startError_.clear();
    if (State() != ssStopped) {
        startError_ = Translate("Server is already running");
        return false;
    }
    SetState(ssStarting);
    try {
        if (!OpenRootDirectory()) {
            startError_ = Format(Translate("Root directory does not exist: %s"), settings_.RootDirectory);
            SetState(ssStopped);
            return false;
        }
        // The rules in force are the file's as it is now; one that cannot be used stops the start,
        // as serving names nobody meant to serve would.
        std::string namesError;
        if (!names_.Load(namesError)) {
            startError_ = namesError;
            SetState(ssStopped);
            return false;
        }
        if (!settings_.RemapFile.empty())
            Log(llInfo, Format(Translate("Remap rules loaded from %s: %d rules"), settings_.RemapFile,
                               names_.RuleCount()));
        ApplyAccessMode(matcher_, settings_.AccessMode, settings_.IPRules);
        if (settings_.BindAll || settings_.BindAddresses.empty()) {
            BindAddress("0.0.0.0", settings_.Port);
            BindAddress("::", settings_.Port);
        } else {
            for (const std::string& address : settings_.BindAddresses)
                BindAddress(address, settings_.Port);
        }
        if (sockets_.empty()) {
            startError_ = Translate("Could not bind to any address");
            SetState(ssStopped);
            return false;
        }
        SizeTransferCapacity();
        std::string wakeError;
        if (!waitingWake_->Start(pool_->Engine(), wakeError))
            throw std::runtime_error(wakeError);
        {
            std::unique_lock guard(handOnLock_);
            takingHandedOn_ = true;
            ++generation_;
        }
        SetState(ssRunning);
        Log(llInfo, Translate("Server started"));
        return true;
    } catch (const std::exception& error) {
        startError_ = error.what();
    } catch (...) {
        startError_ = "Unknown error";
    }
    StopListeners();
    sockets_.clear();
    SetState(ssStopped);
    return false;
}

bool TTFTPServer::OpenRootDirectory() {
    auto root = std::make_shared<TRootDirectory>();
    std::string error;
    if (!root->Open(settings_.RootDirectory, error))
        return false;
    // Before any upload can start: whatever temporary file is there now was left by a server that
    // ended during an upload.
    const TStaleUploadSweep sweep = RemoveStaleUploads(*root);
    if (sweep.Removed > 0)
        Log(llInfo, Format(Translate("Removed %d stale temporary upload files"), sweep.Removed));
    root_ = std::move(root);
    servedRoot_ = TServedRoot(settings_.RootDirectory);
    pool_->SetRootDirectory(root_);
    return true;
}

void TTFTPServer::StopListeners() {
    for (auto& listener : listeners_)
        listener->Stop();
    listeners_.clear();
}

void TTFTPServer::Stop() {
    if (State() == ssStopped)
        return;
    {
        // Waits for a request being handled on a loop: once the stop is told, nothing starts.
        std::unique_lock guard(handOnLock_);
        takingHandedOn_ = false;
    }
    SetState(ssStopping);
    Log(llInfo, Translate("Server stopping"));
    StopListeners();
    waitingWake_->Stop();
    ReportRepeatedRefusals(true);
    sockets_.clear();
    pool_->CancelAll();
    if (!pool_->WaitForAll(10000))
        Log(llWarning, Translate("Some transfers did not complete in time"));
    pool_->Cleanup();
    SetState(ssStopped);
    Log(llInfo, Translate("Server stopped"));
}

void TTFTPServer::SizeTransferCapacity() {
    // Every transfer needs descriptors. A configuration that admits more transfers than the usual
    // soft limit carries gets them, as far as the hard limit allows; admitting more than the process
    // may open would make requests fail half-way or go unanswered, so beyond that each client is
    // refused and told.
    const std::uint64_t inUse = OpenDescriptorCount();
    RaiseOpenFileLimitTo(
        OpenFilesForTransfers(static_cast<std::uint64_t>(std::max(settings_.MaxConnections, 0)), inUse));
    const std::uint64_t limit = OpenFileSoftLimit();
    const std::int64_t affordable = TransfersWithinOpenFiles(limit, inUse);
    const auto capacity = static_cast<std::int32_t>(std::min<std::int64_t>(affordable, INT32_MAX));
    pool_->SetTransferCapacity(capacity);
    pool_->Metrics().SetOpenFiles(limit, capacity);
    if (capacity < settings_.MaxConnections)
        Log(llWarning,
            Format(Translate("Open files limit %d allows only %d simultaneous transfers"), limit, capacity));
}

void TTFTPServer::LogRefusal(const TLogEntry& entry) {
    if (OnLog && refusals_.Admit(entry, MonotonicMs()))
        OnLog(entry);
}

void TTFTPServer::LogRefusal(TLogLevel level, const TRequestRoute& route, const std::string& filename,
                             TTransferDirection direction, std::string message) {
    if (OnLog)
        LogRefusal(MakeLogEntry(level, std::move(message), route.ClientIP, filename, direction));
}

void TTFTPServer::ReportRepeatedRefusals(bool all) {
    const auto repeats = all ? refusals_.TakeAll() : refusals_.TakeDue(MonotonicMs());
    for (const TRefusalSummary::TRepeats& repeat : repeats)
        LogRequest(
            repeat.First.Level, repeat.First.ClientIP, repeat.First.Filename, repeat.First.Direction,
            Format(Translate("%s ... and %d more in the last second"), repeat.First.Message, repeat.Count));
}

void TTFTPServer::SendFromListeningPort(const TRequestRoute& route, const std::string& packet) {
    // To the request's client, not to the endpoint's last sender: a request waits for its lookup
    // while the endpoint takes others.
    if (route.Listener != nullptr) {
        route.Listener->SendFrom(route.LocalIP, route.ClientIP, route.ClientPort, packet);
        return;
    }
    // Handed on by a transfer: the listener of the client's family and port answers.
    const TAddrFamily family = IsIPv6Text(route.ClientIP) ? TAddrFamily::IPv6 : TAddrFamily::IPv4;
    for (const auto& socket : sockets_) {
        if (socket->Family() == family && socket->LocalPort() == route.ListeningPort) {
            socket->SendFrom(route.LocalIP, route.ClientIP, route.ClientPort, packet);
            return;
        }
    }
}

bool TTFTPServer::WaitForTurn(std::string_view packet, const TRequestRoute& route) {
    TWaitingRequest request{std::string(packet), route.ClientIP, route.ClientPort, route.LocalIP,
                            route.ListeningPort, retakingWaiting ? retakenSeenMs : MonotonicMs()};
    if (!waiting_.Add(std::move(request), retakingWaiting))
        return false;
    if (retakingWaiting)
        waitingPutBack = true;
    return true;
}

void TTFTPServer::TakeWaitingRequests() {
    std::shared_lock guard(handOnLock_);
    if (!takingHandedOn_)
        return;
    // A bounded number per wake-up, as the listeners take theirs; the rest wake the loop again.
    for (int count = 0; count < RequestsPerWake; ++count) {
        std::optional<TWaitingRequest> request = waiting_.Take(MonotonicMs());
        if (!request)
            return;
        retakingWaiting = true;
        waitingPutBack = false;
        retakenSeenMs = request->SeenMs;
        try {
            HandleRequest(request->Packet, TRequestRoute{request->ClientIP, request->ClientPort, request->LocalIP,
                                                         nullptr, request->ListeningPort});
        } catch (...) {
            // Dropped, as a listener drops a request it could not handle; its client asks again.
        }
        retakingWaiting = false;
        if (waitingPutBack)
            return; // still short: the next transfer to let go wakes this again
    }
    waitingWake_->Wake();
}

void TTFTPServer::ReportWaitingRequests() {
    const std::size_t waiting = waiting_.Expire(MonotonicMs());
    if (waiting > 0)
        Log(llWarning, Format(Translate("Requests waiting to be served: %d"), static_cast<int>(waiting)));
}

TReplyEndpoint TTFTPServer::SendRefusal(const TRequestRoute& route, TErrorCode code,
                                        const std::string& text) {
    std::string packet;
    BuildErrorPacket(packet, code, text);
    if (settings_.SinglePort) {
        // Clients behind NAT hear only the port they sent their request to.
        SendFromListeningPort(route, packet);
        return TReplyEndpoint::Ready;
    }
    // From a fresh port: the listening port only ever receives requests.
    TUDPBlockSocket socket;
    const TReplyEndpoint endpoint = OpenReplyEndpoint(socket, route.LocalIP, route.ClientIP, route.ClientPort,
                                                      TransferPortRange(settings_));
    if (endpoint == TReplyEndpoint::Ready && socket.SendDatagram(packet))
        return endpoint;
    // No port left in the range, or no descriptor left: the listening endpoint needs neither, and
    // its port is the one a firewall in front of the server lets through, so the client still hears.
    if (route.Listener != nullptr)
        route.Listener->SendFrom(route.LocalIP, route.ClientIP, route.ClientPort, packet);
    return endpoint;
}

void TTFTPServer::Refuse(TRefusalReason reason, const TRequestRoute& route, const std::string& filename,
                         TTransferDirection direction, const std::string& logMessage, TErrorCode code,
                         const std::string& text) {
    pool_->Metrics().Refused(reason);
    LogRefusal(llWarning, route, filename, direction, logMessage);
    if (SendRefusal(route, code, text) == TReplyEndpoint::RangeExhausted) {
        const TPortRange range = TransferPortRange(settings_);
        LogRefusal(
            llWarning, route, filename, direction,
            Format(Translate("No free port in the transfer port range %d-%d"), range.First, range.Last));
    }
}

void TTFTPServer::TakeRequest(std::string_view packet, const TRequestRoute& route) {
    std::shared_lock guard(handOnLock_);
    if (takingHandedOn_)
        HandleRequest(packet, route);
}

void TTFTPServer::HandleHandedOnRequest(std::string_view packet, const sockaddr_storage& sender,
                                        const std::string& localIP, std::uint16_t port) {
    std::shared_lock guard(handOnLock_);
    if (!takingHandedOn_ || packet.size() < 4)
        return;
    HandleRequest(packet, TRequestRoute{AddressText(sender), AddressPort(sender), localIP, nullptr, port});
}

bool TTFTPServer::RemapRequestName(const TRequestRoute& route, const std::string& requested,
                                   TTransferDirection direction, std::string& remapped) {
    const TRemapResult result = names_.Remap(requested, route.ClientIP, direction == tdPut, [&](const std::string& line) {
        LogRequest(llDebug, route.ClientIP, requested, direction, line);
    });
    switch (result.Outcome) {
    case TRemapOutcome::Rewritten:
        remapped = result.Name;
        return true;
    case TRemapOutcome::Refused:
        Refuse(TRefusalReason::Access, route, requested, direction,
               Format(Translate("Refused by the remap rule of line %d"), result.Line), errAccessViolation,
               "Access denied");
        return false;
    case TRemapOutcome::TooManySteps:
    case TRemapOutcome::TooLong:
        break;
    }
    Refuse(TRefusalReason::Path, route, requested, direction, Translate("The remap rules do not settle on a name"),
           errAccessViolation, "Access denied");
    return false;
}

struct TTFTPServer::TPendingRequest {
    TRequestRoute Route;
    TTransferDirection Direction = tdGet;
    TRequest Request;
    // As it arrived: a request that waits for its turn is taken again from these bytes.
    std::string Packet;
    std::uint64_t Generation = 0;
    // Filled in by a worker; read on the loop once the worker is done with it.
    TRequestLookup Lookup;
};

void TTFTPServer::LookUpAndContinue(const std::shared_ptr<TPendingRequest>& pending) {
    TTransferLoop* const loop = TTransferLoop::Current();
    // Most requests name a file that is cached beneath a local root: settled here, they cost no
    // round trip through a worker.
    bool readAhead = false;
    if (LookUpRequestWithoutWaiting(pending->Lookup, readAhead)) {
        if (readAhead)
            ReadAheadOnWorker(pending->Lookup.Opened);
        ContinueRequest(*pending);
        ReleaseUnusedFile(pending->Lookup.Opened);
        return;
    }
    const bool submitted =
        loop != nullptr && loop->SubmitWork([pending](TFileOp&) { LookUpRequest(pending->Lookup); },
                                            [this, pending] {
                                                {
                                                    // As a request taken now: none goes on once the
                                                    // server has said it stops.
                                                    std::shared_lock guard(handOnLock_);
                                                    if (takingHandedOn_ && generation_ == pending->Generation)
                                                        ContinueRequest(*pending);
                                                }
                                                ReleaseUnusedFile(pending->Lookup.Opened);
                                            });
    if (submitted)
        return;
    // Not on a loop, or no worker to be had.
    LookUpRequest(pending->Lookup);
    ContinueRequest(*pending);
}

void TTFTPServer::ReadAheadOnWorker(const std::shared_ptr<const TOpenFile>& file) {
    // Only a hint: a loop with no worker to be had goes without it rather than wait on the disk.
    TTransferLoop* const loop = TTransferLoop::Current();
    if (loop == nullptr)
        TOpenFiles::ReadAhead(*file);
    else
        loop->SubmitWork([file](TFileOp&) { TOpenFiles::ReadAhead(*file); }, [] {});
}

void TTFTPServer::ReleaseUnusedFile(std::shared_ptr<const TOpenFile>& file) {
    if (!file)
        return;
    // Closing may wait on the file system (a FUSE mount flushes): on a worker, as a transfer's own
    // file is closed. With no worker to be had, it closes here.
    TTransferLoop* const loop = TTransferLoop::Current();
    if (loop != nullptr)
        loop->SubmitWork([unused = std::move(file)](TFileOp&) mutable { unused.reset(); }, [] {});
    file.reset();
}

void TTFTPServer::ReloadRemapRules() {
    if (settings_.RemapFile.empty())
        return;
    std::string error;
    if (names_.Load(error))
        Log(llInfo, Format(Translate("Remap rules loaded from %s: %d rules"), settings_.RemapFile, names_.RuleCount()));
    else
        Log(llWarning, Format(Translate("Remap rules kept as they were: %s"), error));
}

void TTFTPServer::HandleRequest(std::string_view packet, const TRequestRoute& route) {
    const std::uint16_t opcode = GetOpcode(packet);
    if (opcode != opRRQ && opcode != opWRQ) {
        // On a shared port, a late ACK or DATA of a transfer that has just ended is no one's mistake.
        const bool late = settings_.SinglePort && opcode >= opDATA && opcode <= opERROR;
        LogRefusal(late ? llDebug : llWarning, route, "", tdGet,
                   Format(Translate("Invalid opcode %d on port %d"), opcode, route.ListeningPort));
        return;
    }
    const TTransferDirection direction = opcode == opRRQ ? tdGet : tdPut;
    TRequest request;
    const bool parsed =
        direction == tdGet ? ParseReadRequest(packet, request) : ParseWriteRequest(packet, request);
    // A request re-sent while its transfer runs (firmware re-sends when the answer is late) is no new
    // request: any answer to it, even a refusal, would end the transfer the client is waiting for.
    if (pool_->IsRepeatedRequest(route.ClientIP, route.ClientPort)) {
        LogRefusal(llDebug, route, parsed ? request.Filename : "", direction,
                   Translate("Repeated request ignored: its transfer is running"));
        return;
    }
    if (!parsed) {
        Refuse(TRefusalReason::Other, route, "", direction,
               Translate(direction == tdGet ? "Invalid RRQ packet" : "Invalid WRQ packet"),
               errIllegalOperation, "Invalid request");
        return;
    }
    const std::string& clientIP = route.ClientIP;
    const std::string& name = request.Filename;
    if (!matcher_.IsAllowed(clientIP)) {
        Refuse(TRefusalReason::Access, route, name, direction, Translate("IP address blocked"),
               errAccessViolation, "Access denied");
        return;
    }
    const std::uint8_t mode = settings_.TransferMode;
    if (!(mode == 0 || (mode == 1 && direction == tdGet) || (mode == 2 && direction == tdPut))) {
        Refuse(TRefusalReason::Mode, route, name, direction,
               Format(Translate("%s not allowed"), DirectionName(direction)), errAccessViolation,
               "Operation not permitted");
        return;
    }
    // The operator's rules come first; what they make is checked as any requested name, so nothing
    // they produce leaves the root.
    std::string served;
    if (!RemapRequestName(route, name, direction, served))
        return;
    std::string resolved, pathError;
    const TPathValidationResult validation =
        TPathUtils::ValidatePath(servedRoot_, served, resolved, pathError);
    if (validation != pvOK) {
        const bool violation =
            validation == pvTraversal || validation == pvAbsolute || validation == pvOutsideRoot;
        Refuse(TRefusalReason::Path, route, name, direction, Format(Translate("Invalid path: %s"), pathError),
               violation ? errAccessViolation : errFileNotFound, violation ? "Access denied" : "Invalid filename");
        return;
    }
    if (!settings_.IsExtensionAllowed(RequestedExtension(served))) {
        Refuse(TRefusalReason::Extension, route, name, direction, Translate("File extension not allowed"),
               errAccessViolation, "File type not allowed");
        return;
    }
    // The rest asks the file system (the root, the [Names] lookups, the file itself): on a file
    // worker, so that a slow mount holds up this request alone and never the loop that took it.
    auto pending = std::make_shared<TPendingRequest>();
    pending->Route = route;
    pending->Direction = direction;
    pending->Generation = generation_;
    TRequestLookup& lookup = pending->Lookup;
    lookup.Root = root_;
    lookup.ClientIP = clientIP;
    lookup.Upload = direction == tdPut;
    lookup.Names = TNameLookup{settings_.CaseInsensitive, settings_.ClientDirectories};
    lookup.Resolved = std::move(resolved);
    pending->Request = std::move(request);
    pending->Packet = std::string(packet);
    LookUpAndContinue(pending);
}

void TTFTPServer::ContinueRequest(TPendingRequest& pending) {
    const TRequestRoute& route = pending.Route;
    const TTransferDirection direction = pending.Direction;
    const TRequest& request = pending.Request;
    const TRequestLookup& lookup = pending.Lookup;
    const std::string& clientIP = route.ClientIP;
    const std::string& name = request.Filename;
    if (!lookup.RootInPlace) {
        LogRefusal(llError, route, name, direction,
                   Format(Translate("Root directory is not available: %s"), settings_.RootDirectory));
        pool_->Metrics().Refused(TRefusalReason::Other);
        SendRefusal(route, errUndefined, "Root directory unavailable");
        return;
    }
    for (const std::string& step : lookup.Steps)
        LogRequest(llDebug, clientIP, name, direction, step);
    const std::string& resolved = lookup.Resolved;
    const std::int64_t limit = static_cast<std::int64_t>(settings_.MaxFileSizeMB) * 1048576;
    if (direction == tdGet) {
        if (!lookup.FileFound) {
            Refuse(TRefusalReason::NotFound, route, name, tdGet, Translate("File not found"),
                   errFileNotFound, "File not found");
            return;
        }
        const auto size = static_cast<std::uint64_t>(lookup.Size);
        if (settings_.MaxFileSizeMB > 0 && size > static_cast<std::uint64_t>(limit)) {
            Refuse(TRefusalReason::Size, route, name, tdGet,
                   Format(Translate("File exceeds size limit (%d MB)"), settings_.MaxFileSizeMB),
                   errUndefined, "File too large");
            return;
        }
    } else if (settings_.MaxFileSizeMB > 0 && request.Options.HasTransferSize &&
               request.Options.TransferSize > limit) {
        Refuse(TRefusalReason::Size, route, name, tdPut,
               Format(Translate("Transfer size exceeds limit (%d MB)"), settings_.MaxFileSizeMB),
               errUndefined, "File too large");
        return;
    }
    std::string refusal, error;
    if (pool_->AddTransfer(clientIP, route.ClientPort, direction, name, resolved, request.Mode,
                           request.Options, refusal, error, route.LocalIP,
                           settings_.SinglePort ? route.ListeningPort : 0, &pending.Lookup.Opened) != nullptr)
        return;
    if (!refusal.empty()) {
        pool_->Metrics().Refused(TRefusalReason::Limits);
        SendRefusal(route, errUndefined, refusal);
        return;
    }
    if (error.empty())
        return; // a repeat of a running transfer's request, noticed at admission
    // Short of descriptors or transfer ports itself, not at a limit of the operator's: the request
    // waits for a running transfer to let go of what it holds. Answered then, its client is served
    // a moment later; an ERROR would end its attempt (a PXE client's boot) for nothing.
    if (pool_->RunningCount() > 0 && WaitForTurn(pending.Packet, route))
        return;
    // The transfer could not be set up (out of descriptors, threads or transfer ports). The client is
    // told, so that it need not wait out its time-outs; the text names no reason of the server's.
    LogRefusal(llError, route, name, direction,
               Format(Translate("Transfer: %s failed: %s"), DirectionName(direction), error));
    pool_->Metrics().Refused(TRefusalReason::Other);
    SendRefusal(route, errUndefined, "Server busy, try again later");
}

} // namespace tarnvale
