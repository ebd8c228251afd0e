#include "pkg/pluginframework/broker/broker.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework {
namespace {

// A synchronous handler learns that its call was cancelled only by asking,
// so waits inside a StartStream call wake up this often to ask.
constexpr absl::Duration kCancelPoll = absl::Milliseconds(20);

// Bounds on what the host sends that nobody takes (this program claims
// nothing; capability code would claim within seconds). A message names a
// network and an address (a socket path of at most 108 bytes, or host and
// port): a few hundred bytes, so one over 4 KiB is dropped on arrival.
// The host sets up one brokered connection at a time, each needing one
// message here; 64 unclaimed messages is many times that. Together at
// most 256 KiB. At the count bound the oldest unclaimed message gives way:
// a burst of junk cannot keep a fresh, real message out.
constexpr size_t kMaxMessageBytes = 4096;
constexpr int kMaxHeldMessages = 64;

absl::Status BrokerClosed() { return errors::New("broker closed", absl::StatusCode::kUnavailable); }

// A knock from the host announces a stream it is about to open; its
// acknowledgement and connection info are answers awaited by a dial.
bool IsKnock(const plugin::ConnInfo& message) {
  return message.has_knock() && message.knock().knock() && !message.knock().ack();
}

}  // namespace

class GRPCBroker::Impl {
 public:
  explicit Impl(BrokerOptions options) : options_(std::move(options)) {}

  // --- The stream endpoint.

  // The reading half of one StartStream call.
  grpc::Status ReadLoop(grpc::ServerContext& context,
                        grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>& stream) {
    for (;;) {
      plugin::ConnInfo message;
      if (!stream.Read(&message)) {
        if (context.IsCancelled()) {
          return grpc::Status(grpc::StatusCode::CANCELLED, "broker stream cancelled");
        }
        return grpc::Status(grpc::StatusCode::UNKNOWN, "broker stream closed by the host");
      }
      if (!HandOver(message, [&] { return context.IsCancelled(); })) {
        return grpc::Status::OK;
      }
    }
  }

  // Waits until the receive loop takes `message`. False when the endpoint
  // closed or the call was cancelled first; the message is then dropped.
  bool HandOver(plugin::ConnInfo& message, const std::function<bool()>& cancelled) {
    absl::MutexLock lock(&endpoint_mu_);
    auto slot_free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
      return endpoint_closed_ || incoming_ == nullptr;
    };
    if (!AwaitUnlessCancelled(slot_free, cancelled) || endpoint_closed_) {
      return false;
    }
    incoming_ = &message;
    auto taken = [this, &message]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
      return endpoint_closed_ || incoming_ != &message;
    };
    AwaitUnlessCancelled(taken, cancelled);
    if (incoming_ == &message) {
      incoming_ = nullptr;
      return false;
    }
    return true;
  }

  // The writing half of one StartStream call: writes what Send queues until
  // the endpoint closes.
  void SendLoop(grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>& stream) {
    for (;;) {
      Outgoing* out;
      {
        absl::MutexLock lock(&endpoint_mu_);
        auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
          return endpoint_closed_ || outgoing_ != nullptr;
        };
        endpoint_mu_.Await(absl::Condition(&ready));
        if (endpoint_closed_) return;
        out = std::exchange(outgoing_, nullptr);
      }
      out->result = stream.Write(out->message) ? absl::OkStatus()
                                               : errors::New("write to broker stream failed",
                                                             absl::StatusCode::kUnavailable);
      out->written.Notify();
    }
  }

  absl::Status Send(const plugin::ConnInfo& message) {
    Outgoing out(message);
    {
      absl::MutexLock lock(&endpoint_mu_);
      auto slot_free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
        return endpoint_closed_ || outgoing_ == nullptr;
      };
      endpoint_mu_.Await(absl::Condition(&slot_free));
      if (endpoint_closed_) return BrokerClosed();
      outgoing_ = &out;
      auto taken = [this, &out]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
        return endpoint_closed_ || outgoing_ != &out;
      };
      endpoint_mu_.Await(absl::Condition(&taken));
      if (outgoing_ == &out) {
        outgoing_ = nullptr;
        return BrokerClosed();
      }
    }
    // A sender took it; it always reports the write back.
    out.written.WaitForNotification();
    return out.result;
  }

  // The receive loop's side of the hand-over.
  absl::StatusOr<plugin::ConnInfo> TakeIncoming() {
    absl::MutexLock lock(&endpoint_mu_);
    auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
      return endpoint_closed_ || incoming_ != nullptr;
    };
    endpoint_mu_.Await(absl::Condition(&ready));
    if (endpoint_closed_) return BrokerClosed();
    return std::move(*std::exchange(incoming_, nullptr));
  }

  void CloseEndpoint() {
    absl::MutexLock lock(&endpoint_mu_);
    endpoint_closed_ = true;
  }

  // --- Routing.

  void ReceiveLoop() {
    for (;;) {
      absl::StatusOr<plugin::ConnInfo> message = TakeIncoming();
      if (!message.ok()) return;
      Route(*std::move(message));
    }
  }

  // Files `message` under its id, within the bounds above.
  void Route(plugin::ConnInfo message) {
    const size_t bytes = message.ByteSizeLong();
    absl::MutexLock lock(&tables_mu_);
    if (done_) return;
    const uint32_t id = message.service_id();
    if (bytes > kMaxMessageBytes) {
      Dropped(absl::StrCat("a message of ", bytes, " bytes for id ", id,
                           " (the most kept: ", kMaxMessageBytes, ")"));
      return;
    }
    const bool knock = IsKnock(message);
    Pending& entry = Entry(knock, id);
    if (entry.held.has_value()) return;  // one unclaimed message per entry
    if (held_ >= kMaxHeldMessages) {
      DropOldest();
    } else if (dropped_ > 0) {
      if (options_.logger) {
        options_.logger->Info("broker: keeping messages again", {"dropped", dropped_});
      }
      dropped_ = 0;
    }
    entry.held = std::move(message);
    entry.arrival = ++arrivals_;
    ++held_;
    if (!knock) entry.expires = absl::Now() + options_.pending_expiry;
  }

  // Removes dial-side messages whose time is up.
  void ExpiryLoop() {
    absl::MutexLock lock(&tables_mu_);
    while (!done_) {
      const absl::Time now = absl::Now();
      absl::Time next = absl::InfiniteFuture();
      for (auto it = dial_side_.begin(); it != dial_side_.end();) {
        if (it->second.held.has_value() && it->second.expires <= now) {
          Forget(dial_side_, it++);
          continue;
        }
        if (it->second.held.has_value()) {
          next = std::min(next, it->second.expires);
        }
        ++it;
      }
      // Every message filed later expires later; only the first after an
      // empty table needs a wake-up.
      const uint64_t seen = arrivals_;
      auto changed = [this, seen]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
        return done_ || (held_ > 0 && arrivals_ != seen);
      };
      if (next == absl::InfiniteFuture()) {
        tables_mu_.Await(absl::Condition(&changed));
      } else {
        tables_mu_.AwaitWithDeadline(absl::Condition(&done_), next);
      }
    }
  }

  // Claims the message held for `id`. The claim, or giving up, ends the
  // entry: a later message for the id starts a new one.
  absl::StatusOr<plugin::ConnInfo> Take(bool knock, uint32_t id, absl::Duration timeout) {
    const absl::Time deadline = absl::Now() + timeout;
    absl::MutexLock lock(&tables_mu_);
    Table& table = knock ? accept_side_ : dial_side_;
    for (;;) {
      if (done_) return BrokerClosed();
      const uint64_t generation = Entry(knock, id).generation;
      auto ready = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
        auto it = table.find(id);
        return done_ || it == table.end() || it->second.generation != generation ||
               it->second.held.has_value();
      };
      bool woken = tables_mu_.AwaitWithDeadline(absl::Condition(&ready), deadline);
      if (done_) return BrokerClosed();
      auto it = table.find(id);
      bool mine = it != table.end() && it->second.generation == generation;
      if (mine && it->second.held.has_value()) {
        plugin::ConnInfo message = *std::move(it->second.held);
        Forget(table, it);
        return message;
      }
      if (!woken) {
        if (mine) table.erase(it);
        return errors::New(absl::StrCat("timeout waiting for ", knock ? "knock" : "connection info",
                                        " for id ", id),
                           absl::StatusCode::kDeadlineExceeded);
      }
      // The entry expired under us; wait on a fresh one.
    }
  }

  uint32_t NextId() { return next_id_.fetch_add(1) + 1; }

  // --- Lifecycle.

  absl::Status Start() {
    absl::MutexLock lock(&threads_mu_);
    if (receive_loop_.joinable()) return absl::OkStatus();
    absl::StatusOr<std::thread> receive_loop =
        posix::StartThread("broker's receive loop", [this] { ReceiveLoop(); });
    if (!receive_loop.ok()) return receive_loop.status();
    receive_loop_ = *std::move(receive_loop);
    absl::StatusOr<std::thread> expiry_loop =
        posix::StartThread("broker's expiry loop", [this] { ExpiryLoop(); });
    if (!expiry_loop.ok()) return expiry_loop.status();  // Close ends the receive loop
    expiry_loop_ = *std::move(expiry_loop);
    return absl::OkStatus();
  }

  void Close() {
    CloseEndpoint();
    {
      absl::MutexLock lock(&tables_mu_);
      done_ = true;
      dial_side_.clear();
      accept_side_.clear();
      held_ = 0;
    }
    // Concurrent closes wait here until the threads are gone.
    absl::MutexLock lock(&threads_mu_);
    if (receive_loop_.joinable()) receive_loop_.join();
    if (expiry_loop_.joinable()) expiry_loop_.join();
  }

 private:
  // A message handed from Send to a sender task, and the write's result.
  struct Outgoing {
    explicit Outgoing(const plugin::ConnInfo& m) : message(m) {}
    const plugin::ConnInfo& message;
    absl::Status result;  // written by the sender before `written` fires
    absl::Notification written;
  };

  // One pending entry: at most one unclaimed message. The generation tells
  // an entry from a later one under the same id.
  struct Pending {
    uint64_t generation = 0;
    std::optional<plugin::ConnInfo> held;
    uint64_t arrival = 0;                         // order of the held message among all
    absl::Time expires = absl::InfiniteFuture();  // dial side only
  };
  using Table = std::map<uint32_t, Pending>;

  // Waits for `ready` while the call is not cancelled. False if cancelled
  // first.
  template <typename Ready>
  bool AwaitUnlessCancelled(const Ready& ready, const std::function<bool()>& cancelled)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint_mu_) {
    while (!endpoint_mu_.AwaitWithTimeout(absl::Condition(&ready), kCancelPoll)) {
      if (cancelled()) return false;
    }
    return true;
  }

  // Ends an entry (which may hold a message).
  void Forget(Table& table, Table::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
    if (it->second.held.has_value()) --held_;
    table.erase(it);
  }

  // Makes room for one message: the oldest unclaimed one, on either side,
  // gives way. A claim waiting on its entry waits on a fresh one.
  void DropOldest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
    Table* oldest_table = nullptr;
    Table::iterator oldest;
    for (Table* table : {&dial_side_, &accept_side_}) {
      for (auto it = table->begin(); it != table->end(); ++it) {
        if (it->second.held.has_value() &&
            (oldest_table == nullptr || it->second.arrival < oldest->second.arrival)) {
          oldest_table = table;
          oldest = it;
        }
      }
    }
    if (oldest_table == nullptr) return;
    Dropped(absl::StrCat("the oldest unclaimed message (id ", oldest->first,
                         "): ", kMaxHeldMessages, " are kept at most"));
    Forget(*oldest_table, oldest);
  }

  // Counts a dropped message; the first of a burst is logged.
  void Dropped(absl::string_view what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
    if (dropped_++ == 0 && options_.logger) {
      options_.logger->Warn("broker: dropping messages nobody takes", {"first", std::string(what)});
    }
  }

  Pending& Entry(bool knock, uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables_mu_) {
    Table& table = knock ? accept_side_ : dial_side_;
    auto [it, created] = table.try_emplace(id);
    if (created) it->second.generation = ++generations_;
    return it->second;
  }

  const BrokerOptions options_;
  std::atomic<uint32_t> next_id_{0};

  absl::Mutex endpoint_mu_;
  // The closed signal: fires when the first StartStream call ends or on
  // Close, and stays fired.
  bool endpoint_closed_ ABSL_GUARDED_BY(endpoint_mu_) = false;
  // The message a StartStream call is handing to the receive loop.
  plugin::ConnInfo* incoming_ ABSL_GUARDED_BY(endpoint_mu_) = nullptr;
  // The message Send is handing to a sender task.
  Outgoing* outgoing_ ABSL_GUARDED_BY(endpoint_mu_) = nullptr;

  // One lock for both tables and the expiries.
  absl::Mutex tables_mu_;
  bool done_ ABSL_GUARDED_BY(tables_mu_) = false;
  Table dial_side_ ABSL_GUARDED_BY(tables_mu_);
  Table accept_side_ ABSL_GUARDED_BY(tables_mu_);
  uint64_t generations_ ABSL_GUARDED_BY(tables_mu_) = 0;
  uint64_t arrivals_ ABSL_GUARDED_BY(tables_mu_) = 0;
  int held_ ABSL_GUARDED_BY(tables_mu_) = 0;  // messages in both tables
  // Dropped since messages were last kept without dropping.
  int dropped_ ABSL_GUARDED_BY(tables_mu_) = 0;

  absl::Mutex threads_mu_;
  std::thread receive_loop_ ABSL_GUARDED_BY(threads_mu_);
  std::thread expiry_loop_ ABSL_GUARDED_BY(threads_mu_);
};

// plugin.GRPCBroker, served by the broker's stream endpoint.
class GRPCBroker::StreamService final : public plugin::GRPCBroker::Service {
 public:
  explicit StreamService(Impl& impl) : impl_(impl) {}

  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    absl::StatusOr<std::thread> sender =
        posix::StartThread("broker's sender", [this, stream] { impl_.SendLoop(*stream); });
    if (!sender.ok()) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          std::string(sender.status().message()));
    }
    grpc::Status status = impl_.ReadLoop(*context, *stream);
    // However the call ends, the endpoint stays closed for the rest of the
    // process.
    impl_.CloseEndpoint();
    sender->join();
    return status;
  }

 private:
  Impl& impl_;
};

GRPCBroker::GRPCBroker(BrokerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))),
      service_(std::make_unique<StreamService>(*impl_)) {}

GRPCBroker::~GRPCBroker() { Close(); }

grpc::Service* GRPCBroker::service() { return service_.get(); }

absl::Status GRPCBroker::Start() { return impl_->Start(); }

void GRPCBroker::Close() { impl_->Close(); }

uint32_t GRPCBroker::NextId() { return impl_->NextId(); }

absl::Status GRPCBroker::Send(const plugin::ConnInfo& message) { return impl_->Send(message); }

absl::StatusOr<plugin::ConnInfo> GRPCBroker::TakeConnInfo(uint32_t id, absl::Duration timeout) {
  return impl_->Take(/*knock=*/false, id, timeout);
}

absl::StatusOr<plugin::ConnInfo> GRPCBroker::TakeKnock(uint32_t id, absl::Duration timeout) {
  return impl_->Take(/*knock=*/true, id, timeout);
}

}  // namespace corvane::pluginframework
