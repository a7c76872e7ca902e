// The login records of the authentication step, held in memory: one per client address and
// user name, each with its own lock, persisted (in cookie files or a shared store) only once
// the user has passed the authentication page, with time stamps written in batches and a short
// memory of credentials that were verified.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessera {

// What a login record says.
struct TCookieRecord {
  bool Auth = false;                     // "auth": the user passed the authentication page
  std::optional<std::time_t> DateTime;   // "datetime": last seen; none when missing or unreadable
  std::string PassHash;                  // "passhash": the password that passed, hashed
};

// Where records that passed the authentication page are kept. Records are named by the cookie
// file name "address-user". Calls may throw (EServiceUnavailable from a shared store).
class TLoginBackend {
 public:
  virtual ~TLoginBackend() = default;
  // True when other servers write the records too, so each request reads its record afresh.
  virtual bool Shared() const = 0;
  // The stored record; none when there is none.
  virtual std::optional<TCookieRecord> Load(const std::string& name) = 0;
  // Stores the whole record now.
  virtual void Save(const std::string& name, const TCookieRecord& record) = 0;
  // Stores the "last seen" times of several records, keeping any later time already stored.
  virtual void Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) = 0;
  // Removes the records last seen before `before` (and those without a time).
  virtual void RemoveIdle(std::time_t before) = 0;
};

// The records and their rules; shared by every request thread of a server.
class TLoginRecords {
 public:
  struct TOptions {
    std::size_t MaxUnproven = 10000;  // records never passed the page, kept in memory only
    std::chrono::seconds RememberFor{300};  // how long a verified credential is remembered
    std::chrono::milliseconds FlushEvery{1000};  // batch of time stamps
    std::chrono::seconds SweepEvery{30};
  };
  // `log` receives the failures of the background writes.
  TLoginRecords(TLoginBackend& backend, std::function<void(const std::string&)> log, TOptions options);
  TLoginRecords(TLoginBackend& backend, std::function<void(const std::string&)> log)
      : TLoginRecords(backend, std::move(log), TOptions{}) {}
  ~TLoginRecords();
  TLoginRecords(const TLoginRecords&) = delete;
  TLoginRecords& operator=(const TLoginRecords&) = delete;

  // Called when the server starts: the writer of time stamps and the sweep of records idle for
  // longer than `idleLimit()` seconds run from now on.
  void Start(std::function<long()> idleLimit);
  // Called when the server stops: writes the pending time stamps and ends the writer.
  void Stop();

  // The idle check of a request for record `name`: true when the user was seen within
  // `limit` seconds; otherwise the record says "auth" = "0" (stored at once when it is stored
  // at all). The user is seen now either way.
  bool CheckIdle(const std::string& name, long limit);
  // True when the record says the user passed with this very password: from the memory of
  // verified credentials, else by the slow hash (which is then remembered). Never remembers a
  // failure.
  bool Verified(const std::string& name, const std::string& user, const std::string& password);
  // CheckIdle and Verified of one request at once, from memory alone: true, with the effects
  // both have when they pass (the user seen now, the time stamp queued), when the record is in
  // memory and need not be read again, the user was seen within `limit` seconds and this very
  // credential is remembered as verified. Anything else (a record to read, an idle user to
  // store, a password to hash) returns false and changes nothing: the caller then takes the two
  // steps. Waits for nothing but the records' own locks.
  bool PassedInMemory(const std::string& name, const std::string& user, const std::string& password,
                      long limit);
  // Called when the authentication page answered "ok": the record passes with `passHash` (the
  // slow hash of `password`), is stored, and the credential is remembered.
  void Passed(const std::string& name, const std::string& user, const std::string& password,
              const std::string& passHash);

  // Writes the pending time stamps and removes idle records now (the writer does it by itself).
  void Flush();
  void Sweep();
  // Records in memory, and how many of them never passed the page (for tests).
  std::size_t Count() const;
  std::size_t UnprovenCount() const;

 private:
  struct TEntry {
    std::mutex Lock;
    TCookieRecord Record;      // guarded by Lock
    bool Loaded = false;       // read from the backend at least once; guarded by Lock
    // Read by the sweep without the entry's lock.
    std::atomic<bool> Stored{false};  // the backend holds it
    std::atomic<std::time_t> Seen{0};
    bool Listed = true;  // still in the table; guarded by the table's lock
    std::string Remembered;    // keyed digest of the credential that was verified; guarded by Lock
    std::string RememberedFor;  // the record's hash it was verified against; guarded by Lock
    std::chrono::steady_clock::time_point RememberedUntil{};
  };
  using TEntryPtr = std::shared_ptr<TEntry>;

  TEntryPtr Entry(const std::string& name);
  // The entry of `name` when there is one; none is made.
  TEntryPtr Find(const std::string& name) const;
  // Whether the entry's record is the one to go by without reading it again; under its lock.
  bool Current(const TEntry& entry) const;
  // Reads the stored record into the entry when needed; under the entry's lock.
  void Refresh(const std::string& name, TEntry& entry);
  // The idle rule on a current record, under the entry's lock: whether the user was seen within
  // `limit` seconds of `now`. SeenNow then records the visit: stored at once for a user who was
  // idle (who is no longer authenticated), in the next batch otherwise.
  static bool Active(const TCookieRecord& record, std::time_t now, long limit);
  void SeenNow(const std::string& name, TEntry& entry, std::time_t now, bool active);
  // Whether `digest` is the credential remembered for the entry, for the hash its record holds
  // now, and still within its time; under the entry's lock.
  static bool Remembered(const TEntry& entry, const std::string& digest);
  std::string Digest(const std::string& name, const std::string& user, const std::string& password) const;
  void QueueTouch(const std::string& name, std::time_t now);
  void MarkStored(TEntry& entry, bool stored);
  void Run();

  TLoginBackend& backend_;
  std::function<void(const std::string&)> log_;
  TOptions options_;
  // The digest's key (random, this process's only), as the two hash states that begin every
  // keyed digest: hashed once rather than for each request.
  struct TKeyedHash;
  std::unique_ptr<const TKeyedHash> keyed_;

  mutable std::mutex lock_;
  std::map<std::string, TEntryPtr> entries_;  // guarded by lock_
  std::size_t unproven_ = 0;                   // entries not stored; guarded by lock_
  std::map<std::string, std::time_t> touched_;  // pending time stamps; guarded by lock_
  std::function<long()> idleLimit_;
  bool running_ = false;
  std::condition_variable wake_;
  std::thread writer_;
};

}  // namespace tessera
