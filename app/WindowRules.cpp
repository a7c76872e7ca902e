// The main window's rules that need no screen.
#include "app/WindowRules.h"

#include "server/Settings.h"

namespace tessera {

bool edPortKeyPress(char key) { return (key >= '0' && key <= '9') || key == '\b'; }

// Turns "80a79" into "8079"; the number's range is not checked.
std::string edPortChange(const std::string& text) { return DigitsOnly(text); }

// Blank means spaces and tabs only; any other text comes back untrimmed.
std::string edPortExit(const std::string& text) {
  return text.find_first_not_of(" \t") == std::string::npos ? DefaultPort : text;
}

std::string cbSSLClick(bool tlsOn) { return tlsOn ? TlsPort : DefaultPort; }

std::string CaptionText(bool listening) {
  return listening ? "Web server Tessera : active" : "Web server Tessera : inactive";
}

std::string ConnectionsText(int count) { return "Connections:" + std::to_string(count); }

// While the server runs, only Stop is true. Once it is stopped, SelectDir still needs a selected
// history entry; the other three do not.
TEnableRules EnableRules(bool active, bool historySelected) {
  TEnableRules r;
  r.Start = !active;
  r.Stop = active;
  r.ServerFields = !active;
  r.RootDir = !active;
  r.SelectDir = r.RootDir && historySelected;
  return r;
}

// The break goes between lines, not after the last: "a" and "b" give "a\nb".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace tessera
