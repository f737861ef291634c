// The proxy engine without the window: loads the store from CONFIG_DIR,
// restarts the recorded running server as the window's start-up does, and
// serves SOCKS5 on 0.0.0.0:PORT until SIGINT or SIGTERM.
//
//   quillmere-headless CONFIG_DIR PORT [LOG_LEVEL]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "proxy/proxy_server.h"

namespace {

void SetUpLogging(const std::string& level) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  auto logger = std::make_shared<spdlog::logger>("velmora", sink);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S] [%^%l%$] %v");
  logger->set_level(spdlog::level::from_str(level));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s CONFIG_DIR PORT [LOG_LEVEL]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "invalid port: %s\n", argv[2]);
    return 2;
  }
  SetUpLogging(argc == 4 ? argv[3] : "info");

  // Signals are taken by sigwait below, never by the listener thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    ConfigHolder store(argv[1]);
    store.listen_port = port;
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      const auto& gui = store.program_config.gui_config();
      if (gui.running() && gui.running_index() >= 0 &&
          gui.running_index() < store.program_config.proxy_config().proxies_size()) {
        store.selected_index = gui.running_index();
        store.mode = RoutingMode::Global;
      }
    }

    asio::io_context io;
    // Keeps the run going even before the first accept is queued.
    auto guard = asio::make_work_guard(io);
    std::exception_ptr failure;
    std::thread listener([&] {
      try {
        RunProxyServer(&store, io);
      } catch (...) {
        failure = std::current_exception();
        kill(getpid(), SIGTERM);
      }
    });

    int sig = 0;
    sigwait(&signals, &sig);
    io.stop();
    listener.join();
    if (failure) std::rethrow_exception(failure);
    spdlog::info("headless listener stopped");
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return 1;
  }
}
