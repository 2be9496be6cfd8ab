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
#include <mutex>
#include <vector>

#include "build_info.h"
#include "daemon.h"
#include "format.h"
#include "http_server.h"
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
// Descriptors that must be left once the server holds its own: an accepted
// connection, the /proc file its scrape reads, and the file a reload reads
// meanwhile. With fewer the service would accept what it cannot answer.
constexpr int kSpareDescriptors = 3;

[[noreturn]] void ohNo(LogSink& log) {
  log.log(kError, "oh no!", {{"oh_no", true}});
  flushLogAndExit(1);
}

[[noreturn]] void refuse(LogSink& log, std::string_view msg, const Error& err) {
  log.log(kError, msg, {{"error", err.message()}});
  flushLogAndExit(1);
}

// An allocation failed outside a load (which reports its own). The record
// takes memory as well; without it, a fixed line goes to standard error.
[[noreturn]] void outOfMemory(LogSink& log, std::string_view during) {
  try {
    log.log(kError, "out of memory",
            {{"error", "an allocation failed during " + std::string(during)}});
  } catch (const std::bad_alloc&) {
    writeAll(STDERR_FILENO, "tq-vaskory: out of memory\n");
  }
  flushLogAndExit(1);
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
int listenWithFallback(const std::string& configured, LogSink& log, std::string* addr,
                       bool* fellBack) {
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
  log.log(kError, "default listen failed too",
          {{"addr", kFallbackAddr}, {"error", ln.err->message()}});
  flushLogAndExit(1);
}

const char* signalName(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

// Idle keep-alive connections are never closed by the server, so the
// inherited soft limit (often 1024) would let a few hundred of them starve
// scrapes of descriptors; the hard limit is ours to take.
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

// The server takes its descriptors, leaving room for serving; or the process ends.
void openServer(HttpServer& srv, int fd, LogSink& log) {
  if (MaybeError err = checkDescriptorRoom(fd, kServerDescriptors + kSpareDescriptors)) {
    refuse(log, "too few file descriptors", *err);
  }
  if (MaybeError err = srv.open(fd)) refuse(log, "http server failed to start", *err);
  if (MaybeError err = checkDescriptorRoom(fd, kSpareDescriptors)) {
    refuse(log, "too few file descriptors", *err);
  }
}

void startServing(HttpServer& srv, LogSink& log) {
  MaybeError err = withSignalsBlocked([&srv] {
    return startDetached(
        [&srv] {
          try {
            MaybeError err = srv.serve();
            processLogger().log(kError, "http server died",
                                {{"error", err ? err->message() : std::string("server stopped")}});
          } catch (const std::bad_alloc&) {
            writeAll(STDERR_FILENO, "tq-vaskory: http server died: out of memory\n");
          }
          flushLogAndExit(1);
        },
        kServerStackBytes);
  });
  if (err) refuse(log, "thread did not start", Error::wrap("http server: ", std::move(*err)));
}

// What the service says of its state, to the log and to the service
// manager, in the order it happens: nothing follows "shutting down", so a
// stop that comes while start-up or a reload ends is the last word.
class Lifecycle {
 public:
  Lifecycle(const NotifySocket& notify, LogSink& log) : notify_(notify), log_(log) {}

  void started(std::string_view listenAddr, std::string_view configPath, std::string_view status) {
    std::lock_guard lock(m_);
    if (stopping_) return;
    log_.log(kInfo, "let's go!",
             {{"version", kVersion}, {"listen_addr", listenAddr}, {"config", configPath}});
    notify_.ready(status);
  }

  // False once a stop has begun: a SIGHUP that waited behind a reload then
  // starts nothing, and "shutting down" stays the last word.
  bool reloading(std::string_view configPath) {
    std::lock_guard lock(m_);
    if (stopping_) return false;
    notify_.reloading();
    log_.log(kInfo, "reloading config", {{"config", configPath}});
    return true;
  }

  void reloaded(std::string_view status) {
    std::lock_guard lock(m_);
    if (!stopping_) notify_.ready(status);
  }

  void stopping(int sig) {
    std::lock_guard lock(m_);
    stopping_ = true;
    notify_.stopping();
    try {
      log_.log(kInfo, "shutting down", {{"signal", signalName(sig)}});
    } catch (const std::bad_alloc&) {
      // The record is lost; the stop is not.
    }
  }

 private:
  const NotifySocket& notify_;
  LogSink& log_;
  std::mutex m_;
  bool stopping_ = false;
};

// Stops get a task of their own, so that a reload stuck on a FIFO or busy
// parsing never delays them.
void startStopTask(SignalQueue& sigs, Marcher& marcher, Lifecycle& lifecycle, LogSink& log) {
  MaybeError err = startDetached(
      [&sigs, &marcher, &lifecycle] {
        lifecycle.stopping(sigs.waitStop());
        marcher.halt();
        flushLogAndExit(0);
      },
      kStopStackBytes);
  if (err) refuse(log, "thread did not start", Error::wrap("stop task: ", std::move(*err)));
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
  std::unique_ptr<Registry> reg_ = newRegistry();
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
  if (!m_) refuse(log_, "metric registration refused", *refused);
  if (MaybeError err = m_->setBuildInfo(kVersion, kRevision)) {
    refuse(log_, "build info refused", *err);
  }
  status_ = std::make_unique<StatusLine>(*m_);
  // Threads started here and below leave the three signals to the main thread.
  marcher_ = withSignalsBlocked([this] { return newMarcher(*m_); });
  if (marcher_->startError()) refuse(log_, "thread did not start", *marcher_->startError());
  daemon_ = newDaemon(*status_, *marcher_, level, log_);

  if (daemon_->handleLoad(loadConfig(path_), true)) ohNo(log_);
}

void Service::serve() {
  metricsHandler_ = std::make_unique<MetricsHandler>(*reg_);
  mux_.handle("/metrics", *metricsHandler_);

  bool fellBack = false;
  int fd = listenWithFallback(daemon_->active().Vaskory.ListenAddr, log_, &addr_, &fellBack);
  daemon_->listening(addr_, fellBack);

  srv_ = std::make_unique<HttpServer>(mux_, log_);
  openServer(*srv_, fd, log_);
  startServing(*srv_, log_);
}

void Service::reload() {
  if (!lifecycle_.reloading(path_)) return;
  if (daemon_->handleLoad(loadConfig(path_), false)) ohNo(log_);
  lifecycle_.reloaded(status_->text());
  // A large file's tree and messages are gone now; give their pages back
  // rather than keep the peak resident for the life of the process.
  malloc_trim(0);
}

// Runs fn on the main task; a failed allocation there ends the process with
// a record naming the phase.
template <class Fn>
void onMainTask(Worker& mainTask, LogSink& log, std::string_view phase, Fn fn) {
  mainTask.call([&] {
    try {
      fn();
    } catch (const std::bad_alloc&) {
      outOfMemory(log, phase);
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
  static Lifecycle lifecycle(notify, logger);
  try {
    // The main task runs on a thread of a stated stack, for it decodes YAML;
    // this thread's stack is whatever RLIMIT_STACK allowed, so it only waits
    // for signals and hands each reload over.
    Worker mainTask;
    if (MaybeError err = withSignalsBlocked([&] { return mainTask.start(kLoadStackBytes); })) {
      refuse(logger, "thread did not start", Error::wrap("main task: ", std::move(*err)));
    }
    std::unique_ptr<Service> svc;
    onMainTask(mainTask, logger, "start-up",
               [&] { svc = std::make_unique<Service>(configPath, level, lifecycle, logger); });

    // Taken over before the socket listens: a tool that sends SIGHUP or
    // SIGTERM as soon as the port answers must reach the reload or the stop,
    // never the signal's default action.
    SignalQueue sigs;
    sigs.subscribe();
    startStopTask(sigs, svc->marcher(), lifecycle, logger);
    onMainTask(mainTask, logger, "start-up", [&] { svc->serve(); });
    lifecycle.started(svc->listenAddr(), configPath, svc->status());
    for (;;) {
      sigs.waitReload();
      onMainTask(mainTask, logger, "reload", [&] { svc->reload(); });
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(logger, "start-up");
  }
}
