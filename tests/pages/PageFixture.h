// A page context over owned lists, for running texts through the dispatcher in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "pages/PageTypes.h"
#include "parser/ParserFuncs.h"

namespace tessera::test {

struct TPageHarness {
  TParamList Global, Page;
  TPageRun Run;
  TPageRequest Request{TRequestRecord::None(), Run, ""};
  TPageContext Ctx{Global, Page, Request};
};

// A request's parameter text ("name=value" items separated by ";") as the page list it gives.
inline TParamList PageList(const std::string& text) {
  TParamList list;
  ParseParamList(text, list, false, ';');
  return list;
}

// `entries` as the request brought them: every entry request-supplied.
inline TParamList Requested(const TParamList& entries) {
  TParamList out;
  for (const std::string& entry : entries) out.Append(entry, TOrigin::Request);
  return out;
}

// The checked-in fixture site.
inline std::string SitePath(const std::string& rel) {
  return std::string(TESSERA_SOURCE_DIR) + "/tests/pages/site/" + rel;
}

// A scratch folder that is removed with the object.
struct TTempDir {
  std::filesystem::path Path;
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-test-XXXXXX").string();
    Path = mkdtemp(tmpl.data());
  }
  ~TTempDir() { std::filesystem::remove_all(Path); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path p = Path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

}  // namespace tessera::test
