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
#include <utility>

#include "core/logging.h"
#include "core/os_socket.h"

namespace video::onvif_http {

namespace {

using Clock = std::chrono::steady_clock;
using core::net::Socket;
using core::net::SocketError;

// How long any single wait lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds SLICE{50};

// Replies are bounded, so a peer that sends without end cannot fill memory;
// the bound on bodies is the request's.
constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;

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

// The head of a reply: its status line and the header fields that frame
// and type the body.
struct Head {
    Reply reply;
    std::optional<qint64> content_length;
    bool chunked = false;
    bool other_coding = false;
};

Head parse_head(const QByteArray& block)
{
    const QList<QByteArray> lines = block.trimmed().split('\n');
    const QList<QByteArray> status_parts = lines.first().trimmed().split(' ');
    bool ok = false;
    Head head;
    head.reply.status = status_parts.size() >= 2 ? status_parts.at(1).toInt(&ok) : 0;
    if (!ok || head.reply.status < 100 || head.reply.status > 999)
        fail_unreadable("status line");
    head.reply.reason = status_parts.mid(2).join(' ');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
        const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0 || (head.content_length && *head.content_length != length))
                fail_unreadable("Content-Length");
            head.content_length = length;
        } else if (name == "transfer-encoding") {
            const QByteArray coding = value.toLower();
            head.chunked = coding.endsWith("chunked");
            head.other_coding = !head.chunked && !coding.isEmpty() && coding != "identity";
        } else if (name == "content-type") {
            head.reply.content_type = value;
        }
    }
    return head;
}

[[noreturn]] void fail_too_large()
{
    throw HttpError("the camera's reply is too large");
}

[[noreturn]] void fail_cut_short()
{
    throw HttpError("the camera closed the connection before the reply was complete");
}

}  // namespace

namespace detail {

std::optional<Reply> ReplyReader::feed(const char* data, qsizetype size)
{
    if (size > 0)
        received_any_ = true;
    switch (phase_) {
    case Phase::Head:
        pending_.append(data, size);
        return read_heads();
    case Phase::Length: {
        const qsizetype take = std::min<qsizetype>(size, qsizetype(left_));
        reply_.body.append(data, take);
        left_ -= take;
        if (left_ == 0)
            return finished();
        return std::nullopt;
    }
    case Phase::UntilClose:
        if (reply_.body.size() + size > max_body_bytes_)
            fail_too_large();
        reply_.body.append(data, size);
        return std::nullopt;
    case Phase::Chunked:
        pending_.append(data, size);
        return read_chunks();
    case Phase::Done:
        break;
    }
    return std::nullopt;
}

Reply ReplyReader::finish()
{
    if (phase_ == Phase::Head && !received_any_)
        throw HttpError("the camera closed the connection without replying");
    if (phase_ != Phase::UntilClose)
        fail_cut_short();
    return *finished();
}

std::optional<Reply> ReplyReader::read_heads()
{
    for (;;) {
        static const QByteArray expected("HTTP/");
        const qsizetype seen = std::min<qsizetype>(pending_.size(), expected.size());
        if (QByteArrayView(pending_).first(seen) != QByteArrayView(expected).first(seen))
            throw HttpError("the camera's reply is not HTTP");
        // A blank line may have begun just before the bytes not yet searched.
        const qsizetype from = std::max<qsizetype>(0, searched_ - 3);
        const qsizetype crlf = pending_.indexOf("\r\n\r\n", from);
        const qsizetype lf = pending_.indexOf("\n\n", from);
        searched_ = pending_.size();
        qsizetype body_start = -1;
        if (crlf >= 0 && (lf < 0 || crlf < lf))
            body_start = crlf + 4;
        else if (lf >= 0)
            body_start = lf + 2;
        // The head is bounded by every byte it holds, whether or not its end
        // has arrived yet, so the outcome does not depend on how it was cut.
        if ((body_start < 0 ? pending_.size() : body_start) > MAX_HEADER_BYTES)
            fail_too_large();
        if (body_start < 0)
            return std::nullopt;
        Head head = parse_head(pending_.left(body_start));
        pending_.remove(0, body_start);
        searched_ = 0;
        reply_ = std::move(head.reply);
        if (reply_.status < 200)  // an interim reply such as 100 Continue
            continue;
        if (reply_.status == 204 || reply_.status == 304)
            return finished();
        if (head.chunked) {
            phase_ = Phase::Chunked;
            return read_chunks();
        }
        const QByteArray rest = std::exchange(pending_, QByteArray());
        if (head.content_length && !head.other_coding) {
            if (*head.content_length > max_body_bytes_)
                fail_too_large();
            phase_ = Phase::Length;
            left_ = *head.content_length;
            reply_.body.reserve(qsizetype(left_));
            if (left_ == 0)
                return finished();
        } else {
            phase_ = Phase::UntilClose;
        }
        return feed(rest.constData(), rest.size());
    }
}

std::optional<Reply> ReplyReader::read_chunks()
{
    // Only the bytes from pos on are new to the decoding; those before it
    // are dropped once this call has taken what it can.
    qsizetype pos = 0;
    const auto done_with = [&](std::optional<Reply> result) {
        pending_.remove(0, pos);
        return result;
    };
    for (;;) {
        if (chunk_state_ == ChunkState::Data) {
            const qsizetype take = std::min<qsizetype>(pending_.size() - pos, qsizetype(left_));
            reply_.body.append(pending_.constData() + pos, take);
            pos += take;
            left_ -= take;
            if (left_ > 0)
                return done_with(std::nullopt);
            chunk_state_ = ChunkState::DataEnd;
        }
        if (chunk_state_ == ChunkState::DataEnd) {
            if (pending_.size() < pos + 1 || (pending_.at(pos) == '\r' && pending_.size() < pos + 2))
                return done_with(std::nullopt);
            if (pending_.at(pos) == '\r')
                ++pos;
            if (pending_.at(pos) != '\n')
                fail_unreadable("chunk end");
            ++pos;
            chunk_state_ = ChunkState::Size;
        }
        // A size line or a trailer field, whole. Like a head, a size line and
        // the whole trailer are bounded by every byte they hold, counted the
        // same whether the line has ended yet or not.
        const qsizetype line_end = pending_.indexOf('\n', pos);
        const qsizetype line_bytes = (line_end < 0 ? pending_.size() : line_end + 1) - pos;
        const qsizetype bounded = chunk_state_ == ChunkState::Trailer ? trailer_bytes_ + line_bytes : line_bytes;
        if (bounded > MAX_HEADER_BYTES)
            fail_too_large();
        if (line_end < 0)
            return done_with(std::nullopt);
        const QByteArray line = pending_.mid(pos, line_end - pos).trimmed();
        pos = line_end + 1;
        if (chunk_state_ == ChunkState::Trailer) {
            trailer_bytes_ = bounded;
            if (line.isEmpty())
                return done_with(finished());
            continue;
        }
        QByteArray size_text = line;
        if (const qsizetype ext = size_text.indexOf(';'); ext >= 0)
            size_text.truncate(ext);
        bool ok = false;
        const qint64 size = size_text.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            fail_unreadable("chunk size");
        if (size > max_body_bytes_ - reply_.body.size())
            fail_too_large();
        if (size == 0) {
            chunk_state_ = ChunkState::Trailer;
        } else {
            chunk_state_ = ChunkState::Data;
            left_ = size;
        }
    }
}

std::optional<Reply> ReplyReader::finished()
{
    phase_ = Phase::Done;
    return std::move(reply_);
}

}  // namespace detail

namespace {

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
    if (port < 1 || port > 65535)
        throw HttpError(QStringLiteral("port %1 is outside 1-65535").arg(port).toStdString());
    const QString host = bare_host(host_text);
    const Exchange exchange(limits, host + QLatin1Char(':') + QString::number(port));
    exchange.check_interruption();

    Socket socket = connect_any(resolve(host, exchange), int(port), exchange);
    logger().debug(QStringLiteral("connected to %s, posting %d bytes to %s"), exchange.where(), body.size(),
                   QString::fromUtf8(target));

    SocketError error;
    const QByteArray request = request_head(host, int(port), target, content_type, body.size()) + body;
    const double send_time = std::chrono::duration<double>(exchange.deadline() - Clock::now()).count();
    if (!socket.send_all_within(request.constData(), std::size_t(request.size()), std::max(send_time, 0.001), &error))
        throw HttpError(QStringLiteral("could not send the request to %1: %2").arg(exchange.where(), error.text).toStdString());

    detail::ReplyReader reader(limits.max_body_bytes);
    char buffer[16 * 1024];
    for (;;) {
        exchange.check_interruption();
        const double wait = Exchange::slice_before(exchange.deadline());
        if (wait <= 0.0)
            throw HttpError(QStringLiteral("no reply from %1 within %2")
                                .arg(exchange.where(), seconds_text(exchange.limits().request_timeout))
                                .toStdString());
        const int ready = socket.wait_readable(wait, &error);
        if (ready == 0)
            continue;
        const std::int64_t n = ready < 0 ? -1 : socket.receive(buffer, sizeof buffer, &error);
        if (n < 0)
            throw HttpError(QStringLiteral("the connection to %1 failed: %2").arg(exchange.where(), error.text).toStdString());
        if (n == 0) {
            Reply reply = reader.finish();
            logger().debug(QStringLiteral("%s answered HTTP %d with %d bytes and closed"), exchange.where(),
                           reply.status, reply.body.size());
            return reply;
        }
        if (std::optional<Reply> reply = reader.feed(buffer, qsizetype(n))) {
            logger().debug(QStringLiteral("%s answered HTTP %d with %d bytes"), exchange.where(), reply->status,
                           reply->body.size());
            return *reply;
        }
    }
}

}  // namespace video::onvif_http
