// Runs a program where name lookups stall, as on a network whose resolver
// never answers:
//   sv_stalled_resolver [--host ADDRESS NAME]... [--late-host ADDRESS NAME SECONDS]...
//                       -- PROGRAM [ARGUMENT]...
// The program runs in user, mount and network namespaces of its own (Linux),
// with only loopback up, a resolv.conf naming a server on 127.0.0.1 port 53
// that the program holds and never answers, hosts looked up in the hosts
// file and then that server only, and the --host entries added to the hosts
// file. A --late-host name is the exception, as on a slow network: the
// server answers each question for it SECONDS after it came, with ADDRESS
// as its one IPv4 address (and no address of other kinds). SV_STALLED_RESOLVER
// is set for the program.
//
// Exit status: the program's own; 77 when the machine refuses the namespaces
// (the reason on stderr); 70 when anything else fails, 127 when the program
// cannot be started.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int REFUSED = 77;
constexpr int BROKEN = 70;

// Long enough that a lookup nobody bounds outlasts any test's patience.
constexpr const char* RESOLVER_OPTIONS = "timeout:30 attempts:1";

// The directory of the files made for the namespaces, removed on any way out.
std::vector<std::string> made_files;
std::string made_dir;

void remove_made_files()
{
    for (const std::string& file : made_files)
        ::unlink(file.c_str());
    if (!made_dir.empty())
        ::rmdir(made_dir.c_str());
    made_files.clear();
    made_dir.clear();
}

[[noreturn]] void fail(int status, const std::string& step, int error)
{
    remove_made_files();
    std::fprintf(stderr, "stalled resolver %s: %s: %s\n", status == REFUSED ? "unavailable" : "failed", step.c_str(),
                 std::strerror(error));
    std::exit(status);
}

// Refusals of an unprivileged namespace look like these; anything else is
// a fault of this program or of the machine.
bool is_refusal(int error)
{
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSPC || error == EUSERS
           || error == ENOSYS;
}

std::string read_file(const char* path, bool* exists)
{
    std::ifstream in(path);
    *exists = bool(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush())
        fail(BROKEN, "writing " + path, errno);
}

void write_proc(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        const int error = errno;
        fail(is_refusal(error) ? REFUSED : BROKEN, std::string("writing ") + path, error);
    }
    ::close(fd);
}

// The machine's nsswitch.conf with hosts looked up in files and DNS only, so
// that no other service (mDNS, a resolver daemon) answers in DNS's stead.
std::string name_service_switch()
{
    bool exists = false;
    std::istringstream lines(read_file("/etc/nsswitch.conf", &exists));
    std::string out;
    std::string line;
    bool replaced = false;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 6, "hosts:") == 0) {
            line = "hosts: files dns";
            replaced = true;
        }
        out += line + '\n';
    }
    if (!replaced)
        out += "hosts: files dns\n";
    return out;
}

void bind_over(const std::string& source, const char* target)
{
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        const int error = errno;
        fail(error == EPERM || error == EACCES ? REFUSED : BROKEN, std::string("mounting over ") + target, error);
    }
}

void bring_up_loopback()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        fail(BROKEN, "reading the loopback's flags", errno);
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        const int error = errno;
        fail(error == EPERM || error == EACCES ? REFUSED : BROKEN, "bringing up the loopback", error);
    }
    ::close(fd);
}

// The name server's socket: bound, never read unless a name answers late.
// It is inherited by the program, so the port stays held for as long as the
// program runs.
int hold_name_server()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(BROKEN, "binding 127.0.0.1:53", errno);
    return fd;
}

struct LateHost {
    in_addr address{};
    std::string name;  // lower case, without a final dot
    std::chrono::milliseconds delay{};
};

// The name and type of a query's one question, and where the question ends;
// false for anything else.
bool read_question(const unsigned char* packet, std::size_t size, std::string* name, unsigned* type,
                   std::size_t* end)
{
    if (size < 12 || (packet[2] & 0x80) != 0 || packet[4] != 0 || packet[5] != 1)
        return false;
    std::size_t at = 12;
    name->clear();
    while (at < size && packet[at] != 0) {
        const std::size_t length = packet[at];
        if (length > 63 || at + 1 + length >= size)
            return false;
        if (!name->empty())
            *name += '.';
        for (std::size_t i = 0; i < length; ++i)
            *name += char(std::tolower(packet[at + 1 + i]));
        at += 1 + length;
    }
    if (at + 5 > size)
        return false;
    *type = unsigned(packet[at + 1]) << 8 | packet[at + 2];
    *end = at + 5;
    return true;
}

// The answer to a question for a late name: its address for type A, no
// record for any other type.
std::string answer(const unsigned char* query, std::size_t question_end, unsigned type, const LateHost& host)
{
    std::string reply(reinterpret_cast<const char*>(query), question_end);
    reply[2] = char(0x80 | (query[2] & 0x01));  // a response, recursion as asked
    reply[3] = char(0x80);                      // recursion available, no error
    reply[6] = 0;
    reply[7] = char(type == 1 ? 1 : 0);
    std::fill(reply.begin() + 8, reply.begin() + 12, '\0');
    if (type == 1) {
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        reply.append(reinterpret_cast<const char*>(&host.address), 4);
    }
    return reply;
}

// Answers the late names on the name server's socket, each question after
// its delay; questions for any other name stay unanswered. Runs in a child
// that ends with the program.
void serve_late_hosts(int fd, const std::vector<LateHost>& hosts)
{
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point when;
        std::string reply;
        sockaddr_in to;
    };
    std::vector<Due> due;
    for (;;) {
        int wait_ms = -1;
        const Clock::time_point now = Clock::now();
        for (auto it = due.begin(); it != due.end();) {
            if (it->when <= now) {
                ::sendto(fd, it->reply.data(), it->reply.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                         sizeof it->to);
                it = due.erase(it);
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->when - now).count();
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = int(left);
            ++it;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0)
            continue;
        unsigned char packet[512];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t size = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        std::string name;
        unsigned type = 0;
        std::size_t question_end = 0;
        if (size <= 0 || !read_question(packet, std::size_t(size), &name, &type, &question_end))
            continue;
        for (const LateHost& host : hosts) {
            if (host.name == name)
                due.push_back({Clock::now() + host.delay, answer(packet, question_end, type, host), from});
        }
    }
}

// The late names' server, in a child of its own that is killed when the
// program ends.
void start_late_hosts(int fd, const std::vector<LateHost>& hosts)
{
    if (hosts.empty())
        return;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        fail(BROKEN, "starting the late names' server", errno);
    if (child > 0)
        return;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(0);
    // Only the program's own output reaches its reader.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    serve_late_hosts(fd, hosts);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto usage = [argv] {
        std::fprintf(stderr,
                     "usage: %s [--host ADDRESS NAME]... [--late-host ADDRESS NAME SECONDS]... -- PROGRAM "
                     "[ARGUMENT]...\n",
                     argv[0]);
        return 2;
    };
    std::vector<std::pair<std::string, std::string>> hosts;
    std::vector<LateHost> late_hosts;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--host" && first + 2 < argc) {
            hosts.emplace_back(argv[first + 1], argv[first + 2]);
            first += 2;
        } else if (arg == "--late-host" && first + 3 < argc) {
            LateHost host;
            char* end = nullptr;
            const double seconds = std::strtod(argv[first + 3], &end);
            if (::inet_pton(AF_INET, argv[first + 1], &host.address) != 1 || *end != '\0' || !(seconds >= 0)
                || seconds > 3600)
                return usage();
            for (const char* c = argv[first + 2]; *c; ++c)
                host.name += char(std::tolower(static_cast<unsigned char>(*c)));
            if (!host.name.empty() && host.name.back() == '.')
                host.name.pop_back();
            host.delay = std::chrono::milliseconds(std::llround(seconds * 1000.0));
            late_hosts.push_back(host);
            first += 3;
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            return usage();
        }
    }
    if (first >= argc)
        return usage();

    // The files are written before the namespaces exist, while this user
    // still owns what it creates.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sv-stalled-resolver.XXXXXX";
    if (!::mkdtemp(dir.data()))
        fail(BROKEN, "making a directory in " + dir, errno);
    made_dir = dir;
    const std::string resolv_conf = dir + "/resolv.conf";
    const std::string nsswitch_conf = dir + "/nsswitch.conf";
    const std::string hosts_file = dir + "/hosts";
    made_files = {resolv_conf, nsswitch_conf, hosts_file};
    write_file(resolv_conf, std::string("nameserver 127.0.0.1\noptions ") + RESOLVER_OPTIONS + "\n");
    write_file(nsswitch_conf, name_service_switch());
    bool hosts_exist = false;
    std::string host_lines = read_file("/etc/hosts", &hosts_exist);
    if (!host_lines.empty() && host_lines.back() != '\n')
        host_lines += '\n';
    for (const auto& [address, name] : hosts)
        host_lines += address + ' ' + name + '\n';
    write_file(hosts_file, host_lines);

    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        const int error = errno;
        fail(is_refusal(error) ? REFUSED : BROKEN, "unshare", error);
    }
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        fail(error == EPERM || error == EACCES ? REFUSED : BROKEN, "making the mounts private", error);
    }
    // Without a resolv.conf the resolver asks 127.0.0.1 all the same.
    struct stat info{};
    if (::stat("/etc/resolv.conf", &info) == 0)
        bind_over(resolv_conf, "/etc/resolv.conf");
    // Without an nsswitch.conf the C library asks DNS first all the same.
    if (::stat("/etc/nsswitch.conf", &info) == 0)
        bind_over(nsswitch_conf, "/etc/nsswitch.conf");
    if (hosts_exist || !hosts.empty())
        bind_over(hosts_file, "/etc/hosts");
    // A caching daemon would answer from outside the namespace.
    if (::stat("/run/nscd", &info) == 0 && S_ISDIR(info.st_mode)
        && ::mount("none", "/run/nscd", "tmpfs", 0, nullptr) != 0)
        fail(BROKEN, "hiding /run/nscd", errno);
    remove_made_files();

    bring_up_loopback();
    start_late_hosts(hold_name_server(), late_hosts);
    ::setenv("RES_OPTIONS", RESOLVER_OPTIONS, 1);
    ::setenv("SV_STALLED_RESOLVER", "1", 1);
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "stalled resolver: cannot start %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
