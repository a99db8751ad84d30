#pragma once
// The unit's processor as the serial line sees it: bootloader and
// application on one UART, the 64 KiB program flash and the data EEPROM.
// It runs on a thread of its own: bytes from the host and power changes
// come in through a queue, so the line's thread never waits for it.
//
// Power on (and every reset) starts the bootloader at 250000 baud; the
// application runs at the configured application rate. A unit held in reset
// is silent and deaf.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/application_fw.h"
#include "sim/bootloader_fw.h"
#include "sim/timeline.h"
#include "sim/uart.h"
#include "util/blocking_queue.h"

namespace kavrin::sim {

enum class UnitMode { Off, HeldInReset, Bootloader, BootloaderUnlocked, Application };
const char* to_string(UnitMode mode);

// A fault on the bootloader's requests: it hits the requests of `code`
// (-1: any code) after `skip` of them were served normally, `times` times.
struct RequestFault {
    enum class Kind { DropReply, DelayReply, Refuse, Unplug };
    Kind kind = Kind::DropReply;
    int code = -1;
    int skip = 0;
    int times = 1;
    double delay = 0;     // DelayReply: seconds before the reply leaves
    int blocks_done = 0;  // Unplug: blocks erased or written before the power goes
};

class UnitFirmware final : public UnitSide, private BootloaderBoard, private ApplicationBoard {
public:
    explicit UnitFirmware(UnitConfig config = {});
    ~UnitFirmware() override;
    UnitFirmware(const UnitFirmware&) = delete;
    UnitFirmware& operator=(const UnitFirmware&) = delete;

    // Where TX goes (nullptr: nowhere). Waits until no byte is being sent.
    void attach_host(HostSide* host);
    // Ends the firmware's thread (the destructor does it too).
    void stop();

    // ---- the line (UnitSide) ------------------------------------------------
    void receive_from_host(uint8_t byte, int line_baud) override;
    void power(bool on) override;

    // ---- control, from any thread ----------------------------------------------
    // A reset (watchdog, reset button): the bootloader starts again.
    void reset();
    // Holds the processor in reset (silent) until released; releasing starts
    // the bootloader.
    void hold_in_reset(bool held);
    // Flash and line timing of a real part (benchmarks); instant otherwise.
    void set_paced(bool paced);
    void add_fault(const RequestFault& fault);
    void clear_faults();
    // The next `times` unlock replies go unheard.
    void ignore_unlock(int times);
    // Called (on the firmware's thread) when an Unplug fault cuts the power;
    // the owner unplugs the bridge. Must not call back into this object's
    // waiting operations.
    void set_power_loss_handler(std::function<void()> handler);
    void set_config(const UnitConfig& config);  // takes effect at once

    // ---- inspection and set-up ----------------------------------------------
    UnitConfig config() const;
    UnitMode mode() const { return mode_.load(); }
    // Waits (unit clock) until the unit is in `mode`.
    bool wait_for_mode(UnitMode mode, double timeout) const;
    int uart_rate() const { return uart_rate_.load(); }
    std::vector<Request> requests() const;
    void clear_requests();
    std::vector<std::string> events() const;
    size_t count_events(const std::string& what) const;
    FlatMemory flash() const;
    Bytes read_flash(uint32_t address, size_t length) const;
    void load_flash(uint32_t address, const Bytes& data);  // raw, as a programmer would
    Bytes eeprom() const;
    void load_eeprom(uint32_t address, const Bytes& data);

private:
    struct Input {
        enum class Kind { Byte, PowerOn, PowerOff, Reset, Hold, Release, Stop } kind;
        uint8_t byte = 0;
        int baud = 0;
    };

    void run();
    void handle(const Input& in);
    void start_bootloader();
    double poll_timers();

    // BootloaderBoard and ApplicationBoard
    UnitMemory& memory() override { return memory_; }
    const UnitConfig& unit_config() const override { return config_; }
    void transmit(const std::string& bytes) override;
    bool powered() const override { return powered_.load(); }
    void flash_busy(double seconds) override;
    void wait(double seconds) override;
    FaultAction on_request(const Request& request) override;
    void lose_power() override;
    void record(const Request& request) override;
    void event(const std::string& what) override;
    bool ignore_unlock() override;
    void start_application() override;
    void restart_into_bootloader() override;

    mutable std::mutex mutex_;        // firmware state, memory, host
    mutable std::mutex record_mutex_; // requests and events
    UnitConfig config_;
    UnitMemory memory_;
    HostSide* host_ = nullptr;
    BootloaderFw bootloader_{*this};
    ApplicationFw application_{*this};
    std::atomic<UnitMode> mode_{UnitMode::Off};
    std::atomic<bool> powered_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> paced_{false};
    std::atomic<int> uart_rate_{UNIT_BOOTLOADER_BAUDRATE};
    double next_wake_ = 0;
    Timeline tx_line_;     // the UART's schedule while paced
    Timeline flash_line_;  // the flash's schedule while paced

    struct ArmedFault {
        RequestFault fault;
        int seen = 0;
        int hits = 0;
    };
    std::vector<ArmedFault> faults_;
    int unlocks_to_ignore_ = 0;
    std::function<void()> power_loss_handler_;

    std::vector<Request> requests_;
    std::vector<std::string> events_;

    BlockingQueue<Input> inputs_;
    std::thread thread_;
};

}  // namespace kavrin::sim
