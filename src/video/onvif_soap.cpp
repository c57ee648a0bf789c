/*
 * Turns a method name and a map of values into a SOAP 1.2 request for an ONVIF camera, posts it
 * through onvif_http and reads the reply into a tree of XmlElement. OnvifCamera asks the device
 * service for its capabilities when it is built and keeps the paths found there, from which it
 * later makes SoapService objects. SoapService::call writes the envelope by the operations table,
 * sends it, and hands the reply to read_reply, where the text is decoded, measured by check_markup
 * and then parsed, in that order. A request that does not fit the table ends in
 * std::invalid_argument, trouble with the camera or its reply in SoapError.
 */
#include "video/onvif_soap.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <array>

#include "core/logging.h"
#include "core/value_rules.h"

namespace video::onvif_soap {

namespace {

using core::logging::Logger;

const QString NS_XSI = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");

// Replies nest a few levels; a document far deeper is not a reply.
constexpr std::size_t MAX_DEPTH = 64;
// Nor is one of far more elements and attributes than a camera's few
// thousand: everything read is kept and then listed and handed on, work
// that no stop request can cut short once the reading is done.
constexpr qsizetype MAX_NODES = 100000;
// Must stay a multiple of 4, because make_nonce fills whole 32-bit words: 16 bytes are 4 words.
// With 18 there would still be 4 words, and the copy would read past them.
constexpr int NONCE_BYTES = 16;

// --- Service descriptions ------------------------------------------------------

enum class ValueKind { Text, Flag, Real, Structure };

// An element or attribute of a request message, in the order the message
// defines.
struct Field {
    // Serves both as the key looked up in the caller's map and as the name written to the XML.
    QString name;
    // is_attribute rests on this alone, so an element entered without a namespace would be written
    // as an attribute.
    QString ns;  // empty for an attribute
    ValueKind kind;
    std::vector<Field> fields;  // of a structure
    bool is_attribute() const { return ns.isEmpty(); }
};

// The name is matched by find_operation and then written as the element inside the SOAP body. The
// order of the fields is the order in which write_fields sends them, whatever order the caller's
// map has.
struct Operation {
    ServiceKind service;
    QString name;
    std::vector<Field> fields;
};

// The namespace is held by reference, so the string behind it has to outlive this object.
struct ServiceNames {
    const QString& ns;
    QString prefix;
};

ServiceNames names_of(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::Device: return {NS_DEVICE, QStringLiteral("tds")};
    case ServiceKind::Media: return {NS_MEDIA, QStringLiteral("trt")};
    case ServiceKind::Ptz: return {NS_PTZ, QStringLiteral("tptz")};
    }
    // Reached when the kind matches no case above; the function still has to return something.
    return {NS_DEVICE, QStringLiteral("tds")};
}

Field text(const QString& name, const QString& ns) { return {name, ns, ValueKind::Text, {}}; }
Field flag(const QString& name, const QString& ns) { return {name, ns, ValueKind::Flag, {}}; }
// The empty namespace is what marks the field as an attribute.
Field real_attribute(const QString& name) { return {name, QString(), ValueKind::Real, {}}; }
Field structure(const QString& name, const QString& ns, std::vector<Field> fields)
{
    return {name, ns, ValueKind::Structure, std::move(fields)};
}

// The parts of the request messages of ONVIF's device (ver10), media (ver10)
// and PTZ (ver20) services that this program sends.
const std::vector<Operation>& operations()
{
    // Built on the first call and shared from then on, so the references that find_operation hands
    // out stay valid. One name can have different kinds: PanTilt is a structure in ContinuousMove
    // but a flag in Stop.
    static const std::vector<Operation> table = [] {
        const Field profile_token = text(QStringLiteral("ProfileToken"), NS_PTZ);
        return std::vector<Operation>{
            {ServiceKind::Device, QStringLiteral("GetCapabilities"), {text(QStringLiteral("Category"), NS_DEVICE)}},
            {ServiceKind::Media, QStringLiteral("GetProfiles"), {}},
            {ServiceKind::Ptz,
             QStringLiteral("ContinuousMove"),
             {profile_token,
              structure(QStringLiteral("Velocity"), NS_PTZ,
                        {structure(QStringLiteral("PanTilt"), NS_SCHEMA,
                                   {real_attribute(QStringLiteral("x")), real_attribute(QStringLiteral("y"))}),
                         structure(QStringLiteral("Zoom"), NS_SCHEMA, {real_attribute(QStringLiteral("x"))})})}},
            {ServiceKind::Ptz,
             QStringLiteral("Stop"),
             {profile_token, flag(QStringLiteral("PanTilt"), NS_PTZ), flag(QStringLiteral("Zoom"), NS_PTZ)}},
            {ServiceKind::Ptz, QStringLiteral("GetPresets"), {profile_token}},
            {ServiceKind::Ptz,
             QStringLiteral("GotoPreset"),
             {profile_token, text(QStringLiteral("PresetToken"), NS_PTZ)}},
            {ServiceKind::Ptz,
             QStringLiteral("SetPreset"),
             {profile_token, text(QStringLiteral("PresetName"), NS_PTZ), text(QStringLiteral("PresetToken"), NS_PTZ)}},
        };
    }();
    return table;
}

// Both service and name must match, so asking the media service for Stop throws although the PTZ
// service has it. build_envelope calls this before it writes anything, so a wrong name is noticed
// before a connection is made.
const Operation& find_operation(ServiceKind kind, const QString& name)
{
    for (const Operation& op : operations()) {
        if (op.service == kind && op.name == name)
            return op;
    }
    throw std::invalid_argument("no such operation in this service: " + name.toStdString());
}

// --- Writing requests ----------------------------------------------------------

bool is_xml_char(char32_t c)
{
    // The character ranges of XML 1.0. Of the control characters below 0x20 just tab, line feed
    // and carriage return pass; 0xB, for instance, does not.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether XML can carry the text as it is: the writer would drop or replace
// any other character, a lone surrogate among them.
bool xml_can_carry(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A pair is taken as one character and its second half skipped. A high surrogate at the
        // very end, or one followed by something else, falls through to the test below and is
        // refused.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;  // beyond U+FFFF: always a character XML carries
            continue;
        }
        if (c.isSurrogate() || !is_xml_char(c.unicode()))
            return false;
    }
    return true;
}

// Each case leaves the switch when the value has the wrong type and so ends at the throw below it.
// A wrong type is the calling code's mistake and gives std::invalid_argument; a character XML
// cannot carry may come from the user and gives SoapError.
QString scalar_text(const Field& field, const core::Value& value)
{
    switch (field.kind) {
    case ValueKind::Text: {
        // Nothing is converted to text on the caller's behalf: a number given for ProfileToken is
        // refused.
        if (!value.is_string())
            break;
        const QString text = core::text_form(value);
        if (!xml_can_carry(text))
            throw SoapError(QStringLiteral("%1 holds a character that XML cannot carry").arg(field.name).toStdString());
        return text;
    }
    case ValueKind::Flag:
        if (!value.is_boolean())
            break;
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case ValueKind::Real:
        if (!value.is_number())
            break;
        return QString::fromStdString(core::format_real(value.get<double>()));
    // A structure has no text of its own; write_fields descends into it instead of calling this.
    case ValueKind::Structure:
        break;
    }
    throw std::invalid_argument("unsuitable value for " + field.name.toStdString());
}

// Writes the parts of one element whose start tag the caller has just opened, and calls itself for
// structures. Parts follow the table: for Stop, a map with Zoom and ProfileToken gives
// ProfileToken first, then Zoom, and no PanTilt element. A part missing from the map is left out
// without an error.
void write_fields(QXmlStreamWriter& writer, const std::vector<Field>& fields, const core::Value& value,
                  const QString& owner)
{
    // Null stands for no parts, which suits GetProfiles; a structure given as null becomes an
    // empty element.
    if (value.is_null())
        return;
    if (!value.is_object())
        throw std::invalid_argument("a map is needed for " + owner.toStdString());
    // The loops below go by the table and would pass over a misspelt key in silence, so keys are
    // checked first. Keys of a nested map are checked when its own turn comes, with part of the
    // message already written; the exception then discards build_envelope's buffer.
    for (const auto& item : value.items()) {
        const QString key = QString::fromStdString(item.key());
        if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; }))
            throw std::invalid_argument(owner.toStdString() + " has no part " + item.key());
    }
    // Attributes go with the start tag, before any child.
    for (const Field& field : fields) {
        if (field.is_attribute() && value.contains(field.name.toStdString()))
            writer.writeAttribute(field.name, scalar_text(field, value.at(field.name.toStdString())));
    }
    for (const Field& field : fields) {
        if (field.is_attribute() || !value.contains(field.name.toStdString()))
            continue;
        const core::Value& member = value.at(field.name.toStdString());
        writer.writeStartElement(field.ns, field.name);
        if (field.kind == ValueKind::Structure)
            write_fields(writer, field.fields, member, field.name);
        else
            writer.writeCharacters(scalar_text(field, member));
        writer.writeEndElement();
    }
}

// Writes a WS-Security user name token and expects the Header start tag to be open. The camera
// recomputes the digest from the nonce and time it receives, so the values written here have to be
// the very ones that went into password_digest.
void write_security(QXmlStreamWriter& writer, const Credentials& credentials, const QByteArray& nonce,
                    const QString& created)
{
    // The camera checks the name as the operator typed it; the password
    // only goes into the digest, as bytes.
    if (!xml_can_carry(credentials.username))
        throw SoapError("the user name holds a character that XML cannot carry");
    // No child of Header has been written yet, so both declarations go on its start tag and the
    // elements below can use the prefixes.
    writer.writeNamespace(NS_WSSE, QStringLiteral("wsse"));
    writer.writeNamespace(NS_WSU, QStringLiteral("wsu"));
    writer.writeStartElement(NS_WSSE, QStringLiteral("Security"));
    // Tells the receiver to answer with a fault if it cannot process this header, rather than
    // ignore it.
    writer.writeAttribute(NS_SOAP_ENV, QStringLiteral("mustUnderstand"), QStringLiteral("1"));
    writer.writeStartElement(NS_WSSE, QStringLiteral("UsernameToken"));
    writer.writeTextElement(NS_WSSE, QStringLiteral("Username"), credentials.username);
    writer.writeStartElement(NS_WSSE, QStringLiteral("Password"));
    writer.writeAttribute(QStringLiteral("Type"), PASSWORD_DIGEST_TYPE);
    writer.writeCharacters(QString::fromLatin1(password_digest(nonce, created, credentials.password)));
    writer.writeEndElement();
    writer.writeStartElement(NS_WSSE, QStringLiteral("Nonce"));
    writer.writeAttribute(QStringLiteral("EncodingType"), BASE64_ENCODING_TYPE);
    // Sent as base64, 24 characters for 16 bytes, while the digest is taken over the raw bytes.
    writer.writeCharacters(QString::fromLatin1(nonce.toBase64()));
    writer.writeEndElement();
    writer.writeTextElement(NS_WSU, QStringLiteral("Created"), created);
    writer.writeEndElement();
    writer.writeEndElement();
}

// Draws from the operating system's generator. SoapService::call takes a new nonce for each
// request.
QByteArray make_nonce()
{
    std::array<quint32, NONCE_BYTES / 4> words{};
    QRandomGenerator::system()->generate(words.begin(), words.end());
    return QByteArray(reinterpret_cast<const char*>(words.data()), NONCE_BYTES);
}

// --- Reading replies -----------------------------------------------------------

// Inside the one token of a start tag, where no interruption check reaches,
// the XML reader compares every attribute with every other, and it looks
// each prefix up through every namespace declared in scope: work that grows
// with the square of what one reply can pack in. So the markup is measured
// before the reader sees it. Replies of real cameras stay far below these.
constexpr qsizetype MAX_TAG_LENGTH = 64 * 1024;
// Counted by the '=' signs outside quotes, namespace declarations included.
constexpr int MAX_TAG_ATTRIBUTES = 256;
// Counts the declarations of the elements open at that point together with those of the tag being
// measured.
constexpr int MAX_NAMESPACES_IN_SCOPE = 256;

// Being noreturn, it lets the code after a failed check rely on that check, as parse_document does
// when it dereferences its root.
[[noreturn]] void fail_unreadable(const QString& what)
{
    throw SoapError(QStringLiteral("unreadable SOAP reply (%1)").arg(what).toStdString());
}

// The request ended while its reply was read: not a fault of the reply.
class Interrupted : public SoapError {
public:
    // As a SoapError it reaches callers like other failures, but its own type lets read_reply pass
    // it on at once instead of taking it for an unreadable document.
    Interrupted() : SoapError("the request was interrupted") {}
};

// The reply's characters as the XML reader reads them: by a byte-order mark
// or the first bytes, else by the declared encoding, else as UTF-8. The
// reader is then handed these, so no encoding that a camera names can hide
// markup from the measuring.
QString decoded_reply(const QByteArray& bytes)
{
    QStringDecoder decoder;
    // Besides byte-order marks this recognises a '<' in UTF-16 or UTF-32: the bytes 3C 00 mean
    // little-endian UTF-16. A plain "<?xml" yields nothing here and goes on to the declaration.
    if (const std::optional<QStringConverter::Encoding> found = QStringConverter::encodingForData(bytes, u'<')) {
        decoder = QStringDecoder(*found);
    } else {
        QString declared;
        // The result is -1 both without a declaration and with one that is not closed; either way
        // the text is read as UTF-8.
        const qsizetype end = bytes.startsWith("<?xml") ? bytes.indexOf("?>") : -1;
        if (end > 0) {
            // The reader names an encoding only once it has a decoder for
            // it; one it has none for is an error of the declaration.
            QXmlStreamReader declaration(bytes.left(end + 2));
            declaration.readNext();
            if (declaration.hasError())
                fail_unreadable(declaration.errorString());
            declared = declaration.documentEncoding().toString();
        }
        decoder = declared.isEmpty() ? QStringDecoder(QStringConverter::Utf8) : QStringDecoder(declared.toLatin1().constData());
    }
    // The decoding takes place in this conversion to QString, so hasError can tell something about
    // the reply only after it.
    QString text = decoder(bytes);
    if (decoder.hasError())
        fail_unreadable(QStringLiteral("Encountered incorrectly encoded content."));
    return text;
}

// Whether an attribute of this name declares a namespace.
bool declares_namespace(QStringView name)
{
    // The colon matters: xmlns:tt declares a namespace, an attribute called xmlnsfoo does not.
    return name == u"xmlns" || name.startsWith(u"xmlns:");
}

// Throws SoapError for a tag or a scope beyond the bounds above.
void check_markup(QStringView text)
{
    // Gives the position just past the end mark, or the end of the text if the mark is missing.
    // The scan then stops, and the XML reader is left to report the unclosed section.
    const auto after = [&](QStringView end, qsizetype from) {
        const qsizetype at = text.indexOf(end, from);
        return at < 0 ? text.size() : at + end.size();
    };
    // One entry for each element still open; in_scope is kept equal to the sum of the entries.
    std::vector<int> declared;  // the namespace declarations of each open element
    int in_scope = 0;
    qsizetype i = 0;
    while ((i = text.indexOf(u'<', i)) >= 0) {
        const QStringView rest = text.sliced(i);
        if (rest.startsWith(u"<!--")) {
            // The search begins after the four opening characters, since in "<!-->" the opening's
            // own dashes would otherwise pass for the end. The contents are skipped because a '<'
            // in them opens no tag.
            i = after(u"-->", i + 4);
            continue;
        }
        if (rest.startsWith(u"<![CDATA[")) {
            i = after(u"]]>", i + 9);
            continue;
        }
        if (rest.startsWith(u"<?")) {
            i = after(u"?>", i + 2);
            continue;
        }
        // Nor is a document type measured: none is read.
        if (rest.startsWith(u"<!DOCTYPE"))
            fail_unreadable(QStringLiteral("it declares a document type"));
        // A start, end or empty-element tag, up to its '>' outside quotes.
        int attributes = 0;
        int namespaces = 0;
        // Null while outside quotes, otherwise the quote character that will close the value.
        QChar quote;
        // The last name seen outside quotes, kept as the scan goes, so that
        // no '=' makes it look back over the tag.
        qsizetype name_start = i + 1;
        // The name is the half-open range from name_start to name_end, empty at first.
        qsizetype name_end = i + 1;
        qsizetype j = i + 1;
        for (; j < text.size(); ++j) {
            if (j - i > MAX_TAG_LENGTH)
                fail_unreadable(QStringLiteral("a tag is too long"));
            const QChar c = text[j];
            // Inside a value just the matching quote counts, so a '>', an '=' or the other kind of
            // quote there neither ends the tag nor adds an attribute.
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'>') {
                break;
            } else if (c == u'=') {
                if (++attributes > MAX_TAG_ATTRIBUTES)
                    fail_unreadable(QStringLiteral("a tag carries too many attributes"));
                // Spaces leave the range untouched, so a gap before '=' does no harm. In <a
                // xmlns:b = "u"> with '<' at 0, the name runs from 3 to 10 and is still xmlns:b
                // when '=' comes at 11.
                namespaces += declares_namespace(text.sliced(name_start, name_end - name_start)) ? 1 : 0;
            } else if (!c.isSpace()) {
                // A gap since the last name character means that a new name starts here.
                if (name_end != j)
                    name_start = j;
                name_end = j + 1;
            }
        }
        // Tested before the tag is sorted by type, so the declarations of an empty-element tag
        // count too, though they go out of scope with it.
        if (in_scope + namespaces > MAX_NAMESPACES_IN_SCOPE)
            fail_unreadable(QStringLiteral("too many namespaces are declared"));
        if (i + 1 < text.size() && text[i + 1] == u'/') {
            // An end tag gives back what its element had declared. One without an open element is
            // passed over here, as matching tags is the XML reader's business.
            if (!declared.empty()) {
                in_scope -= declared.back();
                declared.pop_back();
            }
        } else if (text[j - 1] != u'/') {
            // A tag ending in "/>" adds no entry, because no end tag will come to remove it.
            declared.push_back(namespaces);
            in_scope += namespaces;
        }
        // If the text ended inside the tag, this lies beyond the end and the next search finds
        // nothing.
        i = j + 1;
    }
}

}  // namespace

namespace detail {

// Builds the tree with a stack instead of recursion: open holds the path from the root to the
// current element, and each element moves into its parent when it closes. The reader gets the same
// decoded text that check_markup measured, so the two cannot differ about where a tag begins.
XmlElement parse_document(const QByteArray& bytes, bool interruptible)
{
    const QString text = decoded_reply(bytes);
    check_markup(text);
    QXmlStreamReader reader(text);
    std::vector<XmlElement> open;
    std::optional<XmlElement> root;
    qsizetype nodes = 0;
    // atEnd is also true after an error, which is why errors are looked for once the loop is over.
    while (!reader.atEnd()) {
        if (interruptible && QThread::currentThread()->isInterruptionRequested())
            throw Interrupted();
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // Tested before the push: 64 elements may be open at once, and the 65th is refused.
            if (open.size() >= MAX_DEPTH)
                fail_unreadable(QStringLiteral("nested too deeply"));
            // An element with three attributes counts as four nodes. Namespace declarations are
            // not among the reader's attributes and are not counted.
            nodes += 1 + reader.attributes().size();
            if (nodes > MAX_NODES)
                fail_unreadable(QStringLiteral("too many elements and attributes"));
            XmlElement element;
            element.ns = reader.namespaceUri().toString();
            element.name = reader.name().toString();
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                element.attributes.push_back(
                    {attribute.namespaceUri().toString(), attribute.name().toString(), attribute.value().toString()});
            open.push_back(std::move(element));
            break;
        }
        case QXmlStreamReader::EndElement: {
            XmlElement element = std::move(open.back());
            // Popped before it is attached, so that back() below is the parent; an empty stack
            // means that the root itself has closed.
            open.pop_back();
            if (open.empty())
                root = std::move(element);
            else
                open.back().children.push_back(std::move(element));
            break;
        }
        case QXmlStreamReader::Characters:
            // Text may come in several pieces, split by child elements, and is joined: an element
            // holding x, a child and then y gets the text "xy". Line breaks and indentation
            // between children are kept too, so readers of the text trim it.
            if (!open.empty())
                open.back().text += reader.text();
            break;
        default:
            break;
        }
    }
    if (reader.hasError() || !root)
        fail_unreadable(reader.errorString());
    return std::move(*root);
}

}  // namespace detail

namespace {

// Drops the prefix: "s:Sender" becomes "Sender". Without a colon lastIndexOf gives -1, and the mid
// from 0 keeps the whole name.
QString local_part(const QString& qualified_name)
{
    const QString trimmed = core::trimmed(qualified_name);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char(':')) + 1);
}

// The text of a SOAP 1.2 or 1.1 fault: its reason and the chain of codes.
QString fault_text(const XmlElement& fault)
{
    QString reason;
    QStringList codes;
    if (fault.ns == NS_SOAP_ENV) {
        const XmlElement* code = fault.child(NS_SOAP_ENV, QStringLiteral("Code"));
        // Subcodes nest inside each other, from the general to the specific. Sender with the
        // subcode NotAuthorized ends up as "(Sender/NotAuthorized)" after the reason.
        while (code) {
            if (const XmlElement* value = code->child(NS_SOAP_ENV, QStringLiteral("Value")))
                codes << local_part(value->text);
            code = code->child(NS_SOAP_ENV, QStringLiteral("Subcode"));
        }
        if (const XmlElement* reasons = fault.child(NS_SOAP_ENV, QStringLiteral("Reason"))) {
            const std::vector<const XmlElement*> texts = reasons->children_named(NS_SOAP_ENV, QStringLiteral("Text"));
            for (const XmlElement* text : texts) {
                const bool english = std::any_of(text->attributes.begin(), text->attributes.end(),
                                                 [](const XmlAttribute& a) {
                                                     return a.name == QLatin1String("lang")
                                                         && a.value.startsWith(QLatin1String("en"));
                                                 });
                // The first text that is not blank serves as a fallback until an English one
                // replaces it and ends the search.
                if (reason.isEmpty() || english)
                    reason = core::trimmed(text->text);
                if (english)
                    break;
            }
        }
    } else {
        // SOAP 1.1 leaves the parts of a fault without a namespace, hence the empty one here.
        if (const XmlElement* code = fault.child(QString(), QStringLiteral("faultcode")))
            codes << local_part(code->text);
        if (const XmlElement* text = fault.child(QString(), QStringLiteral("faultstring")))
            reason = core::trimmed(text->text);
    }
    // An empty code would leave a stray slash in the joined list.
    codes.removeAll(QString());
    QString message = reason.isEmpty() ? QStringLiteral("SOAP fault") : reason;
    if (!codes.isEmpty())
        message += QStringLiteral(" (") + codes.join(QLatin1Char('/')) + QLatin1Char(')');
    return message;
}

const XmlElement* body_of(const XmlElement& envelope)
{
    if (envelope.name != QLatin1String("Envelope") || (envelope.ns != NS_SOAP_ENV && envelope.ns != NS_SOAP11_ENV))
        return nullptr;
    // Body has to be in the envelope's own namespace; a mix of the two SOAP versions counts as
    // having no body.
    return envelope.child(envelope.ns, QStringLiteral("Body"));
}

// The path of a service's address among the capabilities: none when the
// camera reports no usable address for it.
std::optional<QByteArray> service_path(const XmlElement* capabilities, const QString& service)
{
    const XmlElement* entry = capabilities ? capabilities->child(NS_SCHEMA, service) : nullptr;
    const XmlElement* address = entry ? entry->child(NS_SCHEMA, QStringLiteral("XAddr")) : nullptr;
    if (!address)
        return std::nullopt;
    const QUrl url(core::trimmed(address->text), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    // Just the path and query are kept, since requests go to the host and port that the
    // OnvifCamera was given, whatever the camera reports as its own. A path /onvif/media with the
    // query x=1 gives "/onvif/media?x=1".
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    // An address with nothing after the host still needs a request target.
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    return path;
}

// The response element of an HTTP reply, or SoapError with the fault's text.
XmlElement read_reply(const onvif_http::Reply& reply, bool interruptible)
{
    // A fault says more than the status that came with it, whatever that is.
    std::optional<XmlElement> envelope;
    // A parse error is held back here until the status has been checked: a 404 with an HTML page
    // is then reported as HTTP 404 and not as bad XML.
    QString unreadable;
    try {
        envelope = detail::parse_document(reply.body, interruptible);
    } catch (const Interrupted&) {
        throw;
    } catch (const SoapError& error) {
        unreadable = QString::fromUtf8(error.what());
    }
    // Both pointers lead into envelope and are valid no longer than it is.
    const XmlElement* body = envelope ? body_of(*envelope) : nullptr;
    const XmlElement* answer = body && !body->children.empty() ? &body->children.front() : nullptr;
    if (answer && answer->name == QLatin1String("Fault") && answer->ns == envelope->ns)
        throw SoapError(fault_text(*answer).toStdString());
    if (reply.status < 200 || reply.status > 299)
        throw SoapError(QStringLiteral("HTTP %1 %2").arg(reply.status).arg(QString::fromUtf8(reply.reason)).trimmed().toStdString());
    if (!envelope) {
        Logger::get(XML_LOGGER_NAME).debug(QStringLiteral("%s"), unreadable);
        throw SoapError(unreadable.toStdString());
    }
    if (!body)
        fail_unreadable(QStringLiteral("no SOAP body"));
    // Returns a copy, because answer points into the local envelope. An empty body is no error and
    // gives an element without name or children, in which child() finds nothing.
    return answer ? *answer : XmlElement{};
}

}  // namespace

// --- XmlElement ------------------------------------------------------------------

const XmlElement* XmlElement::child(const QString& child_ns, const QString& child_name) const
{
    // Looks at direct children and returns the first match. The pointer leads into this element's
    // own list, so it must not be used after the element is gone or its children have changed.
    for (const XmlElement& element : children) {
        if (element.ns == child_ns && element.name == child_name)
            return &element;
    }
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(const QString& child_ns, const QString& child_name) const
{
    std::vector<const XmlElement*> out;
    for (const XmlElement& element : children) {
        if (element.ns == child_ns && element.name == child_name)
            out.push_back(&element);
    }
    return out;
}

// Finds attributes without a namespace. An attribute that is present but empty gives an empty
// string, a missing one gives no value.
std::optional<QString> XmlElement::attribute(const QString& attribute_name) const
{
    for (const XmlAttribute& a : attributes) {
        if (a.ns.isEmpty() && a.name == attribute_name)
            return a.value;
    }
    return std::nullopt;
}

bool XmlElement::is_nil() const
{
    for (const XmlAttribute& a : attributes) {
        // XML Schema allows both "true" and "1" for a true boolean.
        if (a.ns == NS_XSI && a.name == QLatin1String("nil"))
            return core::trimmed(a.value) == QLatin1String("true") || core::trimmed(a.value) == QLatin1String("1");
    }
    return false;
}

// --- Security --------------------------------------------------------------------

QByteArray password_digest(const QByteArray& nonce, const QString& created, const QString& password)
{
    // The order nonce, time, password is part of the scheme, and the nonce goes in as raw bytes.
    // The 20-byte hash becomes 28 base64 characters.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(nonce);
    hash.addData(created.toUtf8());
    hash.addData(password.toUtf8());
    return hash.result().toBase64();
}

// --- SoapService -----------------------------------------------------------------

SoapService::SoapService(ServiceKind kind, QString host, std::int64_t port, QByteArray path, Credentials credentials)
    : kind_(kind), host_(std::move(host)), port_(port), path_(std::move(path)), credentials_(std::move(credentials))
{
}

// Blocks the calling thread until the reply has been read or the request fails. The envelope is
// built before anything is sent, so an unsuitable request throws without any network traffic.
XmlElement SoapService::call(const QString& operation, const core::Value& request,
                             const onvif_http::Limits& limits) const
{
    const QDateTime created = QDateTime::currentDateTimeUtc();
    const QByteArray envelope = detail::build_envelope(kind_, operation, request, credentials_, make_nonce(), created);
    // The service's namespace, a slash and the operation's name; SOAP 1.2 carries it as a
    // parameter of the content type.
    const QByteArray action = (names_of(kind_).ns + QLatin1Char('/') + operation).toUtf8();
    Logger::get(TRANSPORTS_LOGGER_NAME)
        .debug(QStringLiteral("%s to %s:%d%s"), operation, host_, port_, QString::fromUtf8(path_));
    onvif_http::Reply reply;
    try {
        reply = onvif_http::post(host_, port_, path_, "application/soap+xml; charset=utf-8; action=\"" + action + '"',
                                 envelope, limits);
    } catch (const onvif_http::HttpError& error) {
        // Rethrown as SoapError with the same text, so callers need not know the HTTP layer's
        // exception.
        throw SoapError(error.what());
    }
    // The same setting governs the parsing, so a stop request can end the call after the bytes
    // have arrived as well.
    return read_reply(reply, limits.interruptible);
}

// --- OnvifCamera -----------------------------------------------------------------

OnvifCamera::OnvifCamera(const QString& host, std::int64_t port, const QString& username, const QString& password)
    : host_(host), port_(port), credentials_{username, password}
{
    // The constructor itself sends a request and waits for the answer; if that fails it throws,
    // and no camera object comes to be.
    const SoapService device(ServiceKind::Device, host_, port_, DEVICE_SERVICE_PATH, credentials_);
    const XmlElement reply = device.call(QStringLiteral("GetCapabilities"), {{"Category", "All"}});
    const XmlElement* capabilities = reply.child(NS_DEVICE, QStringLiteral("Capabilities"));
    // A service without a usable address is no error yet: its path stays empty, and service_at
    // throws once that service is asked for. If the reply has no Capabilities element, this holds
    // for both.
    media_path_ = service_path(capabilities, QStringLiteral("Media"));
    ptz_path_ = service_path(capabilities, QStringLiteral("PTZ"));
    Logger::get(SERVICES_LOGGER_NAME)
        .debug(QStringLiteral("%s:%d offers media at %s and PTZ at %s"), host_, port_,
               QString::fromUtf8(media_path_.value_or("(none)")), QString::fromUtf8(ptz_path_.value_or("(none)")));
}

SoapService OnvifCamera::service_at(ServiceKind kind, const std::optional<QByteArray>& path, const char* what) const
{
    if (!path)
        throw SoapError(std::string("the camera reports no ") + what + " service");
    // Opens no connection; the first one is made by call.
    return SoapService(kind, host_, port_, *path, credentials_);
}

SoapService OnvifCamera::create_media_service() const
{
    return service_at(ServiceKind::Media, media_path_, "media");
}

SoapService OnvifCamera::create_ptz_service() const
{
    return service_at(ServiceKind::Ptz, ptz_path_, "PTZ");
}

namespace detail {

// The nonce and the time come from the caller, so the same arguments give the same bytes.
QByteArray build_envelope(ServiceKind kind, const QString& operation, const core::Value& request,
                          const Credentials& credentials, const QByteArray& nonce, const QDateTime& created)
{
    const Operation& op = find_operation(kind, operation);
    const ServiceNames service = names_of(kind);
    QByteArray out;
    QXmlStreamWriter writer(&out);
    writer.writeStartDocument();
    // Declared before the first start element, these three go on Envelope, and the whole message
    // can use their prefixes.
    writer.writeNamespace(NS_SOAP_ENV, QStringLiteral("s"));
    writer.writeNamespace(service.ns, service.prefix);
    writer.writeNamespace(NS_SCHEMA, QStringLiteral("tt"));
    writer.writeStartElement(NS_SOAP_ENV, QStringLiteral("Envelope"));
    // Without a user name the request goes out with no security header, and a password given alone
    // is ignored.
    if (!credentials.username.isEmpty()) {
        writer.writeStartElement(NS_SOAP_ENV, QStringLiteral("Header"));
        // The time becomes text once, here, so that the digest and the Created element get the
        // same string.
        write_security(writer, credentials, nonce, created.toUTC().toString(Qt::ISODate));
        writer.writeEndElement();
    }
    writer.writeStartElement(NS_SOAP_ENV, QStringLiteral("Body"));
    writer.writeStartElement(service.ns, op.name);
    write_fields(writer, op.fields, request, op.name);
    writer.writeEndElement();
    writer.writeEndElement();
    // Also closes Envelope, the one element still open.
    writer.writeEndDocument();
    return out;
}


}  // namespace detail

}  // namespace video::onvif_soap
