#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <utility>

class QSslServer;
class QSslSocket;

namespace support {

struct HttpResponse {
    int status = 200;
    QByteArray reason = "OK";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When not negative, the body is written in pieces as the client takes
    // them: `body`, then blanks up to this many bytes in all.
    qint64 streamed_size = -1;
    // A streamed body goes in chunked transfer coding instead of with a
    // Content-Length.
    bool chunked = false;

    static HttpResponse json(const QByteArray& body);
    static HttpResponse streamed_json(const QByteArray& start, qint64 size, bool chunked);
    static HttpResponse redirect(const QString& location);
    static HttpResponse error(int status, const QByteArray& reason);
};

struct HttpRequest {
    QByteArray method;
    QByteArray path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The value of the first header of this name (any case), or empty.
    QByteArray header(const QByteArray& name) const;
};

// Adds the test authority to this process's default TLS configuration, the
// one every QNetworkAccessManager starts from.
void trust_test_authority();

// An HTTPS/1.1 server on 127.0.0.1 with a certificate made for the tests:
// one signed by the test authority, or a self-signed one that nothing
// trusts. Answers each path as told (404 otherwise), can hold requests
// until the test answers them, and records every request. GUI thread.
class HttpsManifestServer : public QObject {
    Q_OBJECT

public:
    enum class Certificate { Trusted, Untrusted };

    explicit HttpsManifestServer(Certificate certificate = Certificate::Trusted, QObject* parent = nullptr);
    ~HttpsManifestServer() override;

    bool listen();
    quint16 port() const;
    // "https://127.0.0.1:<port>" followed by the path.
    QString url(const QString& path) const;

    // Every request for the path gets this answer.
    void serve(const QString& path, const HttpResponse& response);
    // Requests for the path wait, unanswered, until answer_held.
    void hold(const QString& path);
    int held_count() const { return int(_held.size()); }
    // Answers the held request with this index, in order of arrival.
    void answer_held(int index, const HttpResponse& response);

    const QList<HttpRequest>& requests() const { return _requests; }
    // Connections whose TLS handshake failed.
    int handshake_failures() const { return _handshake_failures; }
    // Body bytes of streamed answers handed to the connections so far.
    qint64 streamed_bytes() const { return _streamed_bytes; }

private:
    void _on_ready_read(QSslSocket* socket);
    void _respond(QSslSocket* socket, const HttpResponse& response);
    void _stream(QSslSocket* socket, const HttpResponse& response);

    QSslServer* _server = nullptr;
    QHash<QByteArray, HttpResponse> _responses;
    QList<QByteArray> _held_paths;
    QList<QPointer<QSslSocket>> _held;
    QHash<QSslSocket*, QByteArray> _buffers;
    QList<HttpRequest> _requests;
    int _handshake_failures = 0;
    qint64 _streamed_bytes = 0;
};

}  // namespace support
