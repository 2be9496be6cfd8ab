// listenTcp: what each address binds (one dual-stack socket for every
// spelling of the wildcard, IPv4 alone only on a system without IPv6), and
// the exact text of each failure.
#include "listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format.h"

namespace {

// What a listening socket took, in words: "IPv4", "IPv4 and IPv6" (a
// dual-stack socket), "IPv6"; or the error's text.
std::string bound(const ListenResult& r) {
  if (r.err) return r.err->message();
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(r.fd, reinterpret_cast<sockaddr*>(&a), &len);
  int v6only = -1;
  len = sizeof v6only;
  if (a.ss_family == AF_INET6) getsockopt(r.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  close(r.fd);
  if (a.ss_family == AF_INET) return "IPv4";
  if (a.ss_family == AF_INET6) return v6only == 0 ? "IPv4 and IPv6" : "IPv6";
  return "family " + std::to_string(a.ss_family);
}

bool hasIpv6() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A listening socket of the test's own on a port the system picks; the
// port's other family stays free unless v6only is false.
class Held {
 public:
  Held(int family, const char* host, bool v6only) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
      int on = v6only ? 1 : 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, host, &a4->sin_addr);
      len = sizeof *a4;
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 1) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Held() { close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A port out of range or unfit for the lookup never binds, not even where
// glibc would wrap or cut it to.
// The test holds that port, so without the check the listen fails there
// with another text instead of taking a port some other test may use.
TEST(ListenTcp, BadPortOrHostIsRefusedBeforeAnyBind) {
  using namespace std::string_literals;
  Held held(AF_INET, "127.0.0.1", false);
  ASSERT_TRUE(held.ok());
  const uint64_t port = std::stoul(held.port());
  const std::string p = held.port();
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port + 65536), "lookup: port out of range"},
      {"127.0.0.1:" + std::to_string(port + (uint64_t{1} << 32)), "lookup: port out of range"},
      {":" + std::to_string(port + 65536), "lookup: port out of range"},
      {"127.0.0.1:" + p + "\0junk"s, "lookup: invalid port"},
      {"127.0.0.1: " + p, "lookup: invalid port"},
      {"127.0.0.1:+" + p, "lookup: invalid port"},
      {"127.0.0.1\0junk:"s + p, "lookup: invalid host"},
  };
  for (const Case& c : cases) {
    ListenResult r = listenTcp(c.addr);
    if (r.fd >= 0) close(r.fd);
    EXPECT_EQ(r.fd, -1) << quote(c.addr);
    ASSERT_TRUE(r.err) << quote(c.addr);
    EXPECT_EQ(r.err->message(), "listen tcp " + c.addr + ": " + c.want);
  }
}

// Every spelling of the unspecified address, IPv4's or IPv6's, is one
// socket for both families; any other address binds its own family alone.
TEST(ListenTcp, EveryWildcardSpellingTakesBothFamilies) {
  if (!hasIpv6()) GTEST_SKIP() << "no IPv6 loopback on this host";
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"0.0.0.0:0", "IPv4 and IPv6"},
      {":0", "IPv4 and IPv6"},
      {"[]:0", "IPv4 and IPv6"},
      {"[::]:0", "IPv4 and IPv6"},
      {"[::0]:0", "IPv4 and IPv6"},
      {"[0:0:0:0:0:0:0:0]:0", "IPv4 and IPv6"},
      {"[::0.0.0.0]:0", "IPv4 and IPv6"},
      {"0:0", "IPv4 and IPv6"},
      {"0.0:0", "IPv4 and IPv6"},
      {"00.0.0.0:0", "IPv4 and IPv6"},
      {"0x0:0", "IPv4 and IPv6"},
      {"127.0.0.1:0", "IPv4"},
      {"[::1]:0", "IPv6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bound(listenTcp(c.addr)), c.want) << c.addr;
  }
}

// Another process on the IPv6 side of the port: the wildcard fails as any
// bind does, rather than serve IPv4 clients alone while IPv6 clients of the
// same port reach the other process.
TEST(ListenTcp, WildcardWhoseIpv6SideIsTakenFails) {
  if (!hasIpv6()) GTEST_SKIP() << "no IPv6 loopback on this host";
  struct Holder {
    const char* host;
    bool v6only;
  } holders[] = {{"::", true}, {"::1", true}, {"::1", false}};
  for (const Holder& h : holders) {
    Held held(AF_INET6, h.host, h.v6only);
    ASSERT_TRUE(held.ok()) << h.host;
    for (std::string host : {"0.0.0.0", "", "[::]", "[::0]", "0"}) {
      std::string addr = host + ":" + held.port();
      EXPECT_EQ(bound(listenTcp(addr)), "listen tcp " + addr + ": bind: address already in use")
          << "held [" << h.host << "]" << (h.v6only ? " IPv6 only" : "");
    }
  }
}

// ---- a system without IPv6 --------------------------------------------------

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// From here on socket(AF_INET6, ...) fails with EAFNOSUPPORT, as on a kernel
// without IPv6. For a child process only: there is no way back.
bool refuseIpv6Sockets() {
  if (kAuditArch == 0) return false;
  // The family is the low half of the first argument (all the architectures
  // above are little-endian).
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What bound() says of each address, listened on in a child process that
// cannot make IPv6 sockets; none when the child cannot be set up so.
std::optional<std::vector<std::string>> boundWithoutIpv6(const std::vector<std::string>& addrs) {
  constexpr int kNoFilter = 77;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::vector<std::string>{"pipe: " + errnoText(errno)};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (!refuseIpv6Sockets()) _exit(kNoFilter);
    for (const std::string& addr : addrs) {
      std::string line = bound(listenTcp(addr)) + "\n";
      if (write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    }
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return std::vector<std::string>{"no child"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) return std::nullopt;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    lines.push_back("child ended with status " + std::to_string(status));
  }
  return lines;
}

// Without IPv6 the wildcard is an IPv4 socket, and its failure is the IPv4
// bind's own.
TEST(ListenTcp, WithoutIpv6TheWildcardIsIpv4Alone) {
  Held held(AF_INET, "127.0.0.1", false);
  ASSERT_TRUE(held.ok());
  const std::string taken = "0.0.0.0:" + held.port();
  auto got = boundWithoutIpv6({"0.0.0.0:0", ":0", "[::]:0", "0:0", "[::1]:0", taken});
  if (!got) GTEST_SKIP() << "cannot refuse IPv6 sockets to a child process here";
  std::vector<std::string> want = {
      "IPv4",
      "IPv4",
      "IPv4",
      "IPv4",
      "listen tcp [::1]:0: socket: address family not supported by protocol",
      "listen tcp " + taken + ": bind: address already in use",
  };
  EXPECT_EQ(*got, want);
}

}  // namespace
