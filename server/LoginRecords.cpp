// Login records in memory over a backend, the memory of verified credentials, and the batched
// writer of time stamps.
#include "server/LoginRecords.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "server/Authentication.h"

namespace tessera {

namespace {

std::string RandomKey() {
  std::string key(32, '\0');
  for (std::size_t done = 0; done < key.size();) {
    ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("No random source: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return key;
}

using TMdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

TMdContext NewMdContext() {
  TMdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) throw std::runtime_error("No memory for a digest");
  return ctx;
}

}  // namespace

// HMAC-SHA256 by its definition, with the hash of each padded key block taken once: a digest
// per request then costs the hashing of its own text and no more.
struct TLoginRecords::TKeyedHash {
  static constexpr std::size_t Block = 64;
  TMdContext Inner = NewMdContext(), Outer = NewMdContext();

  explicit TKeyedHash(const std::string& key) {
    unsigned char inner[Block], outer[Block];
    for (std::size_t i = 0; i < Block; ++i) {
      unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
      inner[i] = k ^ 0x36;
      outer[i] = k ^ 0x5c;
    }
    bool ok = key.size() <= Block && EVP_DigestInit_ex(Inner.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(Inner.get(), inner, Block) == 1 &&
              EVP_DigestInit_ex(Outer.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(Outer.get(), outer, Block) == 1;
    OPENSSL_cleanse(inner, Block);
    OPENSSL_cleanse(outer, Block);
    if (!ok) throw std::runtime_error("The login digest cannot be made");
  }

  // The digest of the parts, each followed by a NUL but the last; empty on failure.
  std::string Of(std::initializer_list<const std::string*> parts) const {
    TMdContext ctx = NewMdContext();
    unsigned char inner[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
    unsigned innerSize = 0, size = 0;
    bool ok = EVP_MD_CTX_copy_ex(ctx.get(), Inner.get()) == 1;
    bool first = true;
    for (const std::string* part : parts) {
      if (!first) ok = ok && EVP_DigestUpdate(ctx.get(), "", 1) == 1;
      first = false;
      ok = ok && EVP_DigestUpdate(ctx.get(), part->data(), part->size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &innerSize) == 1 &&
         EVP_MD_CTX_copy_ex(ctx.get(), Outer.get()) == 1 && EVP_DigestUpdate(ctx.get(), inner, innerSize) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, &size) == 1;
    if (!ok) return {};
    return std::string(reinterpret_cast<char*>(out), size);
  }
};

TLoginRecords::TLoginRecords(TLoginBackend& backend, std::function<void(const std::string&)> log,
                             TOptions options)
    : backend_(backend), log_(std::move(log)), options_(options) {
  std::string key = RandomKey();
  keyed_ = std::make_unique<const TKeyedHash>(key);
  OPENSSL_cleanse(key.data(), key.size());
}

TLoginRecords::~TLoginRecords() { Stop(); }

void TLoginRecords::Start(std::function<long()> idleLimit) {
  Stop();
  std::lock_guard<std::mutex> guard(lock_);
  idleLimit_ = std::move(idleLimit);
  running_ = true;
  writer_ = std::thread([this] { Run(); });
}

void TLoginRecords::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_ && !writer_.joinable()) return;
    running_ = false;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  Flush();
}

void TLoginRecords::Run() {
  auto nextSweep = std::chrono::steady_clock::now() + options_.SweepEvery;
  std::unique_lock<std::mutex> guard(lock_);
  while (running_) {
    wake_.wait_for(guard, options_.FlushEvery);
    if (!running_) break;
    guard.unlock();
    Flush();
    if (std::chrono::steady_clock::now() >= nextSweep) {
      Sweep();
      nextSweep = std::chrono::steady_clock::now() + options_.SweepEvery;
    }
    guard.lock();
  }
}

TLoginRecords::TEntryPtr TLoginRecords::Entry(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(name);
  if (it != entries_.end()) return it->second;
  if (unproven_ >= options_.MaxUnproven) {
    // Full of names that never passed: the one seen longest ago goes. It only costs that
    // client another first-request refusal.
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (!e->second->Stored && (oldest == entries_.end() || e->second->Seen < oldest->second->Seen))
        oldest = e;
    if (oldest != entries_.end()) {
      oldest->second->Listed = false;
      entries_.erase(oldest);
      --unproven_;
    }
  }
  auto entry = std::make_shared<TEntry>();
  entries_.emplace(name, entry);
  ++unproven_;
  return entry;
}

void TLoginRecords::MarkStored(TEntry& entry, bool stored) {
  std::lock_guard<std::mutex> guard(lock_);
  if (entry.Stored.exchange(stored) == stored || !entry.Listed) return;
  if (stored) --unproven_;
  else ++unproven_;
}

TLoginRecords::TEntryPtr TLoginRecords::Find(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

bool TLoginRecords::Current(const TEntry& entry) const { return entry.Loaded && !backend_.Shared(); }

void TLoginRecords::Refresh(const std::string& name, TEntry& entry) {
  if (Current(entry)) return;
  std::optional<TCookieRecord> stored = backend_.Load(name);
  entry.Loaded = true;
  if (!stored) {
    // Removed as idle (here or by another server), or never stored: a record never seen.
    if (entry.Stored) entry.Record = TCookieRecord{};
    MarkStored(entry, false);
    return;
  }
  std::optional<std::time_t> seen = entry.Record.DateTime;
  entry.Record = std::move(*stored);
  // A time stamp of ours that is not written yet is newer than the stored one.
  if (seen && (!entry.Record.DateTime || *entry.Record.DateTime < *seen)) entry.Record.DateTime = seen;
  MarkStored(entry, true);
}

bool TLoginRecords::CheckIdle(const std::string& name, long limit) {
  TEntryPtr entry = Entry(name);
  std::lock_guard<std::mutex> guard(entry->Lock);
  Refresh(name, *entry);
  std::time_t now = std::time(nullptr);
  bool active = Active(entry->Record, now, limit);
  SeenNow(name, *entry, now, active);
  return active;
}

bool TLoginRecords::Active(const TCookieRecord& record, std::time_t now, long limit) {
  // A record without a readable time was seen at the zero date: idle for very long.
  return record.DateTime && now - *record.DateTime <= limit;
}

void TLoginRecords::SeenNow(const std::string& name, TEntry& entry, std::time_t now, bool active) {
  TCookieRecord& rec = entry.Record;
  rec.DateTime = now;
  entry.Seen = now;
  if (!active) {
    rec.Auth = false;
    if (entry.Stored) backend_.Save(name, rec);
  } else if (entry.Stored) {
    QueueTouch(name, now);
  }
}

bool TLoginRecords::Remembered(const TEntry& entry, const std::string& digest) {
  // A record that passed with another password since forgets the credential.
  return !digest.empty() && entry.Remembered.size() == digest.size() &&
         CRYPTO_memcmp(entry.Remembered.data(), digest.data(), digest.size()) == 0 &&
         entry.RememberedFor == entry.Record.PassHash && std::chrono::steady_clock::now() < entry.RememberedUntil;
}

bool TLoginRecords::PassedInMemory(const std::string& name, const std::string& user,
                                   const std::string& password, long limit) {
  TEntryPtr entry = Find(name);
  if (!entry) return false;
  std::lock_guard<std::mutex> guard(entry->Lock);
  if (!Current(*entry)) return false;
  std::time_t now = std::time(nullptr);
  // The order of the two steps: the idle check first (a user idle too long is refused even with
  // a remembered credential), then the credential, which only a record that passed can have.
  if (!Active(entry->Record, now, limit) || !entry->Record.Auth ||
      !Remembered(*entry, Digest(name, user, password)))
    return false;
  SeenNow(name, *entry, now, true);
  return true;
}

std::string TLoginRecords::Digest(const std::string& name, const std::string& user,
                                  const std::string& password) const {
  return keyed_->Of({&name, &user, &password});
}

bool TLoginRecords::Verified(const std::string& name, const std::string& user, const std::string& password) {
  TEntryPtr entry = Entry(name);
  std::string hash, digest;
  {
    std::lock_guard<std::mutex> guard(entry->Lock);
    if (!entry->Record.Auth) return false;
    hash = entry->Record.PassHash;
    digest = Digest(name, user, password);
    if (Remembered(*entry, digest)) return true;
  }
  // The slow hash runs without the lock, so the user's other requests do not queue behind it.
  if (!VerifyPassword(password, hash)) return false;
  std::lock_guard<std::mutex> guard(entry->Lock);
  if (entry->Record.PassHash == hash && !digest.empty()) {
    entry->Remembered = digest;
    entry->RememberedFor = hash;
    entry->RememberedUntil = std::chrono::steady_clock::now() + options_.RememberFor;
  }
  return true;
}

void TLoginRecords::Passed(const std::string& name, const std::string& user, const std::string& password,
                           const std::string& passHash) {
  TEntryPtr entry = Entry(name);
  std::lock_guard<std::mutex> guard(entry->Lock);
  std::time_t now = std::time(nullptr);
  entry->Record = {true, now, passHash};
  entry->Seen = now;
  backend_.Save(name, entry->Record);
  MarkStored(*entry, true);
  entry->Remembered = Digest(name, user, password);
  entry->RememberedFor = passHash;
  entry->RememberedUntil = std::chrono::steady_clock::now() + options_.RememberFor;
}

void TLoginRecords::QueueTouch(const std::string& name, std::time_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  std::time_t& at = touched_[name];
  at = std::max(at, now);
}

void TLoginRecords::Flush() {
  std::map<std::string, std::time_t> pending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pending.swap(touched_);
  }
  if (pending.empty()) return;
  try {
    backend_.Touch({pending.begin(), pending.end()});
  } catch (const std::exception& e) {
    // Kept for the next round: a lost time stamp would make the user look idle too soon.
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [name, at] : pending) touched_[name] = std::max(touched_[name], at);
    if (log_) log_(std::string("Login records: time stamps not written: ") + e.what());
  }
}

void TLoginRecords::Sweep() {
  std::function<long()> idleLimit;
  {
    std::lock_guard<std::mutex> guard(lock_);
    idleLimit = idleLimit_;
  }
  if (!idleLimit) return;
  Flush();
  const std::time_t before = std::time(nullptr) - idleLimit();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->Seen < before) {
        if (!it->second->Stored) --unproven_;
        it->second->Listed = false;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  try {
    backend_.RemoveIdle(before);
  } catch (const std::exception& e) {
    if (log_) log_(std::string("Login records: idle records not removed: ") + e.what());
  }
}

std::size_t TLoginRecords::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

std::size_t TLoginRecords::UnprovenCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unproven_;
}

}  // namespace tessera
