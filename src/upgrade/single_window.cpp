/*
 * Makes one program per session the owner of a local socket and turns later starts into requests
 * to raise its window. first_window_of_session tries to reach a listener before it becomes one
 * itself, and a null result tells the caller that another window answered. The connection alone is
 * the request: the listening side does not read the bytes sent.
 */
#include "upgrade/single_window.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLocalSocket>
#include <QWidget>

#include "util/console.h"

namespace kavrin_upgrade {

namespace {
constexpr int ANSWER_LIMIT_MS = 2000;  // a window that does not answer in this time is taken for gone
}

QString single_window_name() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative path is passed over, since the socket's place would then depend on the working
    // directory. The user id in the fallback name keeps users apart.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return QDir(runtime).filePath("kavrin_upgrade.window");
    return QString("kavrin_upgrade-%1.window").arg(::getuid());
}

std::unique_ptr<QLocalServer> first_window_of_session(const QString& name, std::function<void()> bring_forward) {
    {
        QLocalSocket other;
        other.connectToServer(name);
        if (other.waitForConnected(ANSWER_LIMIT_MS)) {
            other.write("front\n");
            other.waitForBytesWritten(ANSWER_LIMIT_MS);
            other.disconnectFromServer();
            kavrin::line("kavrin_upgrade is already open in this session; its window is brought to the front.");
            return nullptr;
        }
    }
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        QLocalServer::removeServer(name);  // left by a program that ended without removing it
        if (!server->listen(name)) {
            kavrin::line("kavrin_upgrade: cannot listen on " + name.toStdString() + " (" +
                         server->errorString().toStdString() + "); a second window will not be noticed.");
            // Not null, so the caller does not mistake this for a window already open.
            return server;
        }
    }
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(),
                     [server = server.get(), bring_forward = std::move(bring_forward)] {
                         // Takes all waiting connections. Each socket deletes itself when the
                         // other side leaves, instead of staying until the server goes.
                         while (QLocalSocket* asker = server->nextPendingConnection()) {
                             QObject::connect(asker, &QLocalSocket::disconnected, asker, &QObject::deleteLater);
                             bring_forward();
                         }
                     });
    return server;
}

void bring_windows_forward() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Hidden top-level widgets stay hidden.
        if (!window->isVisible() && !window->isMinimized()) continue;
        if (window->isMinimized()) window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

}  // namespace kavrin_upgrade
