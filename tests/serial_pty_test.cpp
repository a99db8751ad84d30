// The direct serial port on a port of any maker, named with --device: the
// console program opens a real pseudo-terminal as its port (through the
// kernel's tty layer, which libserialport refuses) and the virtual unit's
// serial side answers on the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootloader/image/image_check.h"
#include "support/console_program.h"
#include "prog/prog.h"
#include "sim/leniency.h"
#include "sim/unit_firmware.h"
#include "util/clock.h"
#include "util/sync.h"

namespace fs = std::filesystem;

namespace {

using kavrin::testing::console_program;
using kavrin::testing::Outcome;
using kavrin::testing::run_console;

// The unit's serial line on the master side of a pty pair. A pty carries
// bytes, not symbols: there is no line rate to get wrong, so every byte
// reaches the unit at the rate its receiver is set to.
class PtyLine final : public kavrin::sim::HostSide {
public:
    explicit PtyLine(kavrin::sim::UnitFirmware& unit) : unit_(unit) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_name_ = ptsname(master_);
        // Held open (and raw) until the end: the master never reads "no
        // slave" before the program opens its port, and nothing is echoed.
        slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        pump_ = kavrin::Thread([this] { pump(); });
    }
    ~PtyLine() override {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        unit_.attach_host(nullptr);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ready() const { return master_ >= 0 && slave_ >= 0 && !slave_name_.empty(); }
    const std::string& port() const { return slave_name_; }

    void send_burst(const std::string& bytes, int) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    }

private:
    // The program's bytes to the unit's RX pin, as they come.
    void pump() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
            uint8_t buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::vector<kavrin::sim::LineByte> burst;
            const int rate = unit_.uart_rate();
            for (ssize_t i = 0; i < n; ++i) burst.push_back({buffer[i], rate, kavrin::now()});
            unit_.receive_burst(burst);
        }
    }

    kavrin::sim::UnitFirmware& unit_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    std::atomic<bool> stop_{false};
    kavrin::Thread pump_;
};


}  // namespace

// A port named with --device is taken whatever its maker, and a pty (which
// libserialport refuses) is opened through termios: the whole run goes
// through the kernel's tty layer to the unit on the other end.
TEST(SerialPty, program_runs_over_a_pseudo_terminal_named_with_device) {
    ASSERT_TRUE(fs::exists(console_program())) << console_program();
    kavrin::sim::UnitFirmware unit;
    // The program and the unit run in two processes on the wall clock: the
    // unit is kind about timing (the tty layer is what is tested here) and
    // writes its flash at once.
    unit.set_leniency(kavrin::sim::Leniency::all());
    unit.set_paced(false);
    PtyLine line(unit);
    ASSERT_TRUE(line.ready()) << "no pseudo-terminal pair";
    unit.attach_host(&line);
    unit.power(true);

    const Outcome run = run_console({"program", "--serial", "--device", line.port()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Using port:  " + line.port() + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("rs232: " + line.port() + " is not an FTDI adapter: no latency timer to set.\n"),
              std::string::npos)
        << run.output;
    const auto image = commands::convert_dict_to_memory(prog::prog()).first;
    const auto flash = unit.flash();
    EXPECT_TRUE(std::equal(image.begin() + 0x0600, image.end(), flash.begin() + 0x0600));
    unit.stop();
}
