#include "service.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "build_info.h"
#include "daemon.h"
#include "http_server.h"
#include "listen.h"
#include "loader.h"
#include "log.h"
#include "march.h"
#include "metrics.h"
#include "metrics_handler.h"
#include "registry.h"
#include "router.h"
#include "signal_queue.h"

namespace {

constexpr std::string_view kFallbackAddr = "0.0.0.0:8903";

[[noreturn]] void ohNo(LogSink& log) {
  log.log(kError, "oh no!", {{"oh_no", true}});
  flushLogAndExit(1);
}

// Opens the configured address, or once more the default one.
int listenWithFallback(const std::string& configured, Metrics& m, LogSink& log, std::string* addr) {
  *addr = configured;
  ListenResult ln = listenTcp(*addr);
  if (!ln.err) return ln.fd;
  log.log(kError, "listen failed, falling back to default",
          {{"addr", *addr}, {"error", ln.err->message()}});
  m.markLoadFailure();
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

// Stops get a task of their own, so that a reload stuck on a FIFO or busy
// parsing never delays them.
void startStopTask(SignalQueue& sigs, Marcher& marcher, LogSink& log) {
  std::thread([&sigs, &marcher, &log] {
    int sig = sigs.waitStop();
    log.log(kInfo, "shutting down", {{"signal", signalName(sig)}});
    marcher.halt();
    flushLogAndExit(0);
  }).detach();
}

}  // namespace

void runService(const std::string& configPath) {
  // A closed or broken standard output must not end the service.
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();

  static std::atomic<int> level{kInfo};
  static JsonLogger logger(STDOUT_FILENO, level);
  setProcessLogger(&logger);

  std::unique_ptr<Registry> reg = newRegistry();
  MaybeError refused;
  std::unique_ptr<Metrics> m = newMetrics(*reg, &refused);
  if (!m) {
    // Fixed names make this unreachable; a clash is a build fault, not a run-time one.
    logger.log(kError, "metric registration refused", {{"error", refused->message()}});
    flushLogAndExit(1);
  }
  m->setBuildInfo(kVersion, kRevision);
  // Threads started here and below leave the three signals to the main task.
  std::unique_ptr<Marcher> marcher = withSignalsBlocked([&] { return newMarcher(*m); });
  Daemon daemon(*m, *marcher, level, logger);

  if (daemon.handleLoad(loadConfig(configPath), true)) ohNo(logger);

  MetricsHandler metricsHandler(*reg);
  Router mux;
  mux.handle("/metrics", metricsHandler);

  std::string addr;
  int fd = listenWithFallback(daemon.active().Vaskory.ListenAddr, *m, logger, &addr);
  daemon.setLiveListenAddr(addr);
  daemon.recomputePendingRestart();

  HttpServer srv(mux);
  if (MaybeError err = srv.open(fd)) {
    logger.log(kError, "http server failed to start", {{"error", err->message()}});
    flushLogAndExit(1);
  }
  withSignalsBlocked([&srv] {
    std::thread([&srv] {
      MaybeError err = srv.serve();
      processLogger().log(kError, "http server died",
                          {{"error", err ? err->message() : std::string("server stopped")}});
      flushLogAndExit(1);
    }).detach();
  });

  // Subscribed before "let's go!": a tool that sends SIGHUP as soon as it
  // reads that record must reach the reload, not the signal's default action.
  SignalQueue sigs;
  sigs.subscribe();
  startStopTask(sigs, *marcher, logger);
  logger.log(kInfo, "let's go!",
             {{"version", kVersion}, {"listen_addr", addr}, {"config", configPath}});
  for (;;) {
    sigs.waitReload();
    logger.log(kInfo, "reloading config", {{"config", configPath}});
    if (daemon.handleLoad(loadConfig(configPath), false)) ohNo(logger);
    // A large file's tree and messages are gone now; give their pages back
    // rather than keep the peak resident for the life of the process.
    malloc_trim(0);
  }
}
