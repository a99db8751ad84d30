#pragma once
// One upgrade window at a time per user session (Qt face): the first
// window listens on a local socket of the session's; a second start finds
// it there, asks it to come to the front and ends.
#include <QLocalServer>
#include <QString>
#include <functional>
#include <memory>

namespace kavrin_upgrade {

// The session's socket: in $XDG_RUNTIME_DIR (the user's, for this login)
// where it is set, else a name of the user's own in the temporary folder.
QString single_window_name();

// Needs a QCoreApplication. When another window listens on `name`, asks it
// to come to the front and returns none. Otherwise listens there (a socket
// left by a program that crashed is taken over) and calls `bring_forward`
// each time a later start asks; the server lives as long as the returned
// object. A socket that cannot be made costs only the check (one line).
std::unique_ptr<QLocalServer> first_window_of_session(const QString& name, std::function<void()> bring_forward);

// Raises the program's top-level windows (the root window, a box on it).
void bring_windows_forward();

}  // namespace kavrin_upgrade
