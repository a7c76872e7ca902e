// Building the page list and the logon list of a request.
#include "pages/RequestParams.h"

#include "parser/ParserFuncs.h"

namespace tessera {

namespace {
// The name and the quoted value a parameter line contributes.
std::pair<std::string_view, std::string> NameAndValue(const TParamList& lines, const std::string& line) {
  if (line.find('=') == std::string::npos) return {std::string_view(), std::string()};
  std::string_view name = TParamList::EntryName(line);
  return {name, EncodeQuotes(lines.Value(name))};
}
}  // namespace

TParamList PageParamsOf(const TParamList& lines) {
  TParamList page;
  for (const auto& line : lines) {
    auto [name, value] = NameAndValue(lines, line);
    // ParseParamList's rule for an item "name=value": a name the list holds takes the value
    // (an empty one deletes it), any other item is appended whole.
    if (page.Find(name))
      page.Set(name, value, TOrigin::Request);
    else
      page.Append(std::string(name) + "=" + value, TOrigin::Request);
  }
  return page;
}

TParamList BuildLogonList(const TRequestRecord& request, const std::string& user,
                          const std::string& password) {
  TParamList out;
  out.Append("REMOTE_ADDR=" + request.ClientAddress, TOrigin::Server);
  out.Append("LOGON_USERNAME=" + user, TOrigin::Server);
  out.Append("LOGON_PASSWORD=" + password, TOrigin::Server);
  for (const auto& line : request.Params) {
    auto [name, value] = NameAndValue(request.Params, line);
    out.Append(std::string(name) + "=" + value, TOrigin::Request);
  }
  return out;
}

std::string TypedValue(const TParamList& list, std::string_view name, const TRequestRecord& request) {
  const auto at = list.Find(name);
  if (!at) return {};
  const std::string_view value = TParamList::EntryValue(list[*at]);
  if (list.Origin(*at) != TOrigin::Request) return std::string(value);
  if (request.Params.Find(name)) {
    std::string typed = request.Params.Value(name);
    if (EncodeQuotes(typed) == value) return typed;
  }
  return DecodeQuotes(value);
}

std::string BuildParamText(const TParamList& lines) {
  std::string text;
  for (const auto& line : lines) {
    auto [name, value] = NameAndValue(lines, line);
    text.append(name).append("=").append(value).append(";");
  }
  return text;
}

}  // namespace tessera
