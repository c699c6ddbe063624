#include "core/Server.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <thread>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/OSUtil.h"
#include "common/PathUtils.h"
#include "common/Settings.h"
#include "core/Packet.h"
#include "core/StaleUploads.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

constexpr auto ErrorPause = std::chrono::milliseconds(100);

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

TTFTPListenThread::TTFTPListenThread(TTFTPServer& server, TUDPBlockSocket& socket)
    : server_(server), socket_(socket) {}

TTFTPListenThread::~TTFTPListenThread() {
    Terminate();
    thread_.Join();
}

bool TTFTPListenThread::Start(std::string& error) {
    return thread_.Start([this] { Run(); }, StackSize, error);
}

void TTFTPListenThread::Terminate() {
    terminated_.store(true, std::memory_order_release);
    socket_.Wake();
}

void TTFTPListenThread::Run() {
    auto buffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    while (!terminated_.load(std::memory_order_acquire)) {
        try {
            std::size_t length = 0;
            if (socket_.Receive(ReceiveTimeoutMs, buffer.get(), MaxDatagramSize, length)) {
                // Shorter datagrams cannot be requests and are dropped without a trace.
                if (length >= 4)
                    server_.HandleRequest(std::string_view(buffer.get(), length), socket_.SenderAddress(),
                                          socket_.SenderPort());
                continue;
            }
            const int error = socket_.LastError();
            // An empty datagram is as harmless as a short one: pausing for it would let anyone slow
            // the listener down with a stream of them.
            if (error == SocketErrorTimedOut || error == SocketErrorEmptyDatagram)
                continue;
            if (error == SocketErrorWoken || terminated_.load(std::memory_order_acquire))
                break;
            std::this_thread::sleep_for(ErrorPause);
        } catch (...) {
            if (!terminated_.load(std::memory_order_acquire))
                std::this_thread::sleep_for(ErrorPause);
        }
    }
}

// ---- Server ----

TTFTPServer::TTFTPServer(const TSettings& settings)
    : settings_(settings), pool_(std::make_unique<TTFTPConnectionPool>(settings)) {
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
    std::lock_guard guard(stateLock_);
    if (state_ == state)
        return;
    state_ = state;
    if (OnStateChange)
        OnStateChange(State());
}

void TTFTPServer::Log(TLogLevel level, const std::string& message) {
    LogRequest(level, "", "", tdGet, message);
}

void TTFTPServer::LogRequest(TLogLevel level, const std::string& clientIP, const std::string& filename,
                             TTransferDirection direction, const std::string& message) {
    if (OnLog)
        OnLog(MakeLogEntry(level, message, clientIP, filename, direction));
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
    auto listener = std::make_unique<TTFTPListenThread>(*this, *socket);
    std::string error;
    if (!listener->Start(error)) {
        Log(llWarning, Format(Translate("Cannot bind to %s:%d - %s"), address, port, error));
        return false;
    }
    sockets_.push_back(std::move(socket));
    listeners_.push_back(std::move(listener));
    Log(llInfo, Format(Translate("Listening on %s:%d"), address, port));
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
    pool_->SetRootDirectory(root_);
    return true;
}

void TTFTPServer::StopListeners() {
    // All are asked first so that they wind down in parallel.
    for (auto& listener : listeners_)
        listener->Terminate();
    for (auto& listener : listeners_)
        listener->WaitFor();
    listeners_.clear();
}

void TTFTPServer::Stop() {
    if (State() == ssStopped)
        return;
    SetState(ssStopping);
    Log(llInfo, Translate("Server stopping"));
    StopListeners();
    for (auto& socket : sockets_)
        socket->Close();
    sockets_.clear();
    pool_->CancelAll();
    if (!pool_->WaitForAll(10000))
        Log(llWarning, Translate("Some transfers did not complete in time"));
    pool_->Cleanup();
    SetState(ssStopped);
    Log(llInfo, Translate("Server stopped"));
}

void TTFTPServer::SendRefusal(const std::string& clientIP, std::uint16_t clientPort, std::uint8_t code,
                              const std::string& text) {
    // From a fresh port: the listening port only ever receives requests.
    TUDPBlockSocket socket;
    const bool ipv6 = IsIPv6Text(clientIP);
    socket.SelectFamily(ipv6 ? TAddrFamily::IPv6 : TAddrFamily::IPv4);
    if (!socket.BindTo(ipv6 ? "::" : "0.0.0.0", "0") || !socket.SetPeer(clientIP, std::to_string(clientPort)))
        return;
    std::string packet;
    BuildErrorPacket(packet, code, text);
    socket.SendDatagram(packet);
}

void TTFTPServer::Refuse(const std::string& clientIP, std::uint16_t clientPort, const std::string& filename,
                         TTransferDirection direction, const std::string& logMessage, std::uint8_t code,
                         const std::string& text) {
    LogRequest(llWarning, clientIP, filename, direction, logMessage);
    SendRefusal(clientIP, clientPort, code, text);
}

void TTFTPServer::HandleRequest(std::string_view packet, const std::string& clientIP,
                                std::uint16_t clientPort) {
    const std::uint16_t opcode = GetOpcode(packet);
    if (opcode != opRRQ && opcode != opWRQ) {
        LogRequest(llWarning, clientIP, "", tdGet, Format(Translate("Invalid opcode %d on port 69"), opcode));
        return;
    }
    const TTransferDirection direction = opcode == opRRQ ? tdGet : tdPut;
    TRequest request;
    if (!(direction == tdGet ? ParseReadRequest(packet, request) : ParseWriteRequest(packet, request))) {
        Refuse(clientIP, clientPort, "", direction,
               Translate(direction == tdGet ? "Invalid RRQ packet" : "Invalid WRQ packet"),
               errIllegalOperation, "Invalid request");
        return;
    }
    const std::string& name = request.Filename;
    if (!matcher_.IsAllowed(clientIP)) {
        Refuse(clientIP, clientPort, name, direction, Translate("IP address blocked"), errAccessViolation,
               "Access denied");
        return;
    }
    const std::uint8_t mode = settings_.TransferMode;
    if (!(mode == 0 || (mode == 1 && direction == tdGet) || (mode == 2 && direction == tdPut))) {
        Refuse(clientIP, clientPort, name, direction,
               Format(Translate("%s not allowed"), DirectionName(direction)), errAccessViolation,
               "Operation not permitted");
        return;
    }
    std::string resolved, pathError;
    const TPathValidationResult validation =
        TPathUtils::ValidatePath(settings_.RootDirectory, name, resolved, pathError);
    if (validation != pvOK) {
        const bool violation =
            validation == pvTraversal || validation == pvAbsolute || validation == pvOutsideRoot;
        Refuse(clientIP, clientPort, name, direction, Format(Translate("Invalid path: %s"), pathError),
               violation ? errAccessViolation : errFileNotFound,
               violation ? "Access denied" : "Invalid filename");
        return;
    }
    if (!settings_.IsExtensionAllowed(RequestedExtension(name))) {
        Refuse(clientIP, clientPort, name, direction, Translate("File extension not allowed"),
               errAccessViolation, "File type not allowed");
        return;
    }
    if (!root_->IsInPlace()) {
        // Never recreated: an emptied mount point or a removed tree is not where files belong.
        LogRequest(llError, clientIP, name, direction,
                   Format(Translate("Root directory is not available: %s"), settings_.RootDirectory));
        SendRefusal(clientIP, clientPort, errUndefined, "Root directory unavailable");
        return;
    }
    const std::int64_t limit = static_cast<std::int64_t>(settings_.MaxFileSizeMB) * 1048576;
    if (direction == tdGet) {
        // The same resolution as the transfer's: a link out of the root is no file.
        struct stat info {};
        if (!root_->Stat(root_->RelativeName(resolved), info) || S_ISDIR(info.st_mode)) {
            Refuse(clientIP, clientPort, name, tdGet, Translate("File not found"), errFileNotFound,
                   "File not found");
            return;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (settings_.MaxFileSizeMB > 0 && size > static_cast<std::uint64_t>(limit)) {
            Refuse(clientIP, clientPort, name, tdGet,
                   Format(Translate("File exceeds size limit (%d MB)"), settings_.MaxFileSizeMB),
                   errUndefined, "File too large");
            return;
        }
    } else if (settings_.MaxFileSizeMB > 0 && request.Options.HasTransferSize &&
               request.Options.TransferSize > limit) {
        Refuse(clientIP, clientPort, name, tdPut,
               Format(Translate("Transfer size exceeds limit (%d MB)"), settings_.MaxFileSizeMB),
               errUndefined, "File too large");
        return;
    }
    std::string refusal, error;
    if (pool_->AddTransfer(clientIP, clientPort, direction, name, resolved, request.Mode, request.Options,
                           refusal, error) != nullptr)
        return;
    if (!refusal.empty()) {
        SendRefusal(clientIP, clientPort, errUndefined, refusal);
        return;
    }
    // The transfer could not be set up (typically out of descriptors): say so, and give the system a
    // moment before the next request.
    LogRequest(llError, clientIP, name, direction,
               Format(Translate("Transfer: %s failed: %s"), DirectionName(direction), error));
    std::this_thread::sleep_for(ErrorPause);
}

} // namespace tarnvale
