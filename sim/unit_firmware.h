#pragma once
// The unit's processor as the serial line sees it: bootloader and
// application on one UART, the 64 KiB program flash and the data EEPROM.
// It runs on a thread of its own: bytes from the host and power changes
// come in through a queue, so the line's thread never waits for it.
//
// Power on (and every reset) starts the bootloader at 250000 baud once the
// reset time has passed; the application runs at the configured application
// rate. A unit held in reset, or still coming out of it, is silent and deaf.
//
// Reset times of a PIC18 of this size (data sheet, reset timing table):
// - from power on, the power-up timer's 65.6 ms (TPWRT, typical) plus the
//   PLL's 2 ms lock time (TPLL): 68 ms;
// - from a reset instruction, the watchdog or the reset pin (no power-up
//   timer): the PLL's 2 ms, the stricter reading of what the clock needs.
//
// Its receiver holds two bytes: while the processor is busy with the flash,
// bytes beyond those two are lost (the receiver's overrun). A PIC18's
// receiver then stops (OERR) until the firmware clears the overrun; the
// bootloader does so when it looks for its next frame, after it has served
// the request that kept it busy, so every byte in between is lost too
// (leniently, receiver_continues_after_overrun, only the bytes that find
// the receiver full).
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/application_fw.h"
#include "sim/bootloader_fw.h"
#include "sim/leniency.h"
#include "sim/uart.h"
#include "util/blocking_queue.h"
#include "util/sync.h"

namespace kavrin::sim {

inline constexpr double POWER_UP_TIME = 0.068;
inline constexpr double RESET_TIME = 0.002;
inline constexpr size_t RECEIVER_BYTES = 2;
// Bytes the unit's transmitter hands to the line as one burst (one event).
inline constexpr size_t TX_BURST = 63;

enum class UnitMode { Off, HeldInReset, Resetting, Bootloader, BootloaderUnlocked, Application };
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
    void receive_burst(const std::vector<LineByte>& bytes) override;
    void power(bool on) override;

    // ---- control, from any thread ----------------------------------------------
    // A reset (watchdog, reset button): the bootloader starts again.
    void reset();
    // Holds the processor in reset (silent) until released; releasing starts
    // the bootloader.
    void hold_in_reset(bool held);
    // The application writes nothing unasked (ApplicationFw::set_silent).
    void silence_application(bool silent) { application_.set_silent(silent); }
    // Flash and line timing of a real part (the default); instant otherwise.
    void set_paced(bool paced);
    void set_leniency(const Leniency& leniency);
    Leniency leniency() const;
    // Bytes lost by the receiver so far.
    size_t bytes_lost() const { return bytes_lost_.load(); }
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
        enum class Kind { Bytes, PowerOn, PowerOff, Reset, Hold, Release, Stop } kind;
        std::vector<LineByte> bytes = {};
    };

    void run();
    void handle(const Input& in);
    void receive_byte(const LineByte& in);
    void start_bootloader();
    // The processor comes out of reset after `seconds`.
    void begin_reset(double seconds);
    double poll_timers();

    // BootloaderBoard and ApplicationBoard
    UnitMemory& memory() override { return memory_; }
    const UnitConfig& unit_config() const override { return config_; }
    double transmit(const std::string& bytes) override;
    bool powered() const override { return powered_.load(); }
    void flash_busy(double seconds) override;
    void wait(double seconds) override;
    FaultAction on_request(const Request& request) override;
    void lose_power() override;
    void record(const Request& request) override;
    void event(const std::string& what) override;
    bool ignore_unlock() override;
    bool unlock_anywhere() const override { return leniency_.unlock_anywhere; }
    bool repeating_announcement() const override { return leniency_.repeating_announcement; }
    bool typical_flash_times() const override { return leniency_.typical_flash_times; }
    void start_application() override;
    void restart_into_bootloader() override;

    // Firmware state, memory, host. Held while the firmware transmits or
    // writes flash (clock waits), so it is the clock's kind of mutex.
    mutable Mutex mutex_;
    mutable std::mutex record_mutex_; // requests and events
    UnitConfig config_;
    UnitMemory memory_;
    HostSide* host_ = nullptr;
    BootloaderFw bootloader_{*this};
    ApplicationFw application_{*this};
    std::atomic<UnitMode> mode_{UnitMode::Off};
    std::atomic<bool> powered_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> paced_{true};
    std::atomic<int> uart_rate_{UNIT_BOOTLOADER_BAUDRATE};
    std::atomic<size_t> bytes_lost_{0};
    Leniency leniency_ = Leniency::from_environment();
    double next_wake_ = 0;
    double boot_at_ = 0;     // Resetting: when the bootloader starts
    // The processor's own time: when it handles the byte in hand, and until
    // when the flash keeps it busy. Kept apart from the clock so that a
    // late wake-up on the wall clock is made up instead of adding up.
    double cpu_now_ = 0;
    double busy_until_ = 0;
    size_t receiver_fill_ = 0;  // bytes that arrived while it was busy
    // After an overrun the receiver takes nothing before this time (the
    // bootloader's next look for a frame).
    double stopped_until_ = -1;
    double tx_end_ = 0;         // when the transmitter is free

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
    Thread thread_;
};

}  // namespace kavrin::sim
