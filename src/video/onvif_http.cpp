/*
 * Sends one HTTP POST over a socket and returns the parsed reply, under time limits and with stop
 * checks between waits. post() creates an Exchange, which fixes the deadlines at once, then
 * resolves the host, connects, sends, and collects bytes until parse_reply() finds a complete
 * reply. The parser keeps no state: each round it gets the whole buffer and gives a reply, nothing
 * yet, or an HttpError. An HTTP error status such as 404 is not a failure here and comes back as
 * an ordinary Reply. The calling thread blocks throughout; only name look-ups run elsewhere.
 */
#include "video/onvif_http.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QThread>
#include <QThreadPool>
#include <QStringList>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/logging.h"
#include "core/os_socket.h"

namespace video::onvif_http {

namespace {

using Clock = std::chrono::steady_clock;
using core::net::Socket;
using core::net::SocketError;

// How long any single wait lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds SLICE{50};

// Replies are bounded, so a peer that sends without end cannot fill memory.
constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
// Applies to the declared length, to the sum of the decoded chunks and to a body that ends with
// the connection.
constexpr qsizetype MAX_BODY_BYTES = 16 * 1024 * 1024;

core::logging::Logger& logger()
{
    static core::logging::Logger& log = core::logging::Logger::get(LOGGER_NAME);
    return log;
}

// 1500 ms gives "1.5 s".
QString seconds_text(std::chrono::milliseconds duration)
{
    return QString::number(double(duration.count()) / 1000.0) + QStringLiteral(" s");
}

// The deadlines of one request and the stop check between its waits.
class Exchange {
public:
    // The clock starts here, so look-up, connecting, sending and receiving all draw on the same
    // request timeout. The connect deadline is capped by it: a connect timeout of 10 s within a
    // request timeout of 5 s ends after 5 s.
    Exchange(const Limits& limits, QString where)
        : limits_(limits), where_(std::move(where)), start_(Clock::now()),
          deadline_(start_ + limits.request_timeout),
          connect_deadline_(std::min(deadline_, start_ + limits.connect_timeout))
    {
    }

    const QString& where() const { return where_; }
    const Limits& limits() const { return limits_; }

    void check_interruption() const
    {
        // The stop request is the flag of the calling thread, so this must run on the thread that
        // called post(), not on a pool thread.
        if (limits_.interruptible && QThread::currentThread()->isInterruptionRequested())
            throw HttpError("the request was interrupted");
    }

    // The length of the next wait before `until`, in seconds; 0 once it has passed.
    static double slice_before(Clock::time_point until)
    {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return 0.0;
        // With 20 ms left the wait is 0.02; with 3 s left it is 0.05, after which the caller
        // checks for a stop again.
        return std::chrono::duration<double>(std::min<Clock::duration>(left, SLICE)).count();
    }

    Clock::time_point deadline() const { return deadline_; }
    Clock::time_point connect_deadline() const { return connect_deadline_; }
    std::chrono::milliseconds connect_bound() const
    {
        // The bound that really applied, for the error texts.
        return std::min(limits_.connect_timeout, limits_.request_timeout);
    }

private:
    Limits limits_;
    QString where_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    Clock::time_point connect_deadline_;
};

// Removes the brackets of an IPv6 literal, "[::1]" to "::1", because the address parser wants the
// bare form; request_head() puts them back.
QString bare_host(const QString& host)
{
    if (host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

// Name look-ups cannot be cut short, so a pool thread makes them while this
// thread waits in slices; a request that gives up leaves the look-up to end
// on its own. The pool is ours and never destroyed: the program may keep
// Qt's shared pool busy, and its end waits for that pool's tasks, a hung
// look-up among them.
QThreadPool& lookup_pool()
{
    static QThreadPool* const pool = new QThreadPool;
    return *pool;
}

QStringList resolve(const QString& host, const Exchange& exchange)
{
    QHostAddress numeric;
    // A literal address needs no look-up and skips the pool.
    if (numeric.setAddress(host))
        return {numeric.toString()};

    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        QStringList addresses;
        QString error;
    };
    // Shared by the pool task and this thread: if this function throws, the task still has a valid
    // object to write its result to.
    auto lookup = std::make_shared<Lookup>();
    lookup_pool().start([lookup, host] {
        // The slow look-up runs without the mutex, so the waiting thread can go on checking its
        // deadline; only handing over the result takes the lock.
        const QHostInfo info = QHostInfo::fromName(host);
        QStringList addresses;
        for (const QHostAddress& address : info.addresses())
            addresses << address.toString();
        std::lock_guard guard(lookup->mutex);
        lookup->addresses = addresses;
        lookup->error = info.errorString();
        lookup->done = true;
        lookup->done_cv.notify_all();
    });
    std::unique_lock lock(lookup->mutex);
    // The flag is tested under the lock, so a result that arrives before the first wait is not
    // missed, and a spurious wake-up merely goes round again. The deadline is checked between
    // slices and can be overrun by about one slice.
    while (!lookup->done) {
        exchange.check_interruption();
        if (Clock::now() >= exchange.connect_deadline())
            throw HttpError(QStringLiteral("could not resolve %1 within %2")
                                .arg(host, seconds_text(exchange.connect_bound()))
                                .toStdString());
        lookup->done_cv.wait_for(lock, SLICE);
    }
    if (lookup->addresses.isEmpty())
        throw HttpError(QStringLiteral("could not resolve %1: %2").arg(host, lookup->error).toStdString());
    return lookup->addresses;
}

// Tries the addresses in order and returns the first socket that connects. They share one connect
// deadline, part of which the look-up has used already, so a slow address can use up the time of
// those after it.
Socket connect_any(const QStringList& addresses, int port, const Exchange& exchange)
{
    QString last_error;
    for (const QString& address : addresses) {
        SocketError error;
        Socket socket = Socket::begin_connect(address, port, &error);
        // 0 means still connecting, 1 connected, anything else failed. A socket that could not
        // even start counts as failed, and the next address is tried.
        int state = socket.is_open() ? 0 : -1;
        while (state == 0) {
            exchange.check_interruption();
            const double wait = Exchange::slice_before(exchange.connect_deadline());
            // Running out of time ends the whole attempt; only a refused or failed connection
            // moves on to the next address.
            if (wait <= 0.0)
                throw HttpError(QStringLiteral("could not connect to %1 within %2")
                                    .arg(exchange.where(), seconds_text(exchange.connect_bound()))
                                    .toStdString());
            state = socket.wait_connected(wait, &error);
        }
        if (state == 1)
            return socket;
        // Only the last failure is kept, so the final message names the reason for the last
        // address tried.
        last_error = error.text;
    }
    throw HttpError(QStringLiteral("could not connect to %1: %2").arg(exchange.where(), last_error).toStdString());
}

[[noreturn]] void fail_unreadable(const char* what)
{
    throw HttpError(std::string("unreadable HTTP reply (") + what + ")");
}

// The end of the header block that starts at `from` (the index after its
// blank line), or -1 while it is incomplete.
qsizetype header_end(const QByteArray& data, qsizetype from)
{
    // Accepts bare line feeds as well as CR LF and takes whichever blank line comes first. In "A:
    // b\r\n\r\n" the match is at 4 and the result is 8, the first byte of the body.
    const qsizetype crlf = data.indexOf("\r\n\r\n", from);
    const qsizetype lf = data.indexOf("\n\n", from);
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

// Decodes a chunked body that starts at `pos`: none while it is incomplete.
std::optional<QByteArray> decode_chunked(const QByteArray& data, qsizetype pos)
{
    QByteArray body;
    for (;;) {
        // Decoding restarts at the first chunk on each call, so an incomplete body needs no saved
        // position.
        const qsizetype line_end = data.indexOf('\n', pos);
        if (line_end < 0)
            return std::nullopt;
        QByteArray size_text = data.mid(pos, line_end - pos).trimmed();
        // Drops chunk extensions: "1a;x=y" leaves "1a", which is 26 bytes.
        if (const qsizetype ext = size_text.indexOf(';'); ext >= 0)
            size_text.truncate(ext);
        bool ok = false;
        const qint64 size = size_text.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            fail_unreadable("chunk size");
        // Compared by subtraction, so a huge size cannot overflow a sum; it also keeps pos + size
        // below in range.
        if (size > MAX_BODY_BYTES - body.size())
            throw HttpError("the camera's reply is too large");
        pos = line_end + 1;
        // A chunk of size 0 ends the body. Trailer fields are skipped, but the body is complete
        // only once their closing blank line has arrived.
        if (size == 0) {
            // Trailer fields up to the blank line.
            for (;;) {
                const qsizetype end = data.indexOf('\n', pos);
                if (end < 0)
                    return std::nullopt;
                const bool blank = data.mid(pos, end - pos).trimmed().isEmpty();
                pos = end + 1;
                if (blank)
                    return body;
            }
        }
        // Asks for the chunk and at least one byte of its line end, so that data.at(pos) below
        // stays in range.
        if (data.size() < pos + size + 1)
            return std::nullopt;
        body.append(data.constData() + pos, size);
        pos += size;
        // After a CR one more byte is needed before the LF can be tested.
        if (data.at(pos) == '\r') {
            if (data.size() < pos + 2)
                return std::nullopt;
            ++pos;
        }
        if (data.at(pos) != '\n')
            fail_unreadable("chunk end");
        ++pos;
    }
}

// The reply that `data` holds, none while more is to come. at_eof tells
// that the peer has closed, which ends a reply without a length.
std::optional<Reply> parse_reply(const QByteArray& data, bool at_eof)
{
    qsizetype start = 0;
    for (;;) {
        const QByteArray expected("HTTP/");
        // Compares only as many bytes as have arrived: "HT" passes for now, while a reply starting
        // with "X" is rejected at its first byte. Empty data passes and is dealt with below.
        const qsizetype seen = std::min<qsizetype>(data.size() - start, expected.size());
        if (data.mid(start, seen) != expected.left(seen))
            throw HttpError("the camera's reply is not HTTP");
        const qsizetype body_start = header_end(data, start);
        if (body_start < 0) {
            // The size limit is tested only while the header block has no end yet, counted from
            // the start of the current reply.
            if (data.size() - start > MAX_HEADER_BYTES)
                throw HttpError("the camera's reply is too large");
            if (!at_eof)
                return std::nullopt;
            if (data.isEmpty())
                throw HttpError("the camera closed the connection without replying");
            throw HttpError("the camera closed the connection before the reply was complete");
        }
        const QList<QByteArray> lines = data.mid(start, body_start - start).trimmed().split('\n');
        // Lines are split at LF and may keep a CR, hence the trimming. "HTTP/1.1 404 Not Found"
        // gives status 404 and, from the third word on, the reason "Not Found".
        const QList<QByteArray> status_parts = lines.first().trimmed().split(' ');
        bool ok = false;
        Reply reply;
        reply.status = status_parts.size() >= 2 ? status_parts.at(1).toInt(&ok) : 0;
        if (!ok || reply.status < 100 || reply.status > 999)
            fail_unreadable("status line");
        reply.reason = lines.first().trimmed().split(' ').mid(2).join(' ');

        std::optional<qint64> content_length;
        bool chunked = false;
        bool other_coding = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            // Skips lines without a colon or without a name before it.
            if (colon <= 0)
                continue;
            const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            if (name == "content-length") {
                const qint64 length = value.toLongLong(&ok);
                // A repeated Content-Length is accepted only when the values agree; two different
                // lengths would leave the end of the body in doubt.
                if (!ok || length < 0 || (content_length && *content_length != length))
                    fail_unreadable("Content-Length");
                content_length = length;
            } else if (name == "transfer-encoding") {
                const QByteArray coding = value.toLower();
                // "gzip, chunked" counts as chunked, and only the chunking is undone. Another
                // coding alone sets other_coding, which makes the length unusable, so the body
                // then runs until the peer closes.
                chunked = coding.endsWith("chunked");
                other_coding = !chunked && !coding.isEmpty() && coding != "identity";
            } else if (name == "content-type") {
                reply.content_type = value;
            }
        }

        if (reply.status < 200) {  // an interim reply such as 100 Continue
            // The real reply follows in the same buffer, so parsing starts over after this header
            // block with fresh header values.
            start = body_start;
            continue;
        }
        // These two statuses have no body in HTTP, whatever their headers say, so waiting for one
        // could last until the timeout.
        if (reply.status == 204 || reply.status == 304)
            return reply;
        // Chunked coding comes before Content-Length, as HTTP requires when a reply has both.
        if (chunked) {
            std::optional<QByteArray> body = decode_chunked(data, body_start);
            if (!body) {
                if (at_eof)
                    throw HttpError("the camera closed the connection before the reply was complete");
                return std::nullopt;
            }
            reply.body = *body;
            return reply;
        }
        const qsizetype available = data.size() - body_start;
        if (content_length && !other_coding) {
            // Rejects an oversized reply from its header alone, before the body is collected.
            if (*content_length > MAX_BODY_BYTES)
                throw HttpError("the camera's reply is too large");
            if (available < *content_length) {
                if (at_eof)
                    throw HttpError("the camera closed the connection before the reply was complete");
                return std::nullopt;
            }
            // Bytes beyond the declared length are ignored.
            reply.body = data.mid(body_start, qsizetype(*content_length));
            return reply;
        }
        // With no usable length only the close ends the body, so the limit is tested on what has
        // arrived so far.
        if (available > MAX_BODY_BYTES)
            throw HttpError("the camera's reply is too large");
        if (!at_eof)
            return std::nullopt;
        reply.body = data.mid(body_start);
        return reply;
    }
}

QByteArray request_head(const QString& host, int port, const QByteArray& target, const QByteArray& content_type,
                        qsizetype body_size)
{
    // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 80 give
    // "[::1]:80".
    const QString authority = (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
                            + QLatin1Char(':') + QString::number(port);
    QByteArray head;
    head += "POST " + (target.isEmpty() ? QByteArray("/") : target) + " HTTP/1.1\r\n";
    head += "Host: " + authority.toUtf8() + "\r\n";
    head += "Content-Type: " + content_type + "\r\n";
    head += "Content-Length: " + QByteArray::number(body_size) + "\r\n";
    // Asks the peer to close after its reply, which ends a body sent without a length; the socket
    // is used for one request only.
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

Reply post(const QString& host_text, std::int64_t port, const QByteArray& target, const QByteArray& content_type,
           const QByteArray& body, const Limits& limits)
{
    // Checked as a 64-bit value before the conversions to int below, so a large number cannot wrap
    // into the valid range.
    if (port < 1 || port > 65535)
        throw HttpError(QStringLiteral("port %1 is outside 1-65535").arg(port).toStdString());
    const QString host = bare_host(host_text);
    const Exchange exchange(limits, host + QLatin1Char(':') + QString::number(port));
    // A stop requested beforehand ends the call before any look-up or connection begins.
    exchange.check_interruption();

    Socket socket = connect_any(resolve(host, exchange), int(port), exchange);
    logger().debug(QStringLiteral("connected to %s, posting %d bytes to %s"), exchange.where(), body.size(),
                   QString::fromUtf8(target));

    SocketError error;
    const QByteArray request = request_head(host, int(port), target, content_type, body.size()) + body;
    // Sending gets what look-up and connecting have left: with a limit of 10 s and 3 s used, 7 s
    // remain. The floor of 1 ms keeps the value positive when the deadline has just passed.
    const double send_time = std::chrono::duration<double>(exchange.deadline() - Clock::now()).count();
    if (!socket.send_all_within(request.constData(), std::size_t(request.size()), std::max(send_time, 0.001), &error))
        throw HttpError(QStringLiteral("could not send the request to %1: %2").arg(exchange.where(), error.text).toStdString());

    QByteArray data;
    char buffer[16 * 1024];
    for (;;) {
        // Parsed before waiting, so a reply that is complete by its own length or chunks is
        // returned without waiting for the peer to close. The first round parses an empty buffer,
        // which counts as incomplete.
        if (std::optional<Reply> reply = parse_reply(data, false)) {
            logger().debug(QStringLiteral("%s answered HTTP %d with %d bytes"), exchange.where(), reply->status,
                           reply->body.size());
            return *reply;
        }
        exchange.check_interruption();
        const double wait = Exchange::slice_before(exchange.deadline());
        if (wait <= 0.0)
            throw HttpError(QStringLiteral("no reply from %1 within %2")
                                .arg(exchange.where(), seconds_text(exchange.limits().request_timeout))
                                .toStdString());
        const int ready = socket.wait_readable(wait, &error);
        // Nothing arrived in this slice: go round again for the stop check and the deadline.
        if (ready == 0)
            continue;
        // A failed wait is treated like a failed read, so both leave through the same error below.
        const std::int64_t n = ready < 0 ? -1 : socket.receive(buffer, sizeof buffer, &error);
        if (n < 0)
            throw HttpError(QStringLiteral("the connection to %1 failed: %2").arg(exchange.where(), error.text).toStdString());
        if (n == 0) {
            // Dereferencing is valid because with at_eof set parse_reply() either returns a reply
            // or throws; the branches that return none all require at_eof to be false.
            Reply reply = *parse_reply(data, true);
            logger().debug(QStringLiteral("%s answered HTTP %d with %d bytes and closed"), exchange.where(),
                           reply.status, reply.body.size());
            return reply;
        }
        data.append(buffer, qsizetype(n));
    }
}

}  // namespace video::onvif_http
