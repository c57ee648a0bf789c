#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/value.h"
#include "video/onvif_http.h"

// A small SOAP 1.2 client for the ONVIF device, media and PTZ services:
// requests written as ONVIF's service descriptions define them, replies read
// by namespace and local name whatever prefixes a device uses.
namespace video::onvif_soap {

inline const QString NS_SOAP_ENV = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
inline const QString NS_SOAP11_ENV = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
inline const QString NS_DEVICE = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
inline const QString NS_MEDIA = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
inline const QString NS_PTZ = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
inline const QString NS_SCHEMA = QStringLiteral("http://www.onvif.org/ver10/schema");
inline const QString NS_WSSE =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
inline const QString NS_WSU =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
inline const QString PASSWORD_DIGEST_TYPE =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
inline const QString BASE64_ENCODING_TYPE =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary");

inline const QByteArray DEVICE_SERVICE_PATH = "/onvif/device_service";

// The facility's loggers: its top logger, those of reply reading, of the
// service addresses and of the requests sent (the HTTP transport has its own).
inline const QString LOGGER_NAME = QStringLiteral("video.onvif_soap");
inline const QString XML_LOGGER_NAME = QStringLiteral("video.onvif_soap.xml");
inline const QString SERVICES_LOGGER_NAME = QStringLiteral("video.onvif_soap.services");
inline const QString TRANSPORTS_LOGGER_NAME = QStringLiteral("video.onvif_soap.transports");

// A request that got no usable answer: a transport failure, a SOAP fault or
// a reply that cannot be read. The message is a text for the user.
class SoapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct XmlAttribute {
    QString ns;  // empty for an unqualified attribute
    QString name;
    QString value;
};

// One element of a reply, with its namespace URI and local name.
struct XmlElement {
    QString ns;
    QString name;
    std::vector<XmlAttribute> attributes;
    QString text;  // the element's own character data
    std::vector<XmlElement> children;

    const XmlElement* child(const QString& child_ns, const QString& child_name) const;
    std::vector<const XmlElement*> children_named(const QString& child_ns, const QString& child_name) const;
    // An unqualified attribute, as ONVIF's attributes are.
    std::optional<QString> attribute(const QString& attribute_name) const;
    // True for an element marked xsi:nil.
    bool is_nil() const;
};

// WS-Security's password digest: Base64 of SHA-1 over the nonce's bytes,
// the creation time's text and the password, both in UTF-8.
QByteArray password_digest(const QByteArray& nonce, const QString& created, const QString& password);

struct Credentials {
    QString username;  // empty: requests carry no security header
    QString password;
};

enum class ServiceKind { Device, Media, Ptz };

// One service of a camera at an address. call() sends an operation by its
// ONVIF name with a request map whose keys are the element names of the
// request message (maps for structured elements; texts, reals and flags as
// values) and returns the reply's response element. It blocks the calling
// thread within the limits and throws SoapError; a request map that the
// operation does not describe is a programming error (std::invalid_argument).
class SoapService {
public:
    SoapService(ServiceKind kind, QString host, std::int64_t port, QByteArray path, Credentials credentials);

    XmlElement call(const QString& operation, const core::Value& request = core::Value::object(),
                    const onvif_http::Limits& limits = {}) const;

private:
    ServiceKind kind_;
    QString host_;
    std::int64_t port_;
    QByteArray path_;
    Credentials credentials_;
};

// A camera reached at host:port: building it asks the device service for
// the addresses of the other services (GetCapabilities), whose paths are
// then used at the same host and port. Throws SoapError.
class OnvifCamera {
public:
    OnvifCamera(const QString& host, std::int64_t port, const QString& username, const QString& password);

    // Throw SoapError when the camera reports no such service.
    SoapService create_media_service() const;
    SoapService create_ptz_service() const;

private:
    SoapService service_at(ServiceKind kind, const std::optional<QByteArray>& path, const char* what) const;

    QString host_;
    std::int64_t port_;
    Credentials credentials_;
    std::optional<QByteArray> media_path_;
    std::optional<QByteArray> ptz_path_;
};

namespace detail {
// The request envelope of an operation, for a given nonce and creation time.
QByteArray build_envelope(ServiceKind kind, const QString& operation, const core::Value& request,
                          const Credentials& credentials, const QByteArray& nonce, const QDateTime& created);
// The root element of a reply's XML. A reply whose markup would make the
// XML reader work far beyond its size (a tag too long or with too many
// attributes, too many namespaces in scope) throws SoapError before the
// reader sees it, and so does one of far more elements and attributes than
// a reply holds, once the reader reaches them; when interruptible, a stop
// request of the calling QThread ends the reading between two of its tokens.
XmlElement parse_document(const QByteArray& bytes, bool interruptible);
}  // namespace detail

}  // namespace video::onvif_soap
