#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>

class NameLookupService;
class NameResolver;

// The look-up threads of the process at most; beyond them new look-ups wait
// in a queue (their connections' idle timers still run).
inline constexpr std::size_t kMaxLookupThreads = 32;

// One pending look-up as the look-up threads see it. Its completion handler
// stays here until it runs on the caller's I/O context, or is dropped with
// that context.
class LookupJob {
 public:
  using results_type = asio::ip::tcp::resolver::results_type;

  LookupJob(std::string host_, std::string service_) : host(std::move(host_)), service(std::move(service_)) {}
  virtual ~LookupJob() = default;
  LookupJob(const LookupJob&) = delete;
  LookupJob& operator=(const LookupJob&) = delete;

  // Queues the completion on the caller's executor; `self` is this job.
  virtual void post(std::shared_ptr<LookupJob> self, std::error_code ec, results_type results) = 0;
  // Destroys the handler without running it: its I/O context is going away.
  virtual void drop() = 0;

  const std::string host;
  const std::string service;
  // Guarded by the look-up threads' lock.
  const NameResolver* owner = nullptr;
  NameLookupService* lookups = nullptr;
  bool done = false;  // completed, cancelled or dropped: nobody else touches the handler
};

// Looks names up with the system's resolver, as asio's TCP resolver does
// (any address family, stream sockets over TCP, no flags), but side by side:
// every look-up is one getaddrinfo call on a shared pool of threads, so a slow
// name holds up no other. asio's own resolver serves one I/O context's
// look-ups one at a time. Completions run on the caller's I/O context.
class NameResolver {
 public:
  using results_type = asio::ip::tcp::resolver::results_type;

  explicit NameResolver(asio::io_context& io);
  // Cancels what is still pending.
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Completion signature void(std::error_code, results_type). A cancel
  // (cancel(), or the token's cancellation slot) completes the look-up at
  // once with operation_aborted, and its late result is dropped.
  template <class Token>
  auto async_resolve(std::string host, std::string service, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, results_type)>(
        [this](auto handler, std::string name, std::string port) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          start(std::make_shared<Lookup<decltype(handler)>>(std::move(handler), io_.get_executor(), std::move(name),
                                                            std::move(port)),
                slot);
        },
        token, std::move(host), std::move(service));
  }

  // Ends every pending look-up of this resolver with operation_aborted.
  void cancel();

 private:
  template <class Handler>
  class Lookup final : public LookupJob {
   public:
    Lookup(Handler handler, asio::io_context::executor_type io_executor, std::string host_, std::string service_)
        : LookupJob(std::move(host_), std::move(service_)),
          executor_(asio::get_associated_executor(handler, io_executor)),
          work_(io_executor),
          handler_(std::move(handler)) {}

    void post(std::shared_ptr<LookupJob> self, std::error_code ec, results_type results) override {
      asio::post(executor_, Completion{std::static_pointer_cast<Lookup>(std::move(self)), ec, std::move(results)});
    }

    void drop() override {
      handler_.reset();
      work_.reset();
    }

   private:
    // Runs the handler on the caller's executor; if it is destroyed without
    // running (its I/O context is destroyed first), it drops the handler
    // there, as asio does with the operations it never ran.
    struct Completion {
      std::shared_ptr<Lookup> job;
      std::error_code ec;
      results_type results;

      Completion(std::shared_ptr<Lookup> job_, std::error_code ec_, results_type results_)
          : job(std::move(job_)), ec(ec_), results(std::move(results_)) {}
      Completion(Completion&&) = default;
      ~Completion() {
        if (job) job->drop();
      }
      void operator()() { std::exchange(job, nullptr)->invoke(ec, std::move(results)); }
    };

    void invoke(std::error_code ec, results_type results) {
      Handler handler = std::move(*handler_);
      handler_.reset();
      work_.reset();
      std::move(handler)(ec, std::move(results));
    }

    asio::associated_executor_t<Handler, asio::io_context::executor_type> executor_;
    // The I/O context has work while the look-up is pending, as with asio's resolver.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::optional<Handler> handler_;
  };

  void start(std::shared_ptr<LookupJob> job, asio::cancellation_slot slot);

  asio::io_context& io_;
  NameLookupService& lookups_;
};
