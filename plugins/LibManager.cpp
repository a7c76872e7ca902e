// Loading, finding, describing and unloading the plug-in libraries of one folder.
#include "plugins/LibManager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>

#include "parser/ParserData.h"
#include "plugins/TesseraPlugin.h"

namespace tessera {

// Closes the library held before taking over the other's. Without the self check, moving a handle
// onto itself would unload its library and leave it empty.
TLibHandle& TLibHandle::operator=(TLibHandle&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// The null test matters: glibc's dlsym takes a null handle as RTLD_DEFAULT and would search the
// whole program for the name.
void* TLibHandle::Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void TLibHandle::reset() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

// Trailing slashes go, so "plugins//" becomes "plugins", but a lone "/" stays the root.
TLibMngr::TLibMngr(std::string folder) : searchFolder_(std::move(folder)) {
  while (searchFolder_.size() > 1 && searchFolder_.back() == '/') searchFolder_.pop_back();
}

TLibMngr::~TLibMngr() {
  // Last record first: unload its library, then release its table and the record.
  while (!items_.empty()) {
    items_.back()->LibHandle.reset();
    items_.back()->LibFuncs.reset();
    items_.pop_back();
  }
}

void TLibMngr::ScanFolder() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(searchFolder_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // "a.so" passes; a bare ".so" and "a.so.1" do not.
      if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
      struct stat st{};
      const std::string path = searchFolder_ + "/" + name;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order. Sorting fixes the load order, and so which of two libraries with
  // the same name FindLibrary returns.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) LoadLibraryFile(name);
}

void TLibMngr::LoadLibraryFile(const std::string& FileName) {
  const std::string path = searchFolder_ + "/" + FileName;
  // Local binding: two libraries may export the same names.
  TLibHandle handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    ::dlerror();  // clear it: a file that is no library is skipped without a message
    return;
  }
  auto getName = reinterpret_cast<TGetNameFunc>(handle.Symbol("getName"));
  auto getDesc = reinterpret_cast<TGetDescFunc>(handle.Symbol("getDesc"));
  if (!getName) return;  // not a plug-in: unloaded at once
  auto data = std::make_unique<TLibData>();
  const char* name = getName();
  data->LibName = name ? name : "";
  const char* desc = getDesc ? getDesc() : nullptr;
  data->LibDesc = desc ? desc : "";
  // Must come before the move below, which empties `handle`: Symbol would then give null for each
  // entry.
  data->LibFuncs = ResolveFunctions(handle);
  data->LibHandle = std::move(handle);
  items_.push_back(std::move(data));
}

std::unique_ptr<TLibFuncs> TLibMngr::ResolveFunctions(const TLibHandle&) const { return nullptr; }

// Compares upper-cased names and returns the first match in load order. The record stays the
// list's own, so the pointer must not outlive the list.
const TLibData* TLibMngr::FindLibrary(std::string_view Name) const {
  const std::string wanted = UpperCp1251(Name);
  for (const auto& item : items_)
    if (UpperCp1251(item->LibName) == wanted) return item.get();
  return nullptr;
}

std::string TLibMngr::DescribeLibraries() const {
  std::string text;
  // Name "A" with description "b" gives "A {b}" and a carriage return, which also ends the last
  // record.
  for (const auto& item : items_) text += item->LibName + " {" + item->LibDesc + "}\r";
  return text;
}

}  // namespace tessera
