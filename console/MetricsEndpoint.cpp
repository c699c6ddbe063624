/*
 * Serves the server's counters over HTTP in the Prometheus text format. Start checks IPv6 support,
 * builds a TMetricsCollector from the sources and starts a prometheus-cpp Exposer on the address,
 * with two threads and a log hook that keeps the library's first message so that a failed start
 * can report why. At each scrape the collector takes one metrics snapshot and turns it into
 * families for the process, transfers, refusals, data and resources. The destructor stops the
 * exposer before the collector goes, since the exposer's threads call into it.
 */
#include "console/MetricsEndpoint.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/Metrics.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// mg_check_feature's bit for IPv6 listening sockets.
constexpr unsigned CivetwebFeatureIPv6 = 8;

// The order in which each per-direction family gets its samples; index 0 is downloads and 1 is
// uploads, as computed below.
constexpr TTransferDirection kAllDirections[] = {tdGet, tdPut};

// What the HTTP library reported while the endpoint was being started on this thread; its messages
// go nowhere else (not to standard error, past the console's own output).
thread_local std::string lastLibraryMessage;

// Installed as civetweb's log_message hook; returning 1 marks the message as handled, so the
// library does not print it itself.
int TakeLibraryMessage(const mg_connection*, const char* message) {
    // The first message names the cause (the bind's error); later ones only the consequence.
    if (message != nullptr && lastLibraryMessage.empty())
        lastLibraryMessage = message;
    return 1;
}

// Zero-initialised so every other hook stays unset; only the log hook is used.
CivetCallbacks LibraryCallbacks() {
    CivetCallbacks callbacks{};
    callbacks.log_message = &TakeLibraryMessage;
    return callbacks;
}

MetricFamily Family(const char* name, const char* help, MetricType type) {
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// Fills both the counter and the gauge value, so one helper serves either kind; the family's type
// decides which one is written out.
ClientMetric Sample(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    metric.gauge.value = value;
    return metric;
}

// The snapshot holds a count per bucket, while Prometheus wants cumulative counts. For example,
// bounds {0.1, 1}, buckets {3, 2} and Count 7 give (0.1: 3), (1: 5), (+Inf: 7). The +Inf bucket
// takes Count, so samples above the last bound are included. Buckets needs at least as many
// entries as Bounds.
ClientMetric HistogramSample(const THistogramSnapshot& histogram,
                             std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.histogram.sample_count = histogram.Count;
    metric.histogram.sample_sum = histogram.Sum;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < histogram.Bounds.size(); ++i) {
        cumulative += histogram.Buckets[i];
        metric.histogram.bucket.push_back({cumulative, histogram.Bounds[i]});
    }
    metric.histogram.bucket.push_back({histogram.Count, std::numeric_limits<double>::infinity()});
    return metric;
}

double AsDouble(std::uint64_t value) {
    return static_cast<double>(value);
}

} // namespace

// Turns the counters into metric families at each scrape: no state of its own beyond the sources.
class TMetricsCollector : public prometheus::Collectable {
public:
    // The start time is fixed once, in seconds with millisecond precision: 12,345 ms becomes
    // 12.345.
    explicit TMetricsCollector(TMetricsEndpoint::TSources sources)
        : sources_(std::move(sources)),
          startTime_(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()) /
                     1000.0) {}

    std::vector<MetricFamily> Collect() const override {
        // One snapshot for every family, so that the values of a single scrape agree with each
        // other.
        const TMetricsSnapshot snapshot = sources_.Metrics->Snapshot();
        std::vector<MetricFamily> families;
        AddProcess(families);
        AddTransfers(families, snapshot);
        AddRefusals(families, snapshot);
        AddData(families, snapshot);
        AddResources(families, snapshot);
        return families;
    }

private:
    void AddProcess(std::vector<MetricFamily>& families) const {
        auto build = Family("tarnvale_build_info",
                            "Always 1; the version of the running server is its label.", MetricType::Gauge);
        // The build's TARNVALE_VERSION is carried as the label; the value itself is constant.
        build.metric.push_back(Sample(1, {{"version", TARNVALE_VERSION}}));
        families.push_back(std::move(build));
        auto start = Family("process_start_time_seconds",
                            "Start time of the process since the Unix epoch in seconds.", MetricType::Gauge);
        start.metric.push_back(Sample(startTime_));
        families.push_back(std::move(start));
    }

    static void AddTransfers(std::vector<MetricFamily>& families, const TMetricsSnapshot& snapshot) {
        auto running =
            Family("tarnvale_transfers_running", "Transfers exchanging data now.", MetricType::Gauge);
        auto started = Family("tarnvale_transfers_started_total", "Transfers admitted and started.",
                              MetricType::Counter);
        auto ended = Family("tarnvale_transfers_ended_total", "Transfers ended, by how they ended.",
                            MetricType::Counter);
        auto duration = Family("tarnvale_transfer_duration_seconds",
                               "Time from a transfer's admission to its end.", MetricType::Histogram);
        for (const TTransferDirection direction : kAllDirections) {
            // Index into the per-direction arrays of the snapshot: 1 for uploads, 0 for downloads.
            const std::size_t d = direction == tdPut ? 1 : 0;
            const ClientMetric::Label label{"direction", DirectionLabel(direction)};
            running.metric.push_back(Sample(AsDouble(snapshot.Running(direction)), {label}));
            started.metric.push_back(Sample(AsDouble(snapshot.Started[d]), {label}));
            // One sample for each outcome of each direction, labelled with both, including
            // outcomes that have a count of zero.
            for (std::size_t o = 0; o < kOutcomes; ++o)
                ended.metric.push_back(
                    Sample(AsDouble(snapshot.Ended[d][o]),
                           {label, {"outcome", OutcomeLabel(static_cast<TTransferOutcome>(o))}}));
            duration.metric.push_back(HistogramSample(snapshot.Duration[d], {label}));
        }
        families.push_back(std::move(running));
        families.push_back(std::move(started));
        families.push_back(std::move(ended));
        families.push_back(std::move(duration));
    }

    static void AddRefusals(std::vector<MetricFamily>& families, const TMetricsSnapshot& snapshot) {
        auto refused =
            Family("tarnvale_requests_refused_total",
                   "Requests answered with an error instead of a transfer, by reason.", MetricType::Counter);
        // Each reason gets a sample even at zero, so the full set of label values appears from the
        // first scrape on.
        for (std::size_t r = 0; r < kRefusalReasons; ++r)
            refused.metric.push_back(
                Sample(AsDouble(snapshot.Refused[r]),
                       {{"reason", RefusalReasonLabel(static_cast<TRefusalReason>(r))}}));
        families.push_back(std::move(refused));
    }

    static void AddData(std::vector<MetricFamily>& families, const TMetricsSnapshot& snapshot) {
        auto sent = Family("tarnvale_data_sent_bytes_total",
                           "File data sent to clients in DATA blocks (downloads).", MetricType::Counter);
        // Bytes[0] counts downloads and Bytes[1] uploads, matching the help texts.
        sent.metric.push_back(Sample(AsDouble(snapshot.Bytes[0])));
        auto received =
            Family("tarnvale_data_received_bytes_total",
                   "File data received from clients in DATA blocks (uploads).", MetricType::Counter);
        received.metric.push_back(Sample(AsDouble(snapshot.Bytes[1])));
        auto resent =
            Family("tarnvale_data_blocks_resent_total",
                   "DATA blocks sent again after a time-out or as a probe for a lost window's tail.",
                   MetricType::Counter);
        resent.metric.push_back(Sample(AsDouble(snapshot.BlocksResent)));
        auto roundTrip = Family("tarnvale_round_trip_seconds",
                                "Smoothed round trip of a window measured by each download, at its end.",
                                MetricType::Histogram);
        roundTrip.metric.push_back(HistogramSample(snapshot.RoundTrip));
        families.push_back(std::move(sent));
        families.push_back(std::move(received));
        families.push_back(std::move(resent));
        families.push_back(std::move(roundTrip));
    }

    void AddResources(std::vector<MetricFamily>& families, const TMetricsSnapshot& snapshot) const {
        auto dropped = Family("tarnvale_output_lines_dropped_total",
                              "Console and log file lines dropped because their writer fell behind.",
                              MetricType::Counter);
        // Each source of dropped lines is optional: an unset one leaves its label out, and with
        // neither set the family has no samples.
        if (sources_.ConsoleLinesDropped)
            dropped.metric.push_back(
                Sample(AsDouble(sources_.ConsoleLinesDropped()), {{"output", "console"}}));
        if (sources_.LogLinesDropped)
            dropped.metric.push_back(Sample(AsDouble(sources_.LogLinesDropped()), {{"output", "log_file"}}));
        families.push_back(std::move(dropped));
        auto limit =
            Family("tarnvale_open_files_limit", "The process's soft limit of open files.", MetricType::Gauge);
        limit.metric.push_back(Sample(AsDouble(snapshot.OpenFilesLimit)));
        auto allowed =
            Family("tarnvale_open_files_transfers_allowed",
                   "Simultaneous transfers the open files limit leaves room for.", MetricType::Gauge);
        allowed.metric.push_back(Sample(static_cast<double>(snapshot.TransfersAllowedByOpenFiles)));
        families.push_back(std::move(limit));
        families.push_back(std::move(allowed));
    }

    const TMetricsEndpoint::TSources sources_;
    const double startTime_;
};

TMetricsEndpoint::TMetricsEndpoint() = default;

TMetricsEndpoint::~TMetricsEndpoint() {
    // The server's threads end with it; only then may the collector and its sources go.
    exposer_.reset();
}

// Asks civetweb at run time whether this build can listen on IPv6 addresses.
bool TMetricsEndpoint::SupportsIPv6() {
    return mg_check_feature(CivetwebFeatureIPv6) != 0;
}

bool TMetricsEndpoint::Start(const TListenAddress& address, TSources sources, std::string& error) {
    // An IPv6 address is refused up front with a clear reason, rather than left to fail inside the
    // library.
    if (address.IPv6 && !SupportsIPv6()) {
        error = Translate("the HTTP library of this build cannot listen on IPv6 addresses");
        return false;
    }
    // The collector is made before the exposer and shared with it, so it lives for as long as the
    // exposer may scrape.
    collector_ = std::make_shared<TMetricsCollector>(std::move(sources));
    try {
        // Two threads: a scrape and a second scraper (or a health check) are served at once.
        static const CivetCallbacks callbacks = LibraryCallbacks();
        // Clears any message left by an earlier start on this thread, so that only this attempt's
        // cause is reported.
        lastLibraryMessage.clear();
        exposer_ = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address.Text(), "num_threads", "2"}, &callbacks);
        exposer_->RegisterCollectable(collector_);
        const std::vector<int> ports = exposer_->GetListeningPorts();
        // Records the port actually bound, which can differ from the one asked for (for instance
        // port 0). It falls back to the requested port when the library reports none.
        port_ = ports.empty() ? address.Port : static_cast<std::uint16_t>(ports.front());
        return true;
    } catch (const std::exception& failure) {
        // The exception says only that the HTTP server could not be made; the library's own message
        // says why (the bind's error, as a rule).
        error = lastLibraryMessage.empty() ? failure.what() : lastLibraryMessage;
    } catch (...) {
        // An exception of another type carries no text, so only the library's message is left, and
        // it may be empty.
        error = lastLibraryMessage;
    }
    // A failed start leaves no exposer behind; the collector stays until the next Start or
    // destruction.
    exposer_.reset();
    return false;
}

} // namespace tarnvale
