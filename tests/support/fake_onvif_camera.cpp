/*
 * Serves ONVIF requests over plain HTTP from one background thread and keeps the state that a test
 * scripts and inspects. start() binds and launches serve(), which takes one connection at a time
 * and hands it to handle(); that reads a whole request, has answer() turn it into an Answer,
 * frames it as HTTP and sends it. Requests are parsed into the same Node tree from which replies
 * are built, so lookups go by namespace and local name and not by prefix. Settings, presets and
 * records are shared with the calling thread under mutex_, which answer() takes itself, so its
 * caller must not hold it. stop() has to join the thread before the listener or the stalled
 * sockets go away.
 */
#include "support/fake_onvif_camera.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <chrono>
#include <functional>

namespace support {

namespace {

using core::net::Socket;
using core::net::SocketError;

// These strings are compared character for character with the namespaces the XML reader resolves,
// so a request may use whatever prefixes it likes, but a changed slash or letter here makes its
// elements unknown.
const QString SOAP12 = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString TDS = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
const QString TRT = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
const QString TPTZ = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
const QString TT = QStringLiteral("http://www.onvif.org/ver10/schema");
const QString TER = QStringLiteral("http://www.onvif.org/ver10/error");
const QString WSSE = QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
const QString WSU = QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
const QString DIGEST_TYPE =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
const QString BASE64_TYPE =
    QStringLiteral("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary");
const QString VENDOR = QStringLiteral("urn:example:camera-vendor");
const QString XML_NS = QStringLiteral("http://www.w3.org/XML/1998/namespace");

// Where the camera says its services are: another host (the media service at
// another port too).
const QString REPORTED_BASE = QStringLiteral("http://192.0.2.10");

// One XML element, used both for parsed requests and for replies being built. Text and children
// are kept apart, so the position of text between child elements is lost.
struct Node {
    QString ns;
    QString name;
    std::vector<std::pair<QString, QString>> attributes;  // unqualified, or "xml:lang"
    QString text;
    std::vector<Node> children;

    // The returned reference points into the children vector, so a later add() to the same parent
    // may leave it dangling. Finish filling a child before adding its sibling, as the reply
    // builders below do.
    Node& add(Node child)
    {
        children.push_back(std::move(child));
        return children.back();
    }
    const Node* child(const QString& child_ns, const QString& child_name) const
    {
        for (const Node& c : children) {
            if (c.ns == child_ns && c.name == child_name)
                return &c;
        }
        return nullptr;
    }
    // A missing child and an empty one both compare equal to an empty string here; use child()
    // where the difference matters, as SetPreset does for its token.
    QString child_text(const QString& child_ns, const QString& child_name) const
    {
        const Node* c = child(child_ns, child_name);
        return c ? c->text : QString();
    }
    // Names are matched as parse_xml stores them: a namespaced attribute keeps its prefix, so
    // looking up "Type" does not find "x:Type".
    std::optional<QString> attribute(const QString& attribute_name) const
    {
        for (const auto& [key, value] : attributes) {
            if (key == attribute_name)
                return value;
        }
        return std::nullopt;
    }
};

Node node(const QString& ns, const QString& name, const QString& text = QString(),
          std::vector<std::pair<QString, QString>> attributes = {})
{
    return Node{ns, name, std::move(attributes), text, {}};
}

// --- Reading requests ------------------------------------------------------------

std::optional<Node> parse_xml(const QByteArray& bytes)
{
    // Builds the tree with a stack of the elements still open. For <a><b/></a>, a is pushed, then
    // b; b's end moves it into a's children, and a's end leaves the stack empty, which makes a the
    // root.
    QXmlStreamReader reader(bytes);
    std::vector<Node> open;
    std::optional<Node> root;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            Node n{reader.namespaceUri().toString(), reader.name().toString(), {}, {}, {}};
            for (const QXmlStreamAttribute& a : reader.attributes()) {
                // The prefix is the one written in the document, not the namespace it stands for.
                const QString prefix = a.namespaceUri().isEmpty() ? QString() : a.prefix().toString() + ':';
                n.attributes.emplace_back(prefix + a.name().toString(), a.value().toString());
            }
            open.push_back(std::move(n));
        } else if (token == QXmlStreamReader::EndElement) {
            // The reader reports an end tag only for a matching start tag, so the stack cannot be
            // empty here.
            Node n = std::move(open.back());
            open.pop_back();
            if (open.empty())
                root = std::move(n);
            else
                open.back().children.push_back(std::move(n));
        } else if (token == QXmlStreamReader::Characters && !open.empty()) {
            // Text may arrive in several pieces, hence the append. Whitespace used for indenting
            // between children ends up in the parent's text as well.
            open.back().text += reader.text();
        }
    }
    // atEnd() is also true after a parse error, so a tree from malformed or truncated input must
    // be dropped here. Empty input counts as an error too.
    if (reader.hasError())
        return std::nullopt;
    return root;
}

// Recurses through the element to give tests one string to compare. The fixed prefixes make the
// result independent of those the client chose.
QString outline_of(const Node& n)
{
    static const std::map<QString, QString> prefixes{{TDS, "tds"}, {TRT, "trt"}, {TPTZ, "tptz"}, {TT, "tt"}};
    const auto known = prefixes.find(n.ns);
    QString out = (known != prefixes.end() ? known->second + ':' : '{' + n.ns + '}') + n.name;
    if (!n.attributes.empty()) {
        QStringList parts;
        for (const auto& [key, value] : n.attributes)
            parts << key + '=' + value;
        out += '[' + parts.join(' ') + ']';
    }
    // Text is shown for leaves alone, which keeps a client's indentation out of the outline.
    if (!n.children.empty()) {
        QStringList parts;
        for (const Node& c : n.children)
            parts << outline_of(c);
        out += '(' + parts.join(' ') + ')';
    } else if (!n.text.isEmpty()) {
        out += "=\"" + n.text + '"';
    }
    return out;
}

// The result points into the envelope and lives no longer than it does. Null means that the
// header, the security element or the token is absent.
const Node* username_token(const Node& envelope)
{
    const Node* header = envelope.child(SOAP12, "Header");
    const Node* security = header ? header->child(WSSE, "Security") : nullptr;
    return security ? security->child(WSSE, "UsernameToken") : nullptr;
}

// A creation time as a device reads it: UTC with a Z, near its own clock.
bool created_is_fresh(const QString& created)
{
    // The pattern is needed besides the date parser, which also takes times with an offset or with
    // no zone at all. The difference is signed, so abs() allows 300 seconds either way: a time 200
    // seconds ahead passes, one 301 seconds old does not.
    static const QRegularExpression utc(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$)"));
    const QDateTime time = QDateTime::fromString(created, Qt::ISODateWithMs);
    return utc.match(created).hasMatch() && time.isValid()
        && std::abs(time.secsTo(QDateTime::currentDateTimeUtc())) <= 300;
}

// A nonce that the camera has seen before makes the token a replay.
bool digest_matches(const Node& envelope, const QString& username, const QString& password,
                    std::set<QByteArray>& seen_nonces)
{
    // Checks the token's form first and its digest last; any missing part makes the result false.
    const Node* token = username_token(envelope);
    if (!token)
        return false;
    const Node* pw = token->child(WSSE, "Password");
    if (!pw || pw->attribute("Type") != DIGEST_TYPE || token->child_text(WSSE, "Username") != username)
        return false;
    const Node* nonce_element = token->child(WSSE, "Nonce");
    if (!nonce_element || nonce_element->attribute("EncodingType") != BASE64_TYPE
        || !created_is_fresh(token->child_text(WSU, "Created")))
        return false;
    // The digest covers the decoded nonce bytes, not their Base64 text, followed by the creation
    // time exactly as sent and then the password. Another order gives another digest.
    const QByteArray nonce = QByteArray::fromBase64(nonce_element->text.toLatin1());
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(nonce);
    sha1.addData(token->child_text(WSU, "Created").toUtf8());
    sha1.addData(password.toUtf8());
    // The insert has to stay last: && stops at the first failure, so a request with a wrong digest
    // does not use up its nonce. insert().second is false for a nonce already in the set, which
    // turns a repeat of an accepted token into a failure.
    return !nonce.isEmpty() && sha1.result().toBase64() == pw->text.toLatin1() && seen_nonces.insert(nonce).second;
}

// --- Writing replies -------------------------------------------------------------

struct Prefixes {
    std::map<QString, QString> by_ns;  // empty in the default-namespace layout
};

Prefixes prefixes_of(OnvifLayout layout)
{
    switch (layout) {
    case OnvifLayout::Prefixed:
        return {{{SOAP12, "SOAP-ENV"}, {TDS, "tds"}, {TRT, "trt"}, {TPTZ, "tptz"}, {TT, "tt"}, {TER, "ter"}}};
    case OnvifLayout::OtherPrefixes:
        return {{{SOAP12, "env"}, {TDS, "d"}, {TRT, "m"}, {TPTZ, "tt"}, {TT, "sch"}, {TER, "err"}}};
    case OnvifLayout::DefaultNamespaces:
        break;
    }
    // The empty map is the signal by which write_node picks default namespaces.
    return {};
}

// Also escapes double quotes, which attribute values need because write_node puts them between
// such quotes.
QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// Appends the element and its subtree to out. parent_ns is the default namespace in force around
// the element and matters only in the layout without prefixes: a schema element inside a device
// element gets an xmlns, and its own schema children get none.
void write_node(const Node& n, const QString& parent_ns, const Prefixes& prefixes, QString& out)
{
    QString tag;
    QString declarations;
    const auto known = prefixes.by_ns.find(n.ns);
    if (prefixes.by_ns.empty()) {
        tag = n.name;
        if (n.ns != parent_ns)
            declarations = " xmlns=\"" + n.ns + '"';
    } else if (known != prefixes.by_ns.end()) {
        tag = known->second + ':' + n.name;
    } else {
        // A namespace outside the table, such as the vendor's, is declared on the element itself,
        // as the envelope carries declarations for the table's entries alone. Nested vendor
        // elements repeat it, which XML allows.
        tag = "v:" + n.name;
        declarations = " xmlns:v=\"" + n.ns + '"';
    }
    out += '<' + tag + declarations;
    // Keys go out unescaped and as they are, which lets fault() pass namespace declarations and
    // xml:lang as plain attributes.
    for (const auto& [key, value] : n.attributes)
        out += ' ' + key + "=\"" + escaped(value) + '"';
    if (n.children.empty() && n.text.isEmpty()) {
        out += "/>";
        return;
    }
    out += '>' + escaped(n.text);
    for (const Node& c : n.children)
        write_node(c, n.ns, prefixes, out);
    out += "</" + tag + '>';
}

QByteArray envelope_of(const Node& body_content, OnvifLayout layout)
{
    const Prefixes prefixes = prefixes_of(layout);
    Node envelope = node(SOAP12, "Envelope");
    // The header is optional in SOAP, so clients meet replies both with an empty one and with
    // none.
    if (layout == OnvifLayout::Prefixed)
        envelope.add(node(SOAP12, "Header"));
    // add() returns the new Body, so the content lands inside it and not next to it.
    envelope.add(node(SOAP12, "Body")).add(body_content);
    QString declarations;
    for (const auto& [ns, prefix] : prefixes.by_ns)
        declarations += " xmlns:" + prefix + "=\"" + ns + '"';
    QString inner;
    write_node(envelope, QString(), prefixes, inner);
    // The prefixes are declared on the envelope's start tag.
    inner.insert(inner.indexOf('>'), declarations);
    // The XML declaration is put in front only now: earlier, its own '>' would have been the first
    // one found, and the prefixes would have landed after it instead of in the envelope's start
    // tag.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + inner.toUtf8();
}

// A fault whose codes are written with prefixes declared on it, as they
// are text and no layout can rename them.
Node fault(const QString& code, const QStringList& subcodes, const QString& reason)
{
    // Each subcode is nested in the one before. "Sender" with {"InvalidArgVal", "NoToken"} gives a
    // Code with the value fenv:Sender, in it a Subcode fter:InvalidArgVal, and in that a Subcode
    // fter:NoToken.
    Node f = node(SOAP12, "Fault", QString(), {{"xmlns:fenv", SOAP12}, {"xmlns:fter", TER}});
    // level points into f's children, so the Reason may be added to f only once the loop is done
    // with the pointer.
    Node* level = &f.add(node(SOAP12, "Code"));
    level->add(node(SOAP12, "Value", "fenv:" + code));
    for (const QString& subcode : subcodes) {
        level = &level->add(node(SOAP12, "Subcode"));
        level->add(node(SOAP12, "Value", "fter:" + subcode));
    }
    f.add(node(SOAP12, "Reason")).add(node(SOAP12, "Text", reason, {{"xml:lang", "en"}}));
    return f;
}

// Filler from a foreign namespace, which a client has to skip without failing.
Node vendor_extra()
{
    Node extra = node(VENDOR, "Diagnostics");
    extra.add(node(VENDOR, "Uptime", "86400"));
    return extra;
}

}  // namespace

// What answer() decided, before it becomes bytes. Framing is left to http(), so the same answer
// can go out with a length, in chunks or ended by the close.
struct FakeOnvifCamera::Answer {
    enum class Kind { Http, Close, Garbage, Stall } kind = Kind::Http;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray head_extra;
    QByteArray content_type = "application/soap+xml; charset=utf-8";
    QByteArray body;

    // For the kinds that send no HTTP; the remaining fields keep their defaults and handle() does
    // not read them.
    static Answer of(Kind kind)
    {
        Answer a;
        a.kind = kind;
        return a;
    }

    static Answer soap(int status, const QByteArray& reason, const Node& content, OnvifLayout layout)
    {
        Answer a;
        a.status = status;
        a.reason = reason;
        a.body = envelope_of(content, layout);
        return a;
    }

    // head_extra is pasted between the header lines, so it must be empty or end with a line break
    // of its own.
    QByteArray http(OnvifFraming framing) const
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        out += "Server: fake-onvif\r\nContent-Type: " + content_type + "\r\n" + head_extra;
        switch (framing) {
        case OnvifFraming::ContentLength:
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            break;
        case OnvifFraming::Chunked: {
            out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            // Chunks of varied sizes, one with an extension, and a trailer.
            qsizetype pos = 0;
            int step = 0;
            while (pos < body.size()) {
                // Sizes cycle through 37, 248 and 459 bytes, cut to what is left. A body of 300
                // bytes goes out as 37, 248 and 15.
                const qsizetype size = std::min<qsizetype>(body.size() - pos, 37 + 211 * (step++ % 3));
                // Chunk sizes are hexadecimal, so 248 is written as f8. step has already been
                // raised above, so the value 2 marks the second chunk, the one that carries the
                // extension.
                out += QByteArray::number(size, 16) + (step == 2 ? ";part=2" : "") + "\r\n" + body.mid(pos, size) + "\r\n";
                pos += size;
            }
            // The zero chunk ends the body, and the blank line after the trailer ends the message.
            // An empty body consists of this part alone.
            out += "0\r\nX-Trailer: done\r\n\r\n";
            break;
        }
        case OnvifFraming::UntilClose:
            // Nothing tells the client the length, so the connection must close right after the
            // send; handle() sees to that by not waiting for the client.
            out += "Connection: close\r\n\r\n" + body;
            break;
        }
        return out;
    }
};

FakeOnvifCamera::FakeOnvifCamera()
{
    profiles_ = {{QStringLiteral("Profile_1"), true}, {QStringLiteral("Profile_2"), false}};
    presets_ = {{QStringLiteral("1"), QStringLiteral("Home")}, {QStringLiteral("2"), QStringLiteral("Stage left")}};
}

// A std::thread that is still joinable when destroyed terminates the program, so the join cannot
// be left to the caller.
FakeOnvifCamera::~FakeOnvifCamera()
{
    stop();
}

// Returns false with the text in last_error() if a step fails; || stops at the first failure, so
// the text is that step's.
bool FakeOnvifCamera::start()
{
    SocketError error;
    listener_ = Socket::open_tcp4(&error);
    if (!listener_.is_open() || !listener_.set_reuse_address(true, &error)
        || !listener_.bind_ipv4(host(), 0, &error) || !listener_.listen(16, &error)) {
        last_error_ = error.text;
        return false;
    }
    // Binding to port 0 lets the system choose a free port, so port() has a usable value only
    // after this line.
    port_ = listener_.local_port();
    // Has to be set before the thread starts, or serve() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// The loops in serve() and handle() look at running_ between short waits, so the join does not sit
// out their five-second limits. The listener is closed after the join because the thread uses it
// until then. joinable() lets a camera that never started, or was already stopped, pass through.
void FakeOnvifCamera::stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
    listener_.close();
    std::lock_guard guard(mutex_);
    stalled_.clear();
}

// Connections are handled one after the other, so a second client waits until the first is done.
// Stalled ones are moved out of the way and hold nobody up.
void FakeOnvifCamera::serve()
{
    while (running_) {
        SocketError error;
        if (listener_.wait_readable(0.02, &error) != 1)
            continue;
        Socket socket = listener_.accept(nullptr, &error);
        if (socket.is_open())
            handle(std::move(socket));
    }
}

// Works in stages on one connection: collect the header, collect the body, get the answer, send
// it, then wait for the client to close. Five seconds bound the reading and another five the final
// wait, so a silent client cannot hold the thread for good.
void FakeOnvifCamera::handle(Socket socket)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    QByteArray data;
    // -1 means that the end of the header has not been seen; length is -1 until a Content-Length
    // line is found.
    qsizetype body_start = -1;
    qsizetype length = -1;
    SocketError error;
    while (running_ && Clock::now() < deadline) {
        // Runs again on each pass until the blank line has arrived, since the header may come in
        // several pieces. With the blank line at offset 120, the body starts at 124, and with a
        // length of 500 the request is whole at 624 bytes.
        if (body_start < 0) {
            const qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                body_start = end + 4;
                for (const QByteArray& line : data.left(end).split('\n')) {
                    // 15 is the length of "content-length:". Header names are compared in lower
                    // case because HTTP ignores their case.
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                if (length < 0)
                    return;
            }
        }
        // Tested before waiting again, as a request that is already whole may be followed by no
        // more bytes.
        if (body_start >= 0 && data.size() >= body_start + length)
            break;
        if (socket.wait_readable(0.02, &error) != 1)
            continue;
        char buffer[8192];
        const std::int64_t n = socket.receive(buffer, sizeof buffer, &error);
        if (n <= 0)
            return;
        data.append(buffer, qsizetype(n));
    }
    // The loop also ends on the deadline or on stop(). A partial request is dropped here,
    // unanswered and unrecorded.
    if (body_start < 0 || data.size() < body_start + length)
        return;

    const QList<QByteArray> head = data.left(body_start).split('\n');
    const QList<QByteArray> request_line = head.first().trimmed().split(' ');
    QByteArray content_type;
    for (const QByteArray& line : head) {
        if (line.toLower().startsWith("content-type:"))
            content_type = line.mid(13).trimmed();
    }
    // The number of records before answer() runs tells afterwards whether this request was
    // recorded. Without it, a body that is no SOAP envelope would be credited with the operation
    // of the request before it.
    std::size_t recorded = 0;
    {
        std::lock_guard guard(mutex_);
        recorded = requests_.size();
    }
    // mutex_ is not recursive and answer() locks it, so the lock above ends first. value(1) is the
    // path in "POST /path HTTP/1.1", and an empty array if the line is too short.
    const Answer a = answer(request_line.value(1), content_type, data.mid(body_start, length));

    // The bytes are made under the lock but sent after it is released, so a slow client does not
    // block the test's calls to this object.
    QByteArray out;
    QString operation;
    bool ended_by_close = false;
    {
        std::lock_guard guard(mutex_);
        switch (a.kind) {
        case Answer::Kind::Close:
            return;
        case Answer::Kind::Stall:
            // The reply is framed now, so a later set_framing() does not alter it. Moving the
            // socket keeps the connection open after this method returns.
            stalled_.emplace_back(std::move(socket), a.http(framing_));
            return;
        case Answer::Kind::Garbage: {
            static const char garbage_bytes[] = "\x16\x03\x01\x02\x00SSH-2.0-not-http\r\n\r\n";
            // The length comes from sizeof, less the literal's closing zero, because the bytes
            // contain a zero at which a C string would end.
            const QByteArray garbage(garbage_bytes, sizeof garbage_bytes - 1);
            socket.send_all(garbage.constData(), std::size_t(garbage.size()), &error);
            return;
        }
        case Answer::Kind::Http:
            break;
        }
        out = a.http(framing_);
        ended_by_close = framing_ == OnvifFraming::UntilClose;
        if (requests_.size() > recorded)
            operation = requests_.back().operation;
    }
    // No reply is noted as taken if the send failed, if the close itself ends the answer, or if
    // the request was not recorded.
    if (!socket.send_all(out.constData(), std::size_t(out.size()), &error) || ended_by_close || operation.isEmpty())
        return;
    // The client closes its end once it has read the whole answer.
    const auto close_deadline = Clock::now() + std::chrono::seconds(5);
    while (running_ && Clock::now() < close_deadline) {
        const int ready = socket.wait_readable(0.02, &error);
        if (ready == 0)
            continue;
        char buffer[256];
        // Receiving 0 bytes means that the client closed its side in order. An error or further
        // data leaves the reply uncounted.
        if (ready < 0 || socket.receive(buffer, sizeof buffer, &error) != 0)
            return;
        std::lock_guard guard(mutex_);
        replies_taken_ << operation;
        return;
    }
}

// Decides in a fixed order: malformed envelope, credentials, custom reply, scripted reply, normal
// service. The lock is held throughout, so a setting cannot change halfway, and the locking public
// methods must not be called from here.
FakeOnvifCamera::Answer FakeOnvifCamera::answer(const QByteArray& path, const QByteArray& content_type,
                                                const QByteArray& body)
{
    std::lock_guard guard(mutex_);
    const OnvifLayout layout = layout_;
    const std::optional<Node> envelope = parse_xml(body);
    const Node* soap_body = envelope ? envelope->child(SOAP12, "Body") : nullptr;
    if (!envelope || envelope->ns != SOAP12 || envelope->name != "Envelope" || !soap_body || soap_body->children.empty())
        return Answer::soap(400, "Bad Request", fault("VersionMismatch", {}, "A SOAP 1.2 envelope is expected"), layout);

    // Only the first element in the body is treated as the request.
    const Node& request = soap_body->children.front();
    OnvifRequest record;
    record.path = path;
    record.content_type = content_type;
    record.operation = request.name;
    record.outline = outline_of(request);
    record.secured = username_token(*envelope) != nullptr;
    // With no user name set, the digest is not checked: authenticated stays false even for a
    // correct token, and no nonce is stored.
    record.authenticated = !username_.isEmpty() && digest_matches(*envelope, username_, password_, nonces_);
    // Recorded before the credentials are enforced, so refused requests show up in requests() too.
    requests_.push_back(record);

    if (!username_.isEmpty() && !record.authenticated)
        return Answer::soap(400, "Bad Request", fault("Sender", {"NotAuthorized"}, "Sender not Authorized"), layout);

    // Found before the set_reply() entries, so it wins over them. The body goes out as given,
    // whatever the layout.
    const auto custom = custom_replies_.find(request.name);
    if (custom != custom_replies_.end()) {
        Answer a;
        a.status = custom->second.first;
        a.reason = a.status == 200 ? "OK" : "Error";
        a.body = custom->second.second;
        return a;
    }
    // The entry under the empty name is the fallback. With Stall set for "" and Normal for "Stop",
    // Stop is answered at once and other operations stall.
    auto scripted = replies_.find(request.name);
    if (scripted == replies_.end())
        scripted = replies_.find(QString());
    // These two modes alter the normal answer instead of replacing it, so the request still takes
    // its full effect: a stalled ContinuousMove sets moving_ when it arrives, not when it is
    // released.
    bool stall = false;
    bool many_attributes = false;
    switch (scripted == replies_.end() ? OnvifReply::Normal : scripted->second) {
    case OnvifReply::Normal:
        break;
    case OnvifReply::SenderFault400:
        return Answer::soap(400, "Bad Request", fault("Sender", {"InvalidArgVal"}, "Argument Value Invalid"), layout);
    case OnvifReply::ReceiverFault500:
        return Answer::soap(500, "Internal Server Error", fault("Receiver", {"Action"}, "Action Failed"), layout);
    case OnvifReply::Unauthorized401: {
        Answer a;
        a.status = 401;
        a.reason = "Unauthorized";
        a.head_extra = "WWW-Authenticate: Digest realm=\"camera\", nonce=\"abc\", qop=\"auth\"\r\n";
        a.content_type = "text/html";
        a.body = "<html><body><h1>401 Unauthorized</h1></body></html>";
        return a;
    }
    case OnvifReply::CloseBeforeReply:
        return Answer::of(Answer::Kind::Close);
    case OnvifReply::Garbage:
        return Answer::of(Answer::Kind::Garbage);
    case OnvifReply::Stall:
        stall = true;
        break;
    case OnvifReply::ManyAttributes:
        many_attributes = true;
        break;
    }
    // Takes its own copy of the response to add the attributes a0, a1 and so on. Faults do not
    // pass through here and stay small.
    const auto ok = [&](Node response) {
        if (many_attributes) {
            response.attributes.reserve(std::size_t(MANY_ATTRIBUTES));
            for (int i = 0; i < MANY_ATTRIBUTES; ++i)
                response.attributes.emplace_back(QStringLiteral("a%1").arg(i), QString());
        }
        return Answer::soap(200, "OK", response, layout);
    };
    const auto respond = [&]() -> Answer {
        // Both the namespace and the exact path must fit, so GetProfiles sent to the device
        // service's path is refused.
        const auto wrong_service = [&](const QString& ns, const char* service_path) {
            return request.ns != ns || path != service_path;
        };
        const auto not_supported = [&] {
            return Answer::soap(400, "Bad Request", fault("Receiver", {"ActionNotSupported"}, "Optional Action Not Implemented"),
                                layout);
        };
        const auto no_token = [&] {
            return Answer::soap(400, "Bad Request", fault("Sender", {"InvalidArgVal", "NoToken"}, "The requested token does not exist."),
                                layout);
        };
        const QString op = request.name;

        if (op == "GetCapabilities") {
            if (wrong_service(TDS, "/onvif/device_service"))
                return not_supported();
            Node response = node(TDS, "GetCapabilitiesResponse");
            Node& caps = response.add(node(TDS, "Capabilities"));
            Node& analytics = caps.add(node(TT, "Analytics"));
            analytics.add(node(TT, "XAddr", REPORTED_BASE + "/onvif/analytics_service"));
            analytics.add(node(TT, "RuleSupport", "false"));
            caps.add(node(TT, "Device")).add(node(TT, "XAddr", REPORTED_BASE + "/onvif/device_service"));
            // Has the local name of the real PTZ entry and comes before it, so a client that
            // ignores namespaces picks up this address.
            caps.add(node(VENDOR, "PTZ")).add(node(TT, "XAddr", REPORTED_BASE + "/vendor/not_this_one"));
            if (media_) {
                Node& media = caps.add(node(TT, "Media"));
                media.add(node(TT, "XAddr", REPORTED_BASE + ":8080/onvif/media_service"));
                media.add(node(TT, "StreamingCapabilities")).add(node(TT, "RTP_TCP", "true"));
            }
            // The spaces around the address are part of the reply; a client has to trim them.
            if (ptz_)
                caps.add(node(TT, "PTZ")).add(node(TT, "XAddr", " " + REPORTED_BASE + "/onvif/ptz_service "));
            Node& extension = caps.add(node(TT, "Extension"));
            extension.add(node(TT, "DeviceIO")).add(node(TT, "XAddr", REPORTED_BASE + "/onvif/deviceio_service"));
            extension.add(vendor_extra());
            return ok(response);
        }
        if (op == "GetProfiles") {
            if (wrong_service(TRT, "/onvif/media_service"))
                return not_supported();
            Node response = node(TRT, "GetProfilesResponse");
            // A decoy with a token, placed first, that must not be counted as a profile.
            response.add(node(VENDOR, "Profiles", QString(), {{"token", "vendor"}}));
            int index = 0;
            for (const OnvifProfileEntry& p : profiles_) {
                std::vector<std::pair<QString, QString>> attributes{{"fixed", "true"}};
                // Puts the token ahead of "fixed"; an entry without one is written with "fixed"
                // alone.
                if (p.token)
                    attributes.insert(attributes.begin(), {"token", *p.token});
                Node& profile = response.add(node(TRT, "Profiles", QString(), attributes));
                profile.add(node(TT, "Name", QStringLiteral("Stream %1").arg(++index)));
                Node& source = profile.add(node(TT, "VideoSourceConfiguration", QString(), {{"token", "VSC"}}));
                source.add(node(TT, "Name", "Source"));
                source.add(node(TT, "Bounds", QString(), {{"x", "0"}, {"y", "0"}, {"width", "1920"}, {"height", "1080"}}));
                if (p.ptz) {
                    Node& ptz = profile.add(node(TT, "PTZConfiguration", QString(), {{"token", "PTZ"}}));
                    ptz.add(node(TT, "Name", "PTZ"));
                    ptz.add(node(TT, "NodeToken", "Node"));
                }
                profile.add(node(TT, "Extension")).add(vendor_extra());
            }
            return ok(response);
        }
        // From here on, whatever the operation, the request must be for the PTZ service and name a
        // known profile; an unknown operation reaches the last return only after both checks.
        if (wrong_service(TPTZ, "/onvif/ptz_service"))
            return not_supported();
        const QString profile_token = request.child_text(TPTZ, "ProfileToken");
        // An entry without a token equals no string, so it cannot be selected, not even by a
        // request that leaves ProfileToken out.
        const bool known_profile = std::any_of(profiles_.begin(), profiles_.end(),
                                               [&](const OnvifProfileEntry& p) { return p.token == profile_token; });
        if (!known_profile)
            return no_token();
        // Returns an iterator into presets_, through which SetPreset renames in place. It is no
        // longer valid once a preset has been added.
        const auto preset_at = [&](const QString& token) {
            return std::find_if(presets_.begin(), presets_.end(), [&](const OnvifPresetEntry& p) { return p.token == token; });
        };

        if (op == "ContinuousMove") {
            // Stays set until a Stop arrives; no timer clears it, and the velocity is visible in
            // the request's outline alone.
            moving_ = true;
            return ok(node(TPTZ, "ContinuousMoveResponse"));
        }
        if (op == "Stop") {
            moving_ = false;
            return ok(node(TPTZ, "StopResponse"));
        }
        if (op == "GetPresets") {
            Node response = node(TPTZ, "GetPresetsResponse");
            response.add(node(VENDOR, "Preset", QString(), {{"token", "vendor"}})).add(node(TT, "Name", "Not a preset"));
            for (const OnvifPresetEntry& p : presets_) {
                std::vector<std::pair<QString, QString>> attributes;
                if (p.token)
                    attributes.emplace_back("token", *p.token);
                Node& preset = response.add(node(TPTZ, "Preset", QString(), attributes));
                if (p.name)
                    preset.add(node(TT, "Name", *p.name));
                Node& position = preset.add(node(TT, "PTZPosition"));
                position.add(node(TT, "PanTilt", QString(), {{"x", "0.25"}, {"y", "-0.5"}}));
                position.add(node(TT, "Zoom", QString(), {{"x", "0"}}));
            }
            return ok(response);
        }
        if (op == "GotoPreset") {
            if (preset_at(request.child_text(TPTZ, "PresetToken")) == presets_.end())
                return no_token();
            return ok(node(TPTZ, "GotoPresetResponse"));
        }
        // With a token it renames that preset, and an unknown token is a fault; without one it
        // adds a preset. A request with no PresetName stores an empty name, not an absent one, so
        // GetPresets then writes an empty Name element.
        if (op == "SetPreset") {
            const Node* token_element = request.child(TPTZ, "PresetToken");
            const QString name = request.child_text(TPTZ, "PresetName");
            QString token;
            if (token_element) {
                const auto existing = preset_at(token_element->text);
                if (existing == presets_.end())
                    return no_token();
                existing->name = name;
                token = token_element->text;
            } else {
                // Gives p1, p2 and so on. The counter is not reset by set_presets(), so a token
                // made here is not made a second time.
                token = QStringLiteral("p%1").arg(next_preset_++);
                presets_.push_back({token, name});
            }
            Node response = node(TPTZ, "SetPresetResponse");
            if (answer_preset_token_)
                response.add(node(TPTZ, "PresetToken", token));
            return ok(response);
        }
        return not_supported();
    };
    // Stalling is applied last, so a fault from the normal service is held back as well.
    Answer normal = respond();
    if (stall)
        normal.kind = Answer::Kind::Stall;
    return normal;
}

// --- Script and record -----------------------------------------------------------

void FakeOnvifCamera::set_credentials(const QString& username, const QString& password)
{
    // Nonces already accepted stay in the set when the credentials change, so an old token is not
    // accepted again.
    std::lock_guard guard(mutex_);
    username_ = username;
    password_ = password;
}

void FakeOnvifCamera::set_layout(OnvifLayout layout)
{
    std::lock_guard guard(mutex_);
    layout_ = layout;
}

void FakeOnvifCamera::set_framing(OnvifFraming framing)
{
    std::lock_guard guard(mutex_);
    framing_ = framing;
}

void FakeOnvifCamera::set_reply(const QString& operation, OnvifReply reply)
{
    std::lock_guard guard(mutex_);
    // The entry stays in force for later requests until it is overwritten; setting Normal brings
    // the usual answer back.
    replies_[operation] = reply;
}

void FakeOnvifCamera::set_custom_reply(const QString& operation, int status, const QByteArray& body)
{
    std::lock_guard guard(mutex_);
    // Lasts as long as the camera object, and a later set_reply() for the same operation does not
    // displace it.
    custom_replies_[operation] = {status, body};
}

void FakeOnvifCamera::set_profiles(std::vector<OnvifProfileEntry> profiles)
{
    std::lock_guard guard(mutex_);
    profiles_ = std::move(profiles);
}

void FakeOnvifCamera::set_presets(std::vector<OnvifPresetEntry> presets)
{
    std::lock_guard guard(mutex_);
    presets_ = std::move(presets);
}

void FakeOnvifCamera::set_services(bool media, bool ptz)
{
    // Changes the reported list and nothing else: a service that is left out still answers at its
    // path.
    std::lock_guard guard(mutex_);
    media_ = media;
    ptz_ = ptz;
}

void FakeOnvifCamera::set_answer_preset_token(bool answer)
{
    std::lock_guard guard(mutex_);
    answer_preset_token_ = answer;
}

// Returns a copy, which the caller can walk through while the thread goes on recording.
std::vector<OnvifRequest> FakeOnvifCamera::requests() const
{
    std::lock_guard guard(mutex_);
    return requests_;
}

QStringList FakeOnvifCamera::operations() const
{
    std::lock_guard guard(mutex_);
    QStringList out;
    for (const OnvifRequest& r : requests_)
        out << r.operation;
    return out;
}

QStringList FakeOnvifCamera::outlines(const QString& operation) const
{
    std::lock_guard guard(mutex_);
    QStringList out;
    for (const OnvifRequest& r : requests_) {
        if (r.operation == operation)
            out << r.outline;
    }
    return out;
}

// Clears the requests alone; replies_taken(), the presets, the moving state and the nonces are
// kept.
void FakeOnvifCamera::clear_requests()
{
    std::lock_guard guard(mutex_);
    requests_.clear();
}

bool FakeOnvifCamera::is_moving() const
{
    std::lock_guard guard(mutex_);
    return moving_;
}

std::vector<OnvifPresetEntry> FakeOnvifCamera::presets() const
{
    std::lock_guard guard(mutex_);
    return presets_;
}

// Sends in the order the requests stalled. A client that has gone is passed over, as send errors
// are ignored, and none of these answers is added to replies_taken().
void FakeOnvifCamera::release_stalled()
{
    std::lock_guard guard(mutex_);
    for (auto& [socket, reply] : stalled_) {
        SocketError error;
        socket.send_all(reply.constData(), std::size_t(reply.size()), &error);
    }
    stalled_.clear();
}

// Rises once a stalled request has been read in full and processed, so a test can poll it before
// it cancels or releases. It is zero again after release_stalled() or stop().
int FakeOnvifCamera::stalled_connections() const
{
    std::lock_guard guard(mutex_);
    return int(stalled_.size());
}

// An operation appears here only after the client has closed its end, which can be a little later
// than the moment it got the answer.
QStringList FakeOnvifCamera::replies_taken() const
{
    std::lock_guard guard(mutex_);
    return replies_taken_;
}

}  // namespace support
