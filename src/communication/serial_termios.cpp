#include "communication/serial_termios.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "util/clock.h"
#include "util/console.h"

namespace kavrin {
namespace {

using Steady = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// The termios constant of `baudrate`, when it has one.
bool speed_of(int baudrate, speed_t& speed) {
    struct Rate {
        int baud;
        speed_t speed;
    };
    static const Rate rates[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
    };
    for (const auto& rate : rates) {
        if (rate.baud == baudrate) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

class TermiosPort final : public SerialPort {
public:
    TermiosPort(int fd, std::string name, int baudrate) : fd_(fd), name_(std::move(name)), baudrate_(baudrate) {}
    ~TermiosPort() override { close(); }

    Bytes read(size_t length, double timeout) override {
        require_open("read from");
        Bytes data;
        const auto end = Steady::now() + real(timeout);
        while (data.size() < length) {
            uint8_t buffer[1024];
            const size_t want = std::min(sizeof buffer, length - data.size());
            const ssize_t got = ::read(fd_, buffer, want);
            if (got > 0) {
                data.insert(data.end(), buffer, buffer + got);
                continue;
            }
            // Nothing there yet (0 or EAGAIN); a pty whose other end went away
            // fails with EIO instead, and poll then says POLLHUP.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed("read from", errno);
            if (!wait(POLLIN, end, "read from")) break;
        }
        return data;
    }

    void write(const Bytes& data) override {
        require_open("write to");
        // The bytes' time at the rate set plus a second, as the library's port allows.
        const double line_seconds = static_cast<double>(data.size()) * 10.0 / (baudrate_ > 0 ? baudrate_ : 300);
        const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                             std::chrono::duration<double>(line_seconds + 1.0));
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + sent, data.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed("write to", errno);
            if (!wait(POLLOUT, end, "write to")) {
                throw SerialIoError(format("write to '%s': timed out after %zu of %zu bytes", name_.c_str(), sent,
                                           data.size()));
            }
        }
    }

    void set_baudrate(int baudrate) override {
        require_open("set the rate of");
        if (baudrate <= 0) throw SerialIoError(format("set %d baud on '%s': invalid rate", baudrate, name_.c_str()));
        speed_t speed;
        if (speed_of(baudrate, speed)) {
            termios t{};
            if (tcgetattr(fd_, &t) != 0 || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
                tcsetattr(fd_, TCSANOW, &t) != 0) {
                failed("set the rate of", errno);
            }
        }
        baudrate_ = baudrate;
    }

    void close() override {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Clock seconds as real time (the clock may be virtual in tests).
    static std::chrono::nanoseconds real(double clock_seconds) {
        return clock().real_span(std::max(0.0, clock_seconds));
    }

    void require_open(const char* what) const {
        if (fd_ < 0) throw SerialIoError(std::string(what) + " '" + name_ + "': port is closed");
    }
    [[noreturn]] void gone(const char* what) const {
        throw SerialIoError(std::string(what) + " '" + name_ + "': device disconnected");
    }
    [[noreturn]] void failed(const char* what, int error) const {
        // EIO: the other end of the pty has gone.
        if (error == EIO) gone(what);
        throw SerialIoError(std::string(what) + " '" + name_ + "': " + errno_text(error));
    }

    // Waits until the port is ready for `events` or `end` has passed (false).
    bool wait(short events, Steady::time_point end, const char* what) const {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Steady::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                failed(what, errno);
            }
            if (ready == 0) continue;
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) gone(what);
            return true;
        }
    }

    int fd_;
    std::string name_;
    int baudrate_;
};

}  // namespace

bool is_pseudo_terminal(const std::string& name) {
    std::error_code ec;
    const auto path = std::filesystem::canonical(name, ec);
    return !ec && path.parent_path() == "/dev/pts" && path.filename() != "ptmx";
}

std::unique_ptr<SerialPort> open_pseudo_terminal(const SerialSettings& settings) {
    const std::string what = "could not open port '" + settings.name + "'";
    const int fd = ::open(settings.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SerialIoError(what + ": " + errno_text(errno));
    // From here the port object owns the descriptor and closes it on any failure.
    auto port = std::make_unique<TermiosPort>(fd, settings.name, settings.baudrate);
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) throw SerialIoError(what + ": not a terminal");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;  // no modem control: a pty has none
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN while nothing is there
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) throw SerialIoError(what + ": " + errno_text(errno));
    port->set_baudrate(settings.baudrate);
    return port;
}

}  // namespace kavrin
