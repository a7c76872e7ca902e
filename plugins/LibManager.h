// The lists of loaded plug-in libraries: one per folder, filled at start-up, read by request
// threads without a lock, and unloading its libraries (last loaded first) when destroyed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// Owns one dlopen handle; closing it unloads the library.
class TLibHandle {
 public:
  TLibHandle() = default;
  explicit TLibHandle(void* handle) : handle_(handle) {}
  ~TLibHandle() { reset(); }
  TLibHandle(TLibHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  TLibHandle& operator=(TLibHandle&& other) noexcept;
  TLibHandle(const TLibHandle&) = delete;
  TLibHandle& operator=(const TLibHandle&) = delete;

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // The address of export `name`, or null.
  void* Symbol(const char* name) const;
  void reset();

 private:
  void* handle_ = nullptr;
};

// The entry points of one library, resolved by its list's kind.
struct TLibFuncs {
  virtual ~TLibFuncs() = default;
};

// One loaded library.
struct TLibData {
  std::string LibName;  // what getName returned
  std::string LibDesc;  // what getDesc returned; empty without getDesc
  TLibHandle LibHandle;
  std::unique_ptr<TLibFuncs> LibFuncs;  // null when the kind resolves nothing
};

// An ordered list of loaded libraries (load order). A kind derives from it, overrides
// ResolveFunctions and scans its folder in its own constructor.
class TLibMngr {
 public:
  explicit TLibMngr(std::string folder);
  virtual ~TLibMngr();
  TLibMngr(const TLibMngr&) = delete;
  TLibMngr& operator=(const TLibMngr&) = delete;

  // Called at creation: loads every "*.so" file of SearchFolder (hidden ones included,
  // subfolders not entered) in sorted name order, so which of two same-named libraries wins is
  // always the same.
  void ScanFolder();
  // Called by ScanFolder for one file name: loads it and appends its record; a file that cannot
  // be loaded or has no getName is skipped quietly (and unloaded).
  void LoadLibraryFile(const std::string& FileName);
  // Called by LoadLibraryFile: the kind's function table for a loaded library, or null.
  virtual std::unique_ptr<TLibFuncs> ResolveFunctions(const TLibHandle& handle) const;

  // Called by lookups: the first library whose name equals `Name` ignoring case (code page
  // 1251), or null.
  const TLibData* FindLibrary(std::string_view Name) const;
  // Called at start-up for the operator: LibName + " {" + LibDesc + "}" + CR per library.
  std::string DescribeLibraries() const;

  const std::string& SearchFolder() const { return searchFolder_; }
  const std::vector<std::unique_ptr<TLibData>>& Items() const { return items_; }

 private:
  std::string searchFolder_;
  std::vector<std::unique_ptr<TLibData>> items_;
};

}  // namespace tessera
