#include <QtTest>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <memory>

#include "core/os_socket.h"
#include "support/fake_onvif_camera.h"
#include "support/os_error_text.h"
#include "support/raw_http_peer.h"
#include "video/onvif_http.h"
#include "video/onvif_soap.h"

using core::net::Socket;
using core::net::SocketError;
using support::FakeOnvifCamera;
using support::OnvifFraming;
using support::OnvifReply;
using namespace std::chrono_literals;
namespace http = video::onvif_http;

namespace {

// Machines without a hosts file (a bare container) do not know localhost.
bool localhost_resolves()
{
    // The error is dropped on purpose: a failed lookup gives no matching address, which reads as
    // false and makes the caller skip.
    core::net::SocketError err;
    return core::net::resolve_ipv4(QStringLiteral("localhost"), 2.0, &err).contains(QStringLiteral("127.0.0.1"));
}

// Used in two roles: sent as the type of the request, and expected back as the type of the fake
// camera's normal reply.
const QByteArray SOAP_TYPE = "application/soap+xml; charset=utf-8";

// Goes to the envelope builder directly, without an OnvifCamera, so that a failure here points at
// the HTTP layer. The message is built anew with the current time on every call.
QByteArray capabilities_request()
{
    return video::onvif_soap::detail::build_envelope(video::onvif_soap::ServiceKind::Device,
                                                     QStringLiteral("GetCapabilities"), {{"Category", "All"}}, {},
                                                     QByteArray(), QDateTime::currentDateTimeUtc());
}

// The text of the HttpError that post() throws, or "(no error)".
QString post_error(const QString& host, std::int64_t port, const http::Limits& limits = {})
{
    // Only HttpError becomes text. Another exception type leaves this helper and must not be
    // expected as a string by the tests.
    try {
        http::post(host, port, video::onvif_soap::DEVICE_SERVICE_PATH, SOAP_TYPE, capabilities_request(), limits);
    } catch (const http::HttpError& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no error)");
}

// A listener whose one-place queue is taken, so the next handshake to it
// goes unanswered.
struct SilentHost {
    // Both sockets have to stay open for as long as the host should be silent: the listener keeps
    // the port, and the queued connection, which is never accepted, keeps the single place. A test
    // therefore holds the whole struct in scope during its request.
    Socket listener;
    Socket queued;
    int port = 0;

    // Returns true only after a trial connection has shown that the port really is silent. False
    // means that a socket call failed or that this system lets further handshakes through, and
    // then the port must not be used for a time-out test.
    bool start()
    {
        SocketError error;
        listener = Socket::open_tcp4(&error);
        // Port 0 lets the system choose a free port, so the number can be read only after the
        // bind. The backlog of 0 keeps the queue as short as the system allows.
        if (!listener.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &error) || !listener.listen(0, &error))
            return false;
        port = listener.local_port();
        queued = Socket::begin_connect(QStringLiteral("127.0.0.1"), port, &error);
        if (queued.wait_connected(2.0, &error) != 1)
            return false;
        // The probe must still be waiting after 0.1 s, which is the result 0. A result of 1 would
        // mean connected, as in the check above. It never got a place in the queue, so closing it
        // on return leaves the queue as full as before.
        Socket probe = Socket::begin_connect(QStringLiteral("127.0.0.1"), port, &error);
        return probe.wait_connected(0.1, &error) == 0;
    }
};

}  // namespace

// Qt Test runs the private slots as tests and calls init() and cleanup() around every data row. A
// slot whose name ends in _data fills the table for the slot of the same name, and QFETCH reads
// one row of it by column name.
class TstOnvifHttp : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeOnvifCamera> camera;

private slots:
    void init()
    {
        // Replies, framing and recorded requests set by one row are gone with its camera, so rows
        // do not depend on their order. If the start fails, Qt Test does not run the test slot.
        camera = std::make_unique<FakeOnvifCamera>();
        QVERIFY2(camera->start(), qPrintable(camera->last_error()));
    }

    // Harmless after connectFailures(), which has already destroyed the camera itself.
    void cleanup() { camera.reset(); }

    void everyFramingGivesTheSameReply()
    {
        QByteArray first_body;
        // The same answer is sent with its end marked by a length, by chunks and by closing.
        // Nothing of the framing may show in the reply that post() returns.
        for (const OnvifFraming framing : {OnvifFraming::ContentLength, OnvifFraming::Chunked, OnvifFraming::UntilClose}) {
            camera->set_framing(framing);
            const http::Reply reply = http::post(camera->host(), camera->port(), video::onvif_soap::DEVICE_SERVICE_PATH,
                                                 SOAP_TYPE, capabilities_request());
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.reason, QByteArray("OK"));
            QCOMPARE(reply.content_type, SOAP_TYPE);
            QVERIFY(reply.body.contains("GetCapabilitiesResponse"));
            // The first pass only stores the body and compares it with itself. The second and
            // third passes do the real comparison.
            if (first_body.isEmpty())
                first_body = reply.body;
            QCOMPARE(reply.body, first_body);
        }
        const std::vector<support::OnvifRequest> requests = camera->requests();
        // Three calls must give exactly three requests, so a silent repeat after a reply would
        // fail here.
        QCOMPARE(requests.size(), std::size_t(3));
        QCOMPARE(requests.front().path, QByteArray("/onvif/device_service"));
        QCOMPARE(requests.front().content_type, SOAP_TYPE);
    }

    // An HTTP error status is not an HttpError: post() hands back status, reason, type and body,
    // since a SOAP fault travels in the body of a 500. Exceptions are left for exchanges that
    // yield no readable reply.
    void faultStatusesComeBackAsReplies()
    {
        camera->set_reply(QString(), OnvifReply::ReceiverFault500);
        http::Reply reply = http::post(camera->host(), camera->port(), "/onvif/device_service", SOAP_TYPE,
                                       capabilities_request());
        QCOMPARE(reply.status, 500);
        QVERIFY(reply.body.contains("Fault"));
        camera->set_reply(QString(), OnvifReply::Unauthorized401);
        reply = http::post(camera->host(), camera->port(), "/onvif/device_service", SOAP_TYPE, capabilities_request());
        QCOMPARE(reply.status, 401);
        QCOMPARE(reply.reason, QByteArray("Unauthorized"));
        QCOMPARE(reply.content_type, QByteArray("text/html"));
    }

    void brokenRepliesFail_data()
    {
        // The enum travels as an int, which Qt's meta-type system knows without registration, and
        // is cast back in the test.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("closed before replying") << int(OnvifReply::CloseBeforeReply)
                                                << "the camera closed the connection without replying";
        QTest::newRow("garbage") << int(OnvifReply::Garbage) << "the camera's reply is not HTTP";
    }

    void brokenRepliesFail()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        camera->set_reply(QString(), OnvifReply(mode));
        QCOMPARE(post_error(camera->host(), camera->port()), error);
    }

    void rawReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        // With true the peer leaves the connection open after its last byte, so the client has to
        // find the end of the reply by itself. If it waited for more, the 2 s limit would replace
        // the expected outcome with a time-out text.
        QTest::addColumn<bool>("keep_open");
        QTest::addColumn<QString>("outcome");  // the body, or the error
        // The 100 reply has a head of its own and no body. It must be dropped and reading must
        // start over at the next status line.
        QTest::newRow("interim reply first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody") << true
            << "body";
        // Six bytes arrive but the length says 2, so the body is "ab" and the rest is ignored. The
        // lower-case header name must be recognised too.
        QTest::newRow("length ends the body on an open connection")
            << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nabcdef") << true << "ab";
        QTest::newRow("line feeds only, HTTP/1.0, until close")
            << QByteArray("HTTP/1.0 200 OK\nContent-Type: text/xml\n\n<x/>") << false << "<x/>";
        // Sizes are hexadecimal: A announces 10 bytes, then 1 announces the "!", whose extension
        // ";x=y" is skipped, giving 11 characters. The trailer line must be read past and must not
        // end up in the body.
        QTest::newRow("chunked with upper-case size and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n1;x=y\r\n!\r\n0\r\nT: 1\r\n\r\n")
            << true << "0123456789!";
        QTest::newRow("chunked wins over a length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")
            << true << "ok";
        // Closing ends a body only when neither a length nor chunks were announced. Here 3 of 10
        // bytes arrived, so the close is an error and not a short body.
        QTest::newRow("length cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << false
            << "the camera closed the connection before the reply was complete";
        QTest::newRow("chunks cut short") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")
                                          << false << "the camera closed the connection before the reply was complete";
        QTest::newRow("headers cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Len") << false
                                           << "the camera closed the connection before the reply was complete";
        QTest::newRow("bad chunk size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << true
            << "unreadable HTTP reply (chunk size)";
        // Two lengths that disagree leave the end of the body undecided, so neither the first nor
        // the last may be picked.
        QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                     << true << "unreadable HTTP reply (Content-Length)";
        QTest::newRow("bad status") << QByteArray("HTTP/1.1 OK\r\n\r\n") << true << "unreadable HTTP reply (status line)";
        // 71680 bytes without a line end on a connection that stays open: the reader has to give
        // up by counting, because no end of line will ever come.
        QTest::newRow("endless headers") << "HTTP/1.1 200 OK\r\n" + QByteArray(70 * 1024, 'h') << true
                                         << "the camera's reply is too large";
        // This size is the largest signed 64-bit number. Added to the 1 byte already received it
        // would overflow, so a limit check must not rest on that sum.
        QTest::newRow("chunk size beyond any body")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n7fffffffffffffff\r\nb") << true
            << "the camera's reply is too large";
        QTest::newRow("announced body too large")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n") << true << "the camera's reply is too large";
        // The digits are all zeros, so the value never grows and only the length of the line can
        // stop it.
        QTest::newRow("endless chunk size")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(70 * 1024, '0') << true
            << "the camera's reply is too large";
        // 20000 short lines of 6 bytes make 120000 bytes. No single line is long, so the trailer
        // has to be bounded as a whole.
        QTest::newRow("endless trailer")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + QByteArray("T: 1\r\n").repeated(20000)
            << true << "the camera's reply is too large";

        // A head, a chunk-size line and a trailer are bounded by their own
        // bytes, however those arrive: at the bound they pass, past it not.
        const qsizetype bound = 64 * 1024;
        // The status line is 17 bytes and the length block 21, including the blank line that
        // closes the head. With 9 bytes for "X-Pad: " and its line end, a head of 65536 bytes
        // needs 65489 letters of padding.
        const QByteArray status = "HTTP/1.1 200 OK\r\n";
        const QByteArray length = "Content-Length: 2\r\n\r\n";
        const auto head_of = [&](qsizetype size) {
            return status + "X-Pad: " + QByteArray(size - status.size() - 9 - length.size(), 'p') + "\r\n" + length;
        };
        QTest::newRow("head at its bound") << head_of(bound) + "ok" << true << "ok";
        QTest::newRow("head one byte past its bound") << head_of(bound + 1) + "ok" << true
                                                      << "the camera's reply is too large";
        // The line alone is 7 + 65533 = 65540 bytes, 4 past the bound before its line end, so it
        // is too large whatever the other lines add.
        QTest::newRow("one header line past the bound")
            << status + "X-Pad: " + QByteArray(65540 - 7, 'p') + "\r\n" + length + "ok" << true
            << "the camera's reply is too large";
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The 6 bytes taken off are "2;x=" and the line end, so the line end counts towards the
        // bound. The chunk itself stays the 2 bytes "ok".
        const auto size_line = [](qsizetype size) { return "2;x=" + QByteArray(size - 6, 'e') + "\r\n"; };
        QTest::newRow("chunk-size line at its bound") << chunked + size_line(bound) + "ok\r\n0\r\n\r\n" << true << "ok";
        QTest::newRow("chunk-size line one byte past its bound")
            << chunked + size_line(bound + 1) + "ok\r\n0\r\n\r\n" << true << "the camera's reply is too large";
        // The 7 bytes taken off are "T: ", the line end and the closing blank line, so size covers
        // everything after the line of the last chunk.
        const auto trailer = [](qsizetype size) { return "T: " + QByteArray(size - 7, 't') + "\r\n\r\n"; };
        QTest::newRow("trailer at its bound") << chunked + "2\r\nok\r\n0\r\n" + trailer(bound) << true << "ok";
        QTest::newRow("trailer one byte past its bound")
            << chunked + "2\r\nok\r\n0\r\n" + trailer(bound + 1) << true << "the camera's reply is too large";
        // Blanks around a trailer field count as well.
        QTest::newRow("trailer past its bound by its blanks")
            << chunked + "2\r\nok\r\n0\r\nT: " + QByteArray(bound - 20, 't') + QByteArray(30, ' ') + "\r\n\r\n" << true
            << "the camera's reply is too large";
    }

    void rawReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, keep_open);
        QFETCH(QString, outcome);
        // The peer sends the bytes of the row as they stand. Headers and body are therefore
        // exactly what the table says, including the broken ones.
        support::RawHttpPeer peer(reply, keep_open);
        QString result;
        try {
            // The limits are, in order, the time to connect, the time to wait for the reply and
            // whether an interruption ends the waits.
            result = QString::fromUtf8(http::post(QStringLiteral("127.0.0.1"), peer.port(), "/", SOAP_TYPE,
                                                  capabilities_request(), {2000ms, 2000ms, true})
                                           .body);
        } catch (const http::HttpError& error) {
            result = QString::fromUtf8(error.what());
        }
        QCOMPARE(result, outcome);

        // The same bytes one at a time, so that every place in a reply is
        // once the end of a read.
        QString piecewise = QStringLiteral("(incomplete)");
        try {
            http::detail::ReplyReader reader;
            std::optional<http::Reply> got;
            // Stops at the first complete reply, so bytes after it are not fed: in the row with
            // length 2 the reader is done at the "b" of "abcdef".
            for (qsizetype i = 0; i < reply.size() && !got; ++i)
                got = reader.feed(reply.constData() + i, 1);
            // finish() tells the reader that the connection has closed, which completes a body
            // that runs until the close and is an error for one cut short. It is left out for open
            // connections, where no close would come.
            if (!got && !keep_open)
                got = reader.finish();
            if (got)
                piecewise = QString::fromUtf8(got->body);
        } catch (const http::HttpError& error) {
            piecewise = QString::fromUtf8(error.what());
        }
        QCOMPARE(piecewise, outcome);
    }

    void largeRepliesDeliveredAtOnceAreAccepted_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("15 MiB in 8 KiB chunks") << true;
        QTest::newRow("15 MiB with a length") << false;
    }

    void largeRepliesDeliveredAtOnceAreAccepted()
    {
        QFETCH(bool, chunked);
        QByteArray body;
        for (int i = 0; body.size() < 15 * 1024 * 1024; ++i)
            body += "<tptz:Preset token=\"" + QByteArray::number(i) + "\"><tt:Name>Preset</tt:Name></tptz:Preset>";
        // Cut to exactly 15 MiB, which is 1920 chunks of 8192 bytes. Every chunk is therefore
        // full, and the fixed size written before it below is right for the last one too.
        body.truncate(15 * 1024 * 1024);
        QByteArray reply = "HTTP/1.1 200 OK\r\n";
        if (chunked) {
            reply += "Transfer-Encoding: chunked\r\n\r\n";
            for (qsizetype pos = 0; pos < body.size(); pos += 8192)
                reply += QByteArray::number(8192, 16) + "\r\n" + body.mid(pos, 8192) + "\r\n";
            reply += "0\r\n\r\n";
        } else {
            reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        }
        support::RawHttpPeer peer(reply, true);
        http::Reply got;
        try {
            // Within the usual limits.
            got = http::post(QStringLiteral("127.0.0.1"), peer.port(), "/", SOAP_TYPE, capabilities_request());
        } catch (const http::HttpError& error) {
            QFAIL(error.what());
        }
        // Comparing the sizes first gives a failure that names both lengths before the contents
        // are compared.
        QCOMPARE(got.body.size(), body.size());
        QVERIFY(got.body == body);
    }

    void aSmallerBodyLimitHolds_data()
    {
        QTest::addColumn<QByteArray>("framing");
        QTest::addColumn<qsizetype>("past");  // bytes past the limit
        for (const char* framing : {"length", "chunked", "close"}) {
            // Three framings at the limit and one byte past it make six rows. The framings learn
            // the size at different moments: a length before the body, chunks in parts, and a
            // close not until the end.
            QTest::addRow("%s, at the limit", framing) << QByteArray(framing) << qsizetype(0);
            QTest::addRow("%s, one byte past it", framing) << QByteArray(framing) << qsizetype(1);
        }
    }

    void aSmallerBodyLimitHolds()
    {
        QFETCH(QByteArray, framing);
        QFETCH(qsizetype, past);
        // The fourth limit is the largest body in bytes, here 65536. A body of exactly that size
        // must pass.
        const http::Limits limits{2000ms, 2000ms, true, 64 * 1024};
        const QByteArray body(limits.max_body_bytes + past, 'b');
        QByteArray reply = "HTTP/1.1 200 OK\r\n";
        if (framing == "chunked") {
            reply += "Transfer-Encoding: chunked\r\n\r\n";
            // 65536 bytes give 13 chunks of 5000 and a last one of 536, written as 218 in
            // hexadecimal, so the size is taken from the piece and not from the step. No chunk
            // exceeds the limit alone; their sum does.
            for (qsizetype pos = 0; pos < body.size(); pos += 5000)
                reply += QByteArray::number(body.mid(pos, 5000).size(), 16) + "\r\n" + body.mid(pos, 5000) + "\r\n";
            reply += "0\r\n\r\n";
        } else if (framing == "length") {
            reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        } else {
            reply += "\r\n" + body;
        }
        support::RawHttpPeer peer(reply, framing != "close");
        QString outcome;
        try {
            outcome = QString::number(
                http::post(QStringLiteral("127.0.0.1"), peer.port(), "/", SOAP_TYPE, capabilities_request(), limits)
                    .body.size());
        } catch (const http::HttpError& error) {
            outcome = QString::fromUtf8(error.what());
        }
        QCOMPARE(outcome, past == 0 ? QString::number(body.size()) : QStringLiteral("the camera's reply is too large"));
    }

    void silentCameraTimesOut()
    {
        camera->set_reply(QString(), OnvifReply::Stall);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(post_error(camera->host(), camera->port(), {2000ms, 300ms, true}),
                 QStringLiteral("no reply from 127.0.0.1:%1 within 0.3 s").arg(camera->port()));
        // 10 ms less than the limit, to leave room for the grain of the timers. The check catches
        // a wait that gives up early.
        QVERIFY(timer.elapsed() >= 290);
    }

    void interruptionEndsTheWaits_data()
    {
        QTest::addColumn<bool>("while_connecting");
        QTest::addColumn<bool>("interruptible");
        QTest::newRow("reply wait") << false << true;
        QTest::newRow("connect wait") << true << true;
        QTest::newRow("not interruptible: the time-out ends it") << false << false;
    }

    void interruptionEndsTheWaits()
    {
        QFETCH(bool, while_connecting);
        QFETCH(bool, interruptible);
        SilentHost silent;
        if (while_connecting && !silent.start())
            QSKIP("this system completes handshakes beyond the backlog");
        camera->set_reply(QString(), OnvifReply::Stall);
        const int port = while_connecting ? silent.port : camera->port();
        QString error;
        std::unique_ptr<QThread> thread(QThread::create(
            [&] { error = post_error(QStringLiteral("127.0.0.1"), port, {5000ms, interruptible ? 5000ms : 600ms, interruptible}); }));
        thread->start();
        // Waits until the camera holds the stalled connection, so that the interruption meets the
        // wait for the reply and not the connecting.
        if (!while_connecting)
            QTRY_COMPARE(camera->stalled_connections(), 1);
        QElapsedTimer timer;
        timer.start();
        thread->requestInterruption();
        // The thread writes error, so it may be read only after the thread has ended.
        QVERIFY(thread->wait(3000));
        if (interruptible) {
            QCOMPARE(error, QStringLiteral("the request was interrupted"));
            // Well below the 5 s limits, so a time-out cannot pass for an interruption.
            QVERIFY(timer.elapsed() < 1000);
        } else {
            QCOMPARE(error, QStringLiteral("no reply from 127.0.0.1:%1 within 0.6 s").arg(port));
        }
    }

    void connectFailures()
    {
        SilentHost silent;
        // No skip here: a system without silent hosts leaves out this one check and still runs
        // those below.
        if (silent.start()) {
            QCOMPARE(post_error(QStringLiteral("127.0.0.1"), silent.port, {200ms, 5000ms, true}),
                     QStringLiteral("could not connect to 127.0.0.1:%1 within 0.2 s").arg(silent.port));
        }
        // The port is noted before the camera goes. Once its listener is closed the system refuses
        // connections there at once, which differs from the silent host above.
        const int closed_port = camera->port();
        camera.reset();
        QCOMPARE(post_error(QStringLiteral("127.0.0.1"), closed_port),
                 QStringLiteral("could not connect to 127.0.0.1:%1: %2")
                     .arg(QString::number(closed_port), support::os_error_text(ECONNREFUSED)));
        // The port is passed as a 64-bit number and must be checked before it is narrowed: 70000
        // cut to 16 bits would be 4464, a valid port.
        QCOMPARE(post_error(QStringLiteral("127.0.0.1"), 70000), QStringLiteral("port 70000 is outside 1-65535"));
        QCOMPARE(post_error(QStringLiteral("127.0.0.1"), 0), QStringLiteral("port 0 is outside 1-65535"));
        // The top-level name "invalid" is reserved and never resolves. Only the start is compared,
        // since the rest may depend on the system's resolver.
        QVERIFY(post_error(QStringLiteral("camera.invalid"), 80).startsWith("could not resolve camera.invalid"));
    }

    void namesAndBracketedAddressesResolve()
    {
        // Brackets are accepted around an IPv4 address as well and must be taken off before
        // connecting.
        QCOMPARE(post_error(QStringLiteral("[127.0.0.1]"), camera->port()), QStringLiteral("(no error)"));
        if (!localhost_resolves())
            QSKIP("this machine does not resolve localhost to 127.0.0.1");
        // "localhost" may name ::1 first, where nothing listens; the next
        // address is tried.
        QCOMPARE(post_error(QStringLiteral("localhost"), camera->port()), QStringLiteral("(no error)"));
    }

    void nameLookupsDoNotWaitForTheSharedPool()
    {
        if (!localhost_resolves())
            QSKIP("this machine does not resolve localhost to 127.0.0.1");
        // Qt's shared pool full of the program's own work: a camera named
        // by its host name is still reached.
        QThreadPool* shared = QThreadPool::globalInstance();
        QSemaphore gate;
        // One blocked job per thread leaves the pool no free worker. A lookup queued there could
        // not start, because the gate opens only after post_error() has returned.
        for (int i = 0; i < shared->maxThreadCount(); ++i)
            shared->start([&gate] { gate.acquire(); });
        const QString error = post_error(QStringLiteral("localhost"), camera->port(), {1000ms, 2000ms, true});
        // The jobs hold a reference to gate, which lives on this stack. They are released and
        // waited for before the comparison, because QCOMPARE leaves the function when it fails.
        gate.release(shared->maxThreadCount());
        shared->waitForDone();
        QCOMPARE(error, QStringLiteral("(no error)"));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstOnvifHttp)
#include "tst_onvif_http.moc"
