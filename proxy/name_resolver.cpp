#include "proxy/name_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A look-up thread that waits for its next job.
struct IdleThread {
  std::condition_variable wake;
  std::shared_ptr<LookupJob> job;
};

// The look-up threads, shared by every I/O context of the process. They are
// started when needed and live as long as the process, like the engine's
// other threads; the pool is never destroyed, so a thread that is still in
// getaddrinfo at exit finds it intact.
struct LookupPool {
  LookupPool() { idle.reserve(kMaxLookupThreads); }

  std::mutex mutex;
  std::deque<std::shared_ptr<LookupJob>> queue;  // jobs that wait for a thread
  // The thread that went idle last gets the next job: it is the one most
  // likely still on a core, so a look-up does not wait for a cold thread.
  std::vector<IdleThread*> idle;
  std::size_t threads = 0;
};

LookupPool& Pool() {
  static LookupPool* pool = new LookupPool;
  return *pool;
}

}  // namespace

// Per I/O context: its pending look-ups, dropped when the context is
// destroyed, so that no look-up thread posts to a context that is gone.
class NameLookupService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit NameLookupService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Hands the result to the job's executor and forgets the job. Called with
  // the pool's lock held: this context's shutdown waits for that lock, so the
  // context is alive while the completion is posted. Throws only if the post
  // fails.
  static void deliver(const std::shared_ptr<LookupJob>& job, std::error_code ec, LookupJob::results_type results) {
    job->post(job, ec, std::move(results));
    job->done = true;
    auto& pending = job->lookups->pending;
    pending.erase(std::find(pending.begin(), pending.end(), job));
  }

  std::vector<std::shared_ptr<LookupJob>> pending;  // guarded by the pool's lock
  bool stopped = false;

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<LookupJob>> dropped;
    {
      std::lock_guard<std::mutex> lock(Pool().mutex);
      stopped = true;
      dropped.swap(pending);
      for (auto& job : dropped) job->done = true;
    }
    // Outside the lock: a handler may own a session whose end cancels
    // another look-up.
    for (auto& job : dropped) job->drop();
  }
};

asio::execution_context::id NameLookupService::id;

namespace {

void CancelOne(const std::weak_ptr<LookupJob>& weak) {
  std::lock_guard<std::mutex> lock(Pool().mutex);
  auto job = weak.lock();
  if (job && !job->done) NameLookupService::deliver(job, asio::error::operation_aborted, {});
}

// One look-up thread: takes the next job, looks it up without the lock, and
// hands the result back unless the job was cancelled meanwhile. Its handler
// is never run or destroyed here: the posted completion owns that.
void LookupThread() {
  LookupPool& pool = Pool();
  // The synchronous resolve of asio's resolver calls getaddrinfo with the
  // same hints as its asynchronous one; nothing runs on this context.
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  IdleThread self;
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    std::shared_ptr<LookupJob> job;
    if (pool.queue.empty()) {
      pool.idle.push_back(&self);
      self.wake.wait(lock, [&] { return self.job != nullptr; });
      job = std::move(self.job);
    } else {
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    if (job->done) continue;
    lock.unlock();
    std::error_code ec;
    LookupJob::results_type results = resolver.resolve(job->host, job->service, ec);
    lock.lock();
    if (!job->done) NameLookupService::deliver(job, ec, std::move(results));
  }
}

}  // namespace

NameResolver::NameResolver(asio::io_context& io) : io_(io), lookups_(asio::use_service<NameLookupService>(io)) {}

NameResolver::~NameResolver() { cancel(); }

void NameResolver::start(std::shared_ptr<LookupJob> job, asio::cancellation_slot slot) {
  job->owner = this;
  job->lookups = &lookups_;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<LookupJob>(job)](asio::cancellation_type) { CancelOne(weak); });
  }
  LookupPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (lookups_.stopped) return;  // the context is being destroyed: so is the handler
  lookups_.pending.push_back(job);
  if (!pool.idle.empty()) {
    IdleThread* thread = pool.idle.back();
    pool.idle.pop_back();
    thread->job = std::move(job);
    thread->wake.notify_one();
    return;
  }
  pool.queue.push_back(std::move(job));
  if (pool.threads < kMaxLookupThreads) {
    try {
      std::thread(LookupThread).detach();
      ++pool.threads;
    } catch (const std::system_error&) {
      // No thread to be had now: the running ones serve the queue.
    }
  }
}

void NameResolver::cancel() {
  std::lock_guard<std::mutex> lock(Pool().mutex);
  for (;;) {
    auto it = std::find_if(lookups_.pending.begin(), lookups_.pending.end(),
                           [this](const std::shared_ptr<LookupJob>& job) { return job->owner == this; });
    if (it == lookups_.pending.end()) return;
    const std::shared_ptr<LookupJob> job = *it;
    NameLookupService::deliver(job, asio::error::operation_aborted, {});
  }
}
