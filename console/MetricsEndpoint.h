#pragma once
// The metrics endpoint: /metrics in the Prometheus text format, served by prometheus-cpp's HTTP
// server on threads of its own. A scrape only reads the counters' atomics (core/Metrics.h), so it
// never holds up an event loop, however often or slowly it comes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ListenAddress.h"

namespace prometheus {
class Exposer;
}

namespace tarnvale {

class TMetrics;
class TMetricsCollector;

class TMetricsEndpoint {
public:
    // What a scrape reads besides the counters; each must be safe to call from any thread.
    struct TSources {
        const TMetrics* Metrics = nullptr;
        std::function<std::uint64_t()> ConsoleLinesDropped;
        std::function<std::uint64_t()> LogLinesDropped; // empty without a log file
    };

    TMetricsEndpoint();
    // Stops serving and waits for a scrape in progress, before the sources may go.
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    // False with the reason when the address cannot be listened on.
    bool Start(const TListenAddress& address, TSources sources, std::string& error);
    // The port bound (the one chosen when the address asked for port 0).
    std::uint16_t Port() const { return port_; }

    // Whether the HTTP library was built to listen on IPv6 addresses.
    static bool SupportsIPv6();

private:
    std::shared_ptr<TMetricsCollector> collector_;
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::uint16_t port_ = 0;
};

} // namespace tarnvale
