#pragma once

#include <QRandomGenerator>
#include <QString>
#include <cerrno>

#include "core/os_socket.h"
#include "remote/protocol.h"

namespace support {

// A tag of this test process's own. The adverts that a test sends carry it
// in their host (or name), and its checks look at those alone, so that
// whatever else advertises to the discovery port here (a server on the
// machine or its network, another checkout's tests) is neither counted nor
// taken for one of the test's own.
inline const QString& run_tag()
{
    static const QString tag =
        QStringLiteral("run-%1/").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return tag;
}

// The text under the tag, which follows any blanks that lead it.
inline QString own(const QString& text)
{
    qsizetype lead = 0;
    while (lead < text.size() && text[lead].isSpace())
        ++lead;
    return QString(text).insert(lead, run_tag());
}

inline bool is_own(const QString& text)
{
    return text.contains(run_tag());
}

// The text as the test named it, without the tag.
inline QString as_named(const QString& text)
{
    return QString(text).remove(run_tag());
}

// Keeps the discovery port from any scanner for as long as it lives: a scanner
// binds with address reuse, so only a socket bound without it takes the port
// from one. Where another program already holds the port that way, its socket
// serves. Where another program holds it with address reuse, as a running
// client's scanner does, a scanner binds beside it, and nothing here can take
// the port: shared() tells so.
class DiscoveryPortHolder {
public:
    DiscoveryPortHolder()
    {
        sock_ = core::net::Socket::open_udp4(&error_);
        if (!sock_.is_open() || sock_.bind_ipv4(QString(), remote::DISCOVERY_PORT, &error_)) {
            held_ = sock_.is_open();
            return;
        }
        sock_.close();
        if (error_.code != EADDRINUSE)
            return;
        core::net::SocketError error;
        core::net::Socket probe = core::net::Socket::open_udp4(&error);
        if (!probe.is_open() || !probe.set_reuse_address(true, &error)) {
            error_ = error;
            return;
        }
        if (probe.bind_ipv4(QString(), remote::DISCOVERY_PORT, &error))
            shared_ = true;
        else if (error.code == EADDRINUSE)
            held_ = true;  // by the other program's socket
        else
            error_ = error;
    }

    // A scanner constructed now cannot bind the port.
    bool held() const { return held_; }
    // Another program holds the port and lets scanners share it.
    bool shared() const { return shared_; }
    // Why neither, when the port could not be looked at.
    QString error() const { return error_.text; }

private:
    core::net::Socket sock_;
    core::net::SocketError error_;
    bool held_ = false;
    bool shared_ = false;
};

// Why no scanner can bind the discovery port here, or nothing when one can.
// On a shared network another program may hold the port without address
// reuse; a test that needs a scanner then skips with this reason. In a
// network of the test's own nothing else can hold it, so there a failing
// bind stays the test's failure.
inline QString why_no_scanner_binds()
{
    if (qEnvironmentVariableIsSet("SV_TEST_OWN_NETWORK"))
        return {};
    core::net::SocketError error;
    core::net::Socket probe = core::net::Socket::open_udp4(&error);
    if (!probe.is_open() || !probe.set_reuse_address(true, &error)
        || !probe.bind_ipv4(QStringLiteral("0.0.0.0"), remote::DISCOVERY_PORT, &error)) {
        if (error.code == EADDRINUSE)
            return QStringLiteral("Another program here holds the discovery port without address reuse, so no "
                                  "scanner can bind it: %1")
                .arg(error.text);
    }
    return {};
}

}  // namespace support
