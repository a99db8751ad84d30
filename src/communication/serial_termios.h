#pragma once
// A pseudo-terminal as the direct serial port, through plain termios.
//
// Why not libserialport: the library (0.1.1, as Debian ships it) refuses a
// pseudo-terminal. It looks the port up in /sys/class/tty, where a pty slave
// has no device entry, and it reads and sets the modem-control lines, which
// a pty does not have (those ioctls fail). A pty is what a developer gets
// from a serial bridge program (socat, a serial-over-network client, a unit
// emulator), so a port named on the command line that is a pty is opened
// here instead, behind the same port interface.
#include <memory>
#include <string>

#include "communication/serial_layer.h"

namespace kavrin {

// True when `name` is a pseudo-terminal's slave (/dev/pts/N, or a link to
// one): the ports libserialport refuses.
bool is_pseudo_terminal(const std::string& name);

// Opens the pseudo-terminal `settings.name` raw, 8N1, without flow control
// or modem control. A pty carries bytes, not a line: a rate with a termios
// constant is set (a peer may read it), any other is only kept. Throws
// SerialIoError as every layer does; a read or write after the other end
// went away throws too.
std::unique_ptr<SerialPort> open_pseudo_terminal(const SerialSettings& settings);

}  // namespace kavrin
