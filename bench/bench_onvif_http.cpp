// The ONVIF HTTP transport reading 1, 4 and 15 MiB replies that a peer on
// loopback delivers at once, chunked in 8 KiB chunks and with a length,
// against the same bytes read plainly from a socket in the same run. A
// transport whose cost is linear in the reply's size keeps the same time
// per MiB, and the same ratio to the plain read, at every size.
//
// Run by hand: build/bin/bench_onvif_http

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.h"
#include "core/os_socket.h"
#include "support/raw_http_peer.h"
#include "video/onvif_http.h"
#include "video/onvif_soap.h"

namespace {

using core::net::Socket;
using core::net::SocketError;
using namespace std::chrono_literals;
namespace http = video::onvif_http;

const QString LOOPBACK = QStringLiteral("127.0.0.1");
const QByteArray SOAP_TYPE = "application/soap+xml; charset=utf-8";
constexpr qsizetype MIB = 1024 * 1024;
constexpr qsizetype CHUNK = 8 * 1024;

QByteArray request_body()
{
    static const QByteArray body = video::onvif_soap::detail::build_envelope(
        video::onvif_soap::ServiceKind::Ptz, QStringLiteral("GetPresets"), {{"ProfileToken", "Profile_1"}}, {},
        QByteArray(), QDateTime::currentDateTimeUtc());
    return body;
}

// A GetPresets reply of about `size` bytes of presets.
QByteArray reply_of(qsizetype size, bool chunked)
{
    QByteArray body;
    body.reserve(size + 256);
    for (int i = 0; body.size() < size; ++i)
        body += "<tptz:Preset token=\"" + QByteArray::number(i) + "\"><tt:Name>Preset " + QByteArray::number(i)
              + "</tt:Name></tptz:Preset>";
    body.truncate(size);
    QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: " + SOAP_TYPE + "\r\n";
    if (!chunked)
        return out + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (qsizetype pos = 0; pos < body.size(); pos += CHUNK) {
        const QByteArray chunk = body.mid(pos, CHUNK);
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

support::RawHttpPeer& peer()
{
    static support::RawHttpPeer p;
    return p;
}

// The same request and reply on a plain socket: every byte read until the
// peer closes, in reads of the transport's size, and nothing parsed.
qsizetype plain_read()
{
    static const QByteArray request = "POST / HTTP/1.1\r\nContent-Length: "
                                    + QByteArray::number(request_body().size()) + "\r\n\r\n" + request_body();
    SocketError error;
    Socket socket = Socket::connect_tcp(LOOPBACK, peer().port(), 2.0, &error);
    socket.send_all(request.constData(), std::size_t(request.size()), &error);
    QByteArray data;
    char buffer[16 * 1024];
    for (;;) {
        const std::int64_t n = socket.receive(buffer, sizeof buffer, &error);
        if (n <= 0)
            break;
        data.append(buffer, qsizetype(n));
    }
    benchmark::DoNotOptimize(data.constData());
    return data.size();
}

void BM_PlainRead(benchmark::State& state)
{
    const QByteArray reply = reply_of(state.range(0) * MIB, state.range(1) != 0);
    peer().set_reply(reply);
    for (auto _ : state) {
        if (plain_read() != reply.size())
            state.SkipWithError("the plain read lost bytes");
    }
}

// post() with a time-out long enough for any transport to finish.
void BM_Post(benchmark::State& state)
{
    const qsizetype size = state.range(0) * MIB;
    peer().set_reply(reply_of(size, state.range(1) != 0));
    for (auto _ : state) {
        try {
            const http::Reply reply =
                http::post(LOOPBACK, peer().port(), "/", SOAP_TYPE, request_body(), {4000ms, 600000ms, true});
            if (reply.body.size() != size)
                state.SkipWithError("the reply lost bytes");
            benchmark::DoNotOptimize(reply.body.constData());
        } catch (const http::HttpError& error) {
            state.SkipWithError(error.what());
        }
    }
}

void sizes_and_framings(benchmark::internal::Benchmark* b)
{
    for (const int chunked : {1, 0}) {
        for (const int mib : {1, 4, 15})
            b->Args({mib, chunked});
    }
}

BENCHMARK(BM_PlainRead)->Apply(sizes_and_framings)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Post)->Apply(sizes_and_framings)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Prints each median post() time per MiB and against the plain read of the
// same bytes, and how much longer 4 and 15 MiB take than 1 MiB.
class RatioReporter : public bench::MedianReporter {
public:
    void Finalize() override
    {
        MedianReporter::Finalize();
        for (const char* chunked : {"1", "0"}) {
            std::printf("%s:\n", std::string(chunked) == "1" ? "chunked in 8 KiB chunks" : "with a length");
            const std::optional<double> one = median(std::string("BM_Post/1/") + chunked);
            for (const char* mib : {"1", "4", "15"}) {
                const std::string args = std::string(mib) + "/" + chunked;
                const std::optional<double> post = median("BM_Post/" + args);
                const std::optional<double> plain = median("BM_PlainRead/" + args);
                if (!post || !plain) {
                    std::printf("  %2s MiB: no figure\n", mib);
                    continue;
                }
                std::printf("  %2s MiB: post %9.2f ms = %7.2f ms per MiB = %6.2f x the plain read (%6.2f ms)", mib,
                            *post * 1e3, *post * 1e3 / std::stod(mib), *post / *plain, *plain * 1e3);
                if (one)
                    std::printf("; %6.2f x 1 MiB (linear: %s)", *post / *one, mib);
                std::printf("\n");
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The allocator's first large blocks are slow to come by; they are not
    // charged to the first benchmark.
    peer().set_reply(reply_of(15 * MIB, true));
    plain_read();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
