/*
 * Hashes existing files on worker threads. submit queues a task and starts a new thread only when
 * queued tasks outnumber idle workers and the limit allows it. Each worker hashes without holding
 * the lock, then stores the outcome and calls finished_. take() moves the stored outcomes out. The
 * destructor stops and joins the workers and leaves any queued tasks unhashed.
 */
#include "download/check_pool.h"

#include "base/threads.h"
#include "download/digest_validator.h"

namespace zern {

CheckPool::CheckPool(size_t max_threads, std::function<void()> finished)
    : max_threads_(max_threads), finished_(std::move(finished)) {}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CheckPool::submit(size_t job, std::filesystem::path path, ExpectedHash::Kind kind) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({job, std::move(path), kind});
    // Example: with 2 idle workers and 3 tasks queued, a third thread starts if max_threads_ is at
    // least 3.
    if (threads_.size() < max_threads_ && tasks_.size() > idle_)
      threads_.push_back(spawn_thread([this] { work(); }));
  }
  cv_.notify_one();
}

std::vector<CheckPool::Outcome> CheckPool::take() {
  std::lock_guard lock(mutex_);
  std::vector<Outcome> out = std::move(done_);
  done_.clear();
  return out;
}

void CheckPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    Result<std::string> digest = hash_file(task.path, task.kind);
    lock.lock();
    done_.push_back({task.job, std::move(digest)});
    // finished_ runs while mutex_ is held, so it must not call take() or submit() on this pool.
    finished_();
  }
}

}  // namespace zern
