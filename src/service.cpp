#include "service.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "build_info.h"
#include "config.h"
#include "daemon.h"
#include "http_server.h"
#include "listen.h"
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
  std::_Exit(1);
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
  std::_Exit(1);
}

const char* signalName(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

}  // namespace

void runService(const std::string& configPath) {
  // A closed or broken standard output must not end the service.
  signal(SIGPIPE, SIG_IGN);

  static std::atomic<int> level{kInfo};
  static JsonLogger logger(STDOUT_FILENO, level);
  setProcessLogger(&logger);

  std::unique_ptr<Registry> reg = newRegistry();
  MaybeError refused;
  std::unique_ptr<Metrics> m = newMetrics(*reg, &refused);
  if (!m) {
    // Fixed names make this unreachable; a clash is a build fault, not a run-time one.
    logger.log(kError, "metric registration refused", {{"error", refused->message()}});
    std::_Exit(1);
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
  withSignalsBlocked([&srv, fd] {
    std::thread([&srv, fd] {
      MaybeError err = srv.serve(fd);
      processLogger().log(kError, "http server died",
                          {{"error", err ? err->message() : std::string("server stopped")}});
      std::_Exit(1);
    }).detach();
    return 0;
  });

  logger.log(kInfo, "let's go!",
             {{"version", kVersion}, {"listen_addr", addr}, {"config", configPath}});

  SignalQueue sigs;
  sigs.subscribe();
  for (;;) {
    int sig = sigs.wait();
    if (sig != SIGHUP) {
      logger.log(kInfo, "shutting down", {{"signal", signalName(sig)}});
      marcher->halt();
      std::_Exit(0);
    }
    logger.log(kInfo, "reloading config", {{"config", configPath}});
    if (daemon.handleLoad(loadConfig(configPath), false)) ohNo(logger);
  }
}
