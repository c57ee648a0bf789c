// Runs a program where name lookups stall, as on a network whose resolver
// never answers:
//   sv_stalled_resolver [--host ADDRESS NAME]... -- PROGRAM [ARGUMENT]...
// The program runs in user, mount and network namespaces of its own (Linux),
// with only loopback up, a resolv.conf naming a server on 127.0.0.1 port 53
// that the program holds and never answers, hosts looked up in the hosts
// file and then that server only, and the --host entries added to the hosts
// file. SV_STALLED_RESOLVER is set for it.
//
// Exit status: the program's own; 77 when the machine refuses the namespaces
// (the reason on stderr); 70 when anything else fails, 127 when the program
// cannot be started.
#include <cerrno>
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
#include <sched.h>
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

// The name server that never answers: bound, never read. It is inherited
// by the program, so the port stays held for as long as the program runs.
void hold_name_server()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(BROKEN, "binding 127.0.0.1:53", errno);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> hosts;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--host" && first + 2 < argc) {
            hosts.emplace_back(argv[first + 1], argv[first + 2]);
            first += 2;
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            std::fprintf(stderr, "usage: %s [--host ADDRESS NAME]... -- PROGRAM [ARGUMENT]...\n", argv[0]);
            return 2;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--host ADDRESS NAME]... -- PROGRAM [ARGUMENT]...\n", argv[0]);
        return 2;
    }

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
    hold_name_server();
    ::setenv("RES_OPTIONS", RESOLVER_OPTIONS, 1);
    ::setenv("SV_STALLED_RESOLVER", "1", 1);
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "stalled resolver: cannot start %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
