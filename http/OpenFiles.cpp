// Opening the files that are sent, and keeping them open while unchanged.
#include "http/OpenFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tessera {

// Opens regular files for sending and keeps a short list of them open between requests.
// TOpenFiles::Open compares a fresh stat of the path with the status stored at opening, and opens
// the file anew when they differ. Entries share ownership with the callers, so a file dropped from
// the list is closed only when its last holder lets go.
TFileFd& TFileFd::operator=(TFileFd&& other) noexcept {
  if (this != &other) {
    Close();
    Fd = std::exchange(other.Fd, -1);
  }
  return *this;
}

TFileFd::~TFileFd() { Close(); }

void TFileFd::Close() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

std::shared_ptr<const TFileFd> OpenRegularFile(const std::string& path, struct stat& st) {
  TFileFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // The status is taken from the descriptor, so it describes the file opened even if the path is
  // renamed meanwhile; on refusal the destructor closes it.
  if (!file || ::fstat(file.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_shared<const TFileFd>(std::move(file));
}

namespace {
// An edit that keeps the size and sets the modification time back still shows in the change time.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
}  // namespace

std::shared_ptr<const TFileFd> TOpenFiles::Open(const std::string& path, struct stat& st, TClock::time_point now) {
  auto kept = std::find_if(entries_.begin(), entries_.end(), [&](const TEntry& e) { return e.Path == path; });
  struct stat current {};
  if (kept != entries_.end()) {
    // (stat leads through the same links and folders as an open would.)
    if (::stat(path.c_str(), &current) == 0 && SameFile(current, kept->Status)) {
      kept->Used = now;
      st = kept->Status;
      return kept->File;
    }
    entries_.erase(kept);
  }
  auto file = OpenRegularFile(path, st);
  if (!file) return nullptr;
  // Reached only after a successful open, so a missing file pushes nothing out; the entry unused
  // longest makes room.
  if (entries_.size() >= Capacity) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const TEntry& a, const TEntry& b) { return a.Used < b.Used; }));
  }
  entries_.push_back(TEntry{path, file, st, now});
  return file;
}

bool TOpenFiles::Sweep(TClock::time_point now) {
  std::erase_if(entries_, [&](const TEntry& e) { return now - e.Used >= IdleTime; });
  return !entries_.empty();
}

}  // namespace tessera
