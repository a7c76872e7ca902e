// The main window's rules that need no screen: the port field, the captions, which controls are
// enabled, and the texts the window shows.
#pragma once

#include <string>
#include <vector>

#include "posix/LineSplitter.h"

namespace tessera {

inline constexpr const char* ApplicationTitle = "Web tessera. Halvard Co Ltd";
// The main window's class: a second copy knocks at the beacon named after it.
inline constexpr const char* WindowClassName = "TfmTesseraMain";
inline constexpr const char* DefaultPort = "8079";
inline constexpr const char* TlsPort = "443";
// Asked when the window closes while the server listens; "Yes" keeps the program running.
inline constexpr const char* CloseQuestion =
    "Сервер активен. Отменить выход из программы ?\n\rServer is active. Cancel exit from programm ?";

// Called for each key typed into the port field: true for the digits "0" to "9" and backspace.
bool edPortKeyPress(char key);
// Called after every change of the port text (typing, pasting, applying a setting): the text
// with every character that is not a digit removed, the digits kept in order.
std::string edPortChange(const std::string& text);
// Called when the port field loses the focus: "8079" for an empty or blank text, else the text.
std::string edPortExit(const std::string& text);
// Called when TLS is switched on or off: the port text that the switch proposes.
std::string cbSSLClick(bool tlsOn);

// The window caption (and the application's title) for the server's state.
std::string CaptionText(bool listening);
// The first status bar panel: "connections:0" when the window is created, then this.
std::string ConnectionsText(int count);

// Which controls the operator may use, for the server's state and the history list selection.
struct TEnableRules {
  bool Start = false;             // Action_StartUpdate
  bool Stop = false;              // Action_StopUpdate
  bool ServerFields = false;      // edPort, cbAuthentication, cbEnableLog, cbManageSessions
  bool RootDir = false;           // RootDir and its folder dialog
  bool SelectDir = false;         // ActionSelectDirUpdate ("<<<")
};
TEnableRules EnableRules(bool active, bool historySelected);

// The lines of a multi-line text field are read with SplitLines (posix/LineSplitter.h): a final
// line break adds no empty line, and an empty text gives no lines. JoinLines is its inverse.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace tessera
