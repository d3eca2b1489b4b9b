// FolderChooser: the desktop's dialog in which the user picks one existing folder.
//
//   FolderChooser::Choice choice = FolderChooser::desktop().choose(
//       {.message = "Choose your home folder", .prompt = "Grant Access", .startFolder = home});
//   if (choice.answer == FolderChooser::Answer::chosen && choice.folder) use(*choice.folder);
//
// A caller may stand in a chooser of its own (a test, another desktop) by deriving from it.
#pragma once

#include <optional>
#include <string>

namespace velmora {

class FolderChooser {
 public:
  // What the dialog shows.
  struct Settings {
    std::string message;      // the dialog's title: what the user is asked to do
    std::string prompt;       // the text of the button that accepts the chosen folder
    std::string startFolder;  // the folder the dialog shows first
    // The application window the dialog belongs to, as the desktop portals name one: "x11:" and
    // the window's id in hexadecimal, or "wayland:" and a handle the window exported; empty:
    // none.
    std::string parentWindow;
  };

  // How the dialog ended.
  enum class Answer {
    chosen,       // the user accepted a folder
    cancelled,    // the user closed the dialog some other way
    unavailable,  // there is no chooser to ask: nothing was shown
  };

  struct Choice {
    Answer answer = Answer::unavailable;
    // The chosen folder's path as the chooser gave it (not standardized, no link resolved);
    // present only with Answer::chosen, and absent there when the chooser named no folder.
    std::optional<std::string> folder;
  };

  virtual ~FolderChooser() = default;

  // Shows the dialog, modal, for folders only and one of them, and waits until the user closes
  // it. Blocks the calling thread for as long as the user takes.
  virtual Choice choose(const Settings& settings) = 0;

  // The desktop's own chooser, for the life of the process. Thread-safe.
  static FolderChooser& desktop();
};

}  // namespace velmora
