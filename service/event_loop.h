#pragma once
// One event thread of the server: it accepts clients on the shared listening socket, reads
// their requests and answers every request that never waits, without a thread per client. An
// idle client costs its socket and a small buffer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "service/access_rules.h"
#include "service/buffer_budget.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/tls.h"

namespace printrelay {

// A complete request whose answer may wait, with the socket it came on and the budget its body
// holds. Whoever takes it answers on the socket and closes it.
struct WaitingClient {
  int fd;
  HttpRequest request;
  BudgetShare share;
  std::unique_ptr<TlsSession> tls;  // on the HTTPS listener: the session the request came on
};

// What an event thread asks of the server around it.
struct EventLoopHooks {
  // Runs on the event thread, so it must answer without waiting.
  std::function<HttpReply(const HttpRequest&)> answer;
  // True for a request that may wait: it goes to `handOff` instead of `answer`.
  std::function<bool(const HttpRequest&)> mayWait;
  // Takes the client over; closes it when it cannot be served.
  std::function<void(WaitingClient&&)> handOff;
  // Who may connect and what a request may carry beyond the defaults; outlives the loop.
  // Null: no rules.
  const AccessRules* rules = nullptr;
  // What the request reader lets through under those rules. Null: the reader's defaults.
  std::shared_ptr<const ReadPolicy> readPolicy;
  // Set on the HTTPS listener: every client speaks TLS with this certificate.
  std::shared_ptr<const TlsContext> tls;
  // Counts the connections closed because `rules` do not let their address in; outlives the
  // loop. Null: not counted.
  std::atomic<std::uint64_t>* refusedPeers = nullptr;
};

// After the whole reply is out: ends the TLS session, if any, and the sending direction, and reads
// what the client still had queued, so that closing does not reset the connection before the
// client has read its reply. `scratch` takes the bytes read.
void EndReply(int fd, TlsSession* tls, char* scratch, std::size_t size);

class EventLoop {
 public:
  // listenFd is non-blocking and shared by every loop; it stays the caller's. Throws
  // std::system_error when the loop's own descriptors cannot be made.
  EventLoop(int listenFd, const EventLoopHooks& hooks, BufferBudget& budget);
  ~EventLoop();  // stops and joins the thread
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The other loops on the same listener: out of descriptors, the client idle longest of all
  // of them makes room first. Before Start().
  void SetPeers(std::vector<EventLoop*> peers) { peers_ = std::move(peers); }
  // Throws std::system_error when the thread cannot be created.
  void Start();
  // Shuts down and closes every client the loop holds, then ends its thread; returns once it
  // has ended.
  void Stop();

 private:
  struct Connection;
  class ConnectionList {
   public:
    bool empty() const { return head_ == nullptr; }
    Connection* front() const { return head_; }
    void PushBack(Connection* c);
    void Remove(Connection* c);

   private:
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
  };

  void Run();
  void AcceptClients(bool askedByPeer);
  void Admit(int fd);
  bool MakeRoom(bool askedByPeer);
  void AskToAccept();
  void PublishLongestIdle();
  void PauseListener(std::chrono::milliseconds pause);
  void ResumeListener();
  void Receive(Connection* c);
  void WaitForMore(Connection* c);
  void Respond(Connection* c);
  void HandOff(Connection* c);
  void ContinueReply(Connection* c);
  void Close(Connection* c);
  bool Watch(Connection* c, std::uint32_t events);
  // One read or write on a client, plain or TLS.
  enum class Io { Moved, WaitReadable, WaitWritable, End, Broken };
  static Io FromTls(TlsSession::Status status);
  Io ReceiveBytes(Connection* c, std::size_t& got);
  Io SendBytes(Connection* c, std::size_t& sent);
  void EndTurn();
  void CloseEverything();

  const int listenFd_;
  const EventLoopHooks hooks_;
  BufferBudget& budget_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> acceptAsked_{false};
  // When the longest idle client of this loop last sent a byte (steady clock, ns); the largest
  // value when it has none. Read by the peers.
  std::atomic<std::int64_t> longestIdleSince_;
  std::vector<EventLoop*> peers_;
  std::thread thread_;

  // Owned by the thread from here on.
  ConnectionList reading_;           // requests being read, longest idle first
  ConnectionList writing_;           // replies waiting for room in the socket
  std::vector<Connection*> closed_;  // freed at the end of the turn: events may still name them
  std::size_t tlsFreed_ = 0;  // budget bytes of TLS sessions ended since memory was given back
  bool listenerPaused_ = false;
  std::chrono::steady_clock::time_point resumeListening_;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace printrelay
