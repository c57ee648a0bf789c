/*
 * Plays the server side of HTTPS tests, driven by socket signals and therefore in need of a
 * running event loop. Incoming bytes gather per socket until a header block is complete; the
 * request is then parsed, recorded, and either parked for the test to answer by index or answered
 * from a table keyed by path. Short answers are written whole, while streamed ones are fed out
 * piece by piece as the socket drains. The TLS material is read from files when a server is built,
 * and clients accept the signed certificate only once the test authority is in their
 * configuration.
 */
#include "support/https_manifest_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace support {

namespace {

// Throws instead of returning empty bytes, so a missing file shows up here by name and not later
// as an unexplained handshake failure.
QByteArray read_tls_file(const char* name)
{
    QFile file(QStringLiteral(SV_TEST_TLS_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing test TLS file " + file.fileName().toStdString());
    return file.readAll();
}

// Both the largest piece of a streamed body and the backlog at which feeding pauses.
constexpr qint64 PIECE = 64 * 1024;

QSslConfiguration server_configuration(HttpsManifestServer::Certificate certificate)
{
    const bool trusted = certificate == HttpsManifestServer::Certificate::Trusted;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(read_tls_file(trusted ? "server.pem" : "untrusted.pem")));
    // The key is parsed as an elliptic curve key and has to belong to the certificate chosen
    // above, so the two files change together.
    config.setPrivateKey(QSslKey(read_tls_file(trusted ? "server.key" : "untrusted.key"), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients show no certificate
    return config;
}

}  // namespace

HttpResponse HttpResponse::json(const QByteArray& body)
{
    HttpResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
}

HttpResponse HttpResponse::streamed_json(const QByteArray& start, qint64 size, bool chunked)
{
    // The size is the whole body's length, start included; zero or more is what marks a response
    // as streamed.
    HttpResponse response = json(start);
    response.streamed_size = size;
    response.chunked = chunked;
    return response;
}

HttpResponse HttpResponse::redirect(const QString& location)
{
    HttpResponse response;
    response.status = 302;
    response.reason = "Found";
    response.headers = {{"Location", location.toUtf8()}};
    return response;
}

HttpResponse HttpResponse::error(int status, const QByteArray& reason)
{
    HttpResponse response;
    response.status = status;
    response.reason = reason;
    return response;
}

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

void trust_test_authority()
{
    // The default is copied, extended and set back, so only configurations taken from it
    // afterwards know the authority; call this before creating the clients.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(QSslCertificate(read_tls_file("authority.pem")));
    QSslConfiguration::setDefaultConfiguration(config);
}

HttpsManifestServer::HttpsManifestServer(Certificate certificate, QObject* parent)
    : QObject(parent)
    , _server(new QSslServer(this))
{
    _server->setSslConfiguration(server_configuration(certificate));
    connect(_server, &QSslServer::errorOccurred, this,
            [this](QSslSocket*, QAbstractSocket::SocketError) { ++_handshake_failures; });
    connect(_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QTcpSocket* next = _server->nextPendingConnection()) {
            auto* socket = qobject_cast<QSslSocket*>(next);
            connect(socket, &QIODevice::readyRead, this, [this, socket] { _on_ready_read(socket); });
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            // Buffers are keyed by socket address. Dropping the entry keeps a later socket at the
            // same address from starting with stale bytes; the pointer serves only as a key here.
            connect(socket, &QObject::destroyed, this, [this, socket] { _buffers.remove(socket); });
            // Bytes that arrived before readyRead was connected would otherwise wait for a signal
            // that may not come again.
            if (socket->bytesAvailable() > 0)
                _on_ready_read(socket);
        }
    });
}

HttpsManifestServer::~HttpsManifestServer()
{
    for (const QPointer<QSslSocket>& socket : _held) {
        if (socket)
            socket->abort();
    }
}

bool HttpsManifestServer::listen()
{
    // Port 0 lets the system pick a free one, so port() and url() are meaningful only after this
    // succeeds.
    return _server->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpsManifestServer::port() const
{
    return _server->serverPort();
}

QString HttpsManifestServer::url(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpsManifestServer::serve(const QString& path, const HttpResponse& response)
{
    _responses.insert(path.toUtf8(), response);
}

void HttpsManifestServer::hold(const QString& path)
{
    _held_paths.append(path.toUtf8());
}

void HttpsManifestServer::answer_held(int index, const HttpResponse& response)
{
    // The entry is also null when its client has gone away, or when it was answered before.
    if (index < 0 || index >= _held.size() || !_held[index])
        throw std::logic_error("no such held request");
    _respond(_held[index], response);
    // Cleared but not removed, so later indexes stay put: after answering 0, the next request is
    // still 1, and held_count() does not drop.
    _held[index] = nullptr;
}

void HttpsManifestServer::_on_ready_read(QSslSocket* socket)
{
    // A request may arrive in several reads, so what came so far is kept between calls.
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;  // a GET has no body: the header block is the request
    // Splitting at the line feed leaves a carriage return on the lines, which trimming removes:
    // "GET /a HTTP/1.1" yields method "GET" and path "/a". Missing parts come out empty.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();

    HttpRequest request;
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    // Recorded before the choice below, so requests() shows held requests too. Holding wins over
    // an answer set with serve() for the same path.
    _requests.append(request);

    if (_held_paths.contains(request.path))
        _held.append(socket);
    else
        _respond(socket, _responses.value(request.path, HttpResponse::error(404, "Not Found")));
}

void HttpsManifestServer::_respond(QSslSocket* socket, const HttpResponse& response)
{
    const bool streamed = response.streamed_size >= 0;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (streamed && response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: "
                + QByteArray::number(streamed ? response.streamed_size : response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (streamed) {
        socket->write(head);
        _stream(socket, response);
        return;
    }
    socket->write(head + response.body);
    // Closes only after the pending bytes are written, which abort() would discard.
    socket->disconnectFromHost();
}

void HttpsManifestServer::_stream(QSslSocket* socket, const HttpResponse& response)
{
    // Only a piece waits in the socket at a time, so the body goes no
    // faster than the client reads it, and stops when the client does.
    auto sent = std::make_shared<qint64>(0);
    // The connected slot is a copy of this lambda, so the count is shared by pointer; otherwise
    // the slot and the direct call below would each keep their own.
    const auto feed = [this, socket, response, sent] {
        // Plain and encrypted backlogs both count, as data moves from one to the other. The state
        // check stops feeding once the client is gone or the disconnect has begun.
        while (*sent < response.streamed_size && socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() + socket->encryptedBytesToWrite() < PIECE) {
            // For 100000 bytes with a 10-byte body, the first piece is 65536 bytes, the 10
            // followed by blanks, and the second is 34464 blanks.
            const qint64 size = std::min(PIECE, response.streamed_size - *sent);
            QByteArray piece = *sent < response.body.size() ? response.body.mid(*sent, size) : QByteArray();
            piece.append(size - piece.size(), ' ');
            if (response.chunked)
                piece = QByteArray::number(size, 16) + "\r\n" + piece + "\r\n";
            socket->write(piece);
            *sent += size;
            // Counts body bytes alone, without the chunk framing.
            _streamed_bytes += size;
            if (*sent == response.streamed_size) {
                // A chunk of size zero tells the client that the body is complete.
                if (response.chunked)
                    socket->write("0\r\n\r\n");
                socket->disconnectFromHost();
            }
        }
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, this, feed);
    // Starts the flow; later rounds come from the signal as encrypted bytes leave.
    feed();
}

}  // namespace support
