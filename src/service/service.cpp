// The service mode: start-up, serving, reloads and the stop.
#include "service.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "build_info.h"
#include "daemon.h"
#include "descriptor_reserve.h"
#include "file_system.h"
#include "format.h"
#include "http_server.h"
#include "lifecycle.h"
#include "listen.h"
#include "loader.h"
#include "log.h"
#include "march.h"
#include "memory_reserve.h"
#include "metrics.h"
#include "metrics_handler.h"
#include "notify_socket.h"
#include "process_logger.h"
#include "process_registry.h"
#include "registry.h"
#include "router.h"
#include "signal_queue.h"
#include "status_line.h"
#include "thread.h"
#include "worker.h"

namespace {

constexpr std::string_view kFallbackAddr = "0.0.0.0:8903";

// Stacks of the service's other threads. Server: one handler runs at a time
// on it, coroutine frames are on the heap. Stop task: logs one record. What
// is not needed is never touched, so it costs address space, not memory;
// sanitizer builds take the slack.
constexpr size_t kServerStackBytes = size_t{1} << 20;
constexpr size_t kStopStackBytes = size_t{128} << 10;

// Descriptors opening the HTTP server takes: its epoll, its wake-up eventfd
// and its timerfd.
constexpr int kServerDescriptors = 3;
// Descriptors held back for the service's own files, one for each thread
// that reads them: the /proc file a scrape reads on the server's thread, and
// the file a reload reads meanwhile on the main task. Connections never take
// them, however many are kept alive.
constexpr int kReservedDescriptors = 2;
// Descriptors that must be left once the server and the reserve hold
// theirs: an accepted connection. With none the service would listen and
// answer nobody.
constexpr int kSpareDescriptors = 1;

// Ends the process with status 1 after the record, unless a stop has
// begun: then that stop ends it.
[[noreturn]] void die(Lifecycle& lifecycle, std::string_view msg,
                      std::initializer_list<LogAttr> attrs) {
  lifecycle.fail(msg, attrs);
  awaitTheEnd();
}

[[noreturn]] void refuse(Lifecycle& lifecycle, std::string_view msg, const Error& err) {
  die(lifecycle, msg, {{"error", err.message()}});
}

// An allocation failed outside a load (which reports its own). The record
// takes memory as well; without it, the message goes to standard error.
[[noreturn]] void outOfMemory(Lifecycle& lifecycle, std::string_view during) {
  std::string error;
  try {
    error = "an allocation failed during " + std::string(during);
  } catch (const std::bad_alloc&) {
    // The record goes without its detail.
  }
  die(lifecycle, "out of memory", {{"error", error}});
}

// The process-wide logger with its writer running, or the process ends with
// a record written on this thread.
JsonLogger& startLogger(std::atomic<int>& level) {
  try {
    static JsonLogger logger(STDOUT_FILENO, level);
    if (const MaybeError& err = logger.writerError()) {
      writeAll(STDOUT_FILENO, formatLogLine(JsonLogger::realtimeNow(), kError,
                                            "thread did not start", {{"error", err->message()}}));
      std::_Exit(1);
    }
    setProcessLogger(&logger);
    return logger;
  } catch (const std::bad_alloc&) {
    writeAll(STDERR_FILENO, "tq-vaskory: out of memory\n");
    std::_Exit(1);
  }
}

// Opens the configured address, or once more the default one (*fellBack).
int listenWithFallback(const std::string& configured, Lifecycle& lifecycle, LogSink& log,
                       std::string* addr, bool* fellBack) {
  *addr = configured;
  *fellBack = false;
  ListenResult ln = listenTcp(*addr);
  if (!ln.err) return ln.fd;
  log.log(kError, "listen failed, falling back to default",
          {{"addr", *addr}, {"error", ln.err->message()}});
  *fellBack = true;
  *addr = std::string(kFallbackAddr);
  ln = listenTcp(*addr);
  if (!ln.err) return ln.fd;
  die(lifecycle, "default listen failed too",
      {{"addr", kFallbackAddr}, {"error", ln.err->message()}});
}

// Idle kept-alive connections stay open until descriptors run out (then the
// one idle the longest gives way), so the inherited soft limit (often 1024)
// would cost scrapers their connections early; the hard limit is ours to take.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Whether `needed` more descriptors can be opened now, found by taking them
// (duplicates of anyFd) and giving them back: holes below the limit count.
MaybeError checkDescriptorRoom(int anyFd, int needed) {
  std::vector<int> taken;
  int err = 0;
  while (static_cast<int>(taken.size()) < needed) {
    int fd = fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      break;
    }
    taken.push_back(fd);
  }
  for (int fd : taken) close(fd);
  if (err == 0) return std::nullopt;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return Error("open files limit " + std::to_string(lim.rlim_cur) + " leaves room for " +
               std::to_string(taken.size()) + " more descriptors, serving needs " +
               std::to_string(needed) + ": " + errnoText(err));
}

// The server and the reserve take their descriptors, leaving room for
// serving; or the process ends.
void openServer(HttpServer& srv, DescriptorReserve& reserve, int fd, Lifecycle& lifecycle) {
  if (MaybeError err =
          checkDescriptorRoom(fd, kServerDescriptors + kReservedDescriptors + kSpareDescriptors)) {
    refuse(lifecycle, "too few file descriptors", *err);
  }
  if (MaybeError err = srv.open(fd)) refuse(lifecycle, "http server failed to start", *err);
  if (MaybeError err = reserve.take(kReservedDescriptors)) {
    refuse(lifecycle, "too few file descriptors", *err);
  }
  if (MaybeError err = checkDescriptorRoom(fd, kSpareDescriptors)) {
    refuse(lifecycle, "too few file descriptors", *err);
  }
}

// What ended serving, as the record says it.
std::string serveFailure(HttpServer& srv) {
  try {
    MaybeError err = srv.serve();
    return err ? err->message() : std::string("server stopped");
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

void startServing(HttpServer& srv, Lifecycle& lifecycle) {
  MaybeError err = withSignalsBlocked([&srv, &lifecycle] {
    return startDetached(
        [&srv, &lifecycle] {
          std::string failure = serveFailure(srv);
          die(lifecycle, "http server died", {{"error", failure}});
        },
        kServerStackBytes);
  });
  if (err) refuse(lifecycle, "thread did not start", Error::wrap("http server: ", std::move(*err)));
}

// Stops get a task of their own, so that a reload stuck on a FIFO or busy
// parsing never delays them.
void startStopTask(SignalQueue& sigs, Marcher& marcher, Lifecycle& lifecycle) {
  MaybeError err = startDetached(
      [&sigs, &marcher, &lifecycle] {
        lifecycle.stop(sigs.waitStop(), [&marcher] { marcher.halt(); });
        // Only an end that began before the stop gets here; it ends the process.
        awaitTheEnd();
      },
      kStopStackBytes);
  if (err) refuse(lifecycle, "thread did not start", Error::wrap("stop task: ", std::move(*err)));
}

// What start-up acquires and the service runs on, for the life of the
// process. Built and used by the main task alone.
class Service {
 public:
  // Start-up up to the first load and its outcome. Anything that cannot be
  // had ends the process with status 1 and a record that says why.
  Service(std::string configPath, std::atomic<int>& level, Lifecycle& lifecycle, LogSink& log);

  // The listener, the server and its thread; the signals must be taken over
  // first, for the port answers as soon as this returns.
  void serve();

  // A load after SIGHUP, and what it means.
  void reload();

  Marcher& marcher() { return *marcher_; }
  const std::string& listenAddr() const { return addr_; }
  const std::string& status() const { return status_->text(); }

 private:
  const std::string path_;
  Lifecycle& lifecycle_;
  LogSink& log_;
  // The loads' files and the scrapes' /proc reads, opened through the reserve.
  DescriptorReserve descriptors_;
  PosixFileSystem files_{descriptors_};
  std::unique_ptr<Registry> reg_ = newRegistry(files_);
  std::unique_ptr<Metrics> m_;
  std::unique_ptr<StatusLine> status_;
  std::unique_ptr<Marcher> marcher_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<MetricsHandler> metricsHandler_;
  Router mux_;
  std::unique_ptr<HttpServer> srv_;
  std::string addr_;
};

Service::Service(std::string configPath, std::atomic<int>& level, Lifecycle& lifecycle,
                 LogSink& log)
    : path_(std::move(configPath)), lifecycle_(lifecycle), log_(log) {
  MaybeError refused;
  m_ = newMetrics(*reg_, &refused);
  // Fixed names make this unreachable; a clash is a build fault, not a run-time one.
  if (!m_) refuse(lifecycle_, "metric registration refused", *refused);
  if (MaybeError err = m_->setBuildInfo(kVersion, kRevision)) {
    refuse(lifecycle_, "build info refused", *err);
  }
  status_ = std::make_unique<StatusLine>(*m_);
  // Threads started here and below leave the three signals to the main thread.
  marcher_ = withSignalsBlocked([this] { return newMarcher(*m_); });
  if (marcher_->startError()) {
    refuse(lifecycle_, "thread did not start", *marcher_->startError());
  }
  daemon_ = newDaemon(*status_, *marcher_, level, log_);

  if (daemon_->handleLoad(load(path_, true, files_), true)) {
    die(lifecycle_, "oh no!", {{"oh_no", true}});
  }
}

void Service::serve() {
  metricsHandler_ = std::make_unique<MetricsHandler>(*reg_);
  mux_.handle("/metrics", *metricsHandler_);

  bool fellBack = false;
  int fd =
      listenWithFallback(daemon_->active().Vaskory.ListenAddr, lifecycle_, log_, &addr_, &fellBack);
  daemon_->listening(addr_, fellBack);

  srv_ = std::make_unique<HttpServer>(mux_, log_, ServerLimits{}, &descriptors_);
  openServer(*srv_, descriptors_, fd, lifecycle_);
  startServing(*srv_, lifecycle_);
}

void Service::reload() {
  if (!lifecycle_.reloading(path_)) return;
  LoadResult res = load(path_, true, files_);
  // A stop that comes while the load runs wins: the outcome is then never
  // applied, so "shutting down" stays the last word and the status 0.
  lifecycle_.settle([&] {
    bool ohNo = daemon_->handleLoad(res, false);
    return Lifecycle::Verdict{ohNo, status_->text()};
  });
  // A large file's tree and messages are gone now; give their pages back
  // rather than keep the peak resident for the life of the process.
  malloc_trim(0);
}

// Runs fn on the main task; a failed allocation there ends the process with
// a record naming the phase.
template <class Fn>
void onMainTask(Worker& mainTask, Lifecycle& lifecycle, std::string_view phase, Fn fn) {
  mainTask.call([&] {
    try {
      fn();
    } catch (const std::bad_alloc&) {
      outOfMemory(lifecycle, phase);
    }
  });
}

}  // namespace

void runService(const std::string& configPath) {
  // A closed or broken standard output must not end the service, nor one
  // past the file size limit: the write fails and the line is lost.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  raiseOpenFilesLimit();
  // A failed allocation first spends a reserve, so that what failed can
  // still clean up; the server takes it back when memory allows.
  memory_reserve::install();

  // The service manager's socket is the one thing taken from the
  // environment: it exists only for the manager to name.
  const char* notifyName = std::getenv("NOTIFY_SOCKET");
  static const NotifySocket notify(notifyName != nullptr ? notifyName : "");
  static std::atomic<int> level{kInfo};
  JsonLogger& logger = startLogger(level);
  static Lifecycle lifecycle(logger, notify, flushLogAndExit, kVersion);
  if (const MaybeError& problem = notify.problem()) {
    logger.log(kError, "notify socket unusable",
               {{"notify_socket", notifyName}, {"error", problem->message()}});
  }
  try {
    // The main task runs on a thread of a stated stack, for it decodes YAML;
    // this thread's stack is whatever RLIMIT_STACK allowed, so it only waits
    // for signals and hands each reload over.
    Worker mainTask;
    if (MaybeError err = withSignalsBlocked([&] { return mainTask.start(kLoadStackBytes); })) {
      refuse(lifecycle, "thread did not start", Error::wrap("main task: ", std::move(*err)));
    }
    std::unique_ptr<Service> svc;
    onMainTask(mainTask, lifecycle, "start-up",
               [&] { svc = std::make_unique<Service>(configPath, level, lifecycle, logger); });

    // Taken over before the socket listens: a tool that sends SIGHUP or
    // SIGTERM as soon as the port answers must reach the reload or the stop,
    // never the signal's default action.
    SignalQueue sigs;
    sigs.subscribe();
    startStopTask(sigs, svc->marcher(), lifecycle);
    onMainTask(mainTask, lifecycle, "start-up", [&] { svc->serve(); });
    lifecycle.started(svc->listenAddr(), configPath, svc->status());
    for (;;) {
      sigs.waitReload();
      onMainTask(mainTask, lifecycle, "reload", [&] { svc->reload(); });
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(lifecycle, "start-up");
  }
}
