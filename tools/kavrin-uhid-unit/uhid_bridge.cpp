#include "uhid_bridge.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/virtual_bridge.h"

namespace uhid_unit {

using kavrin::sim::VirtualBridge;

const std::vector<uint8_t>& bridge_report_descriptor() {
    static const std::vector<uint8_t> descriptor{
        0x06, 0x00, 0xFF,        // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,              // Usage (1)
        0xA1, 0x01,              // Collection (Application)
        0x15, 0x00,              //   Logical Minimum (0)
        0x26, 0xFF, 0x00,        //   Logical Maximum (255)
        0x75, 0x08,              //   Report Size (8)
        0x95, 0x40,              //   Report Count (64)
        0x09, 0x01,              //   Usage (1)
        0x81, 0x02,              //   Input (Data, Variable, Absolute)
        0x95, 0x40,              //   Report Count (64)
        0x09, 0x01,              //   Usage (1)
        0x91, 0x02,              //   Output (Data, Variable, Absolute)
        0xC0,                    // End Collection
    };
    return descriptor;
}

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// One event to the kernel, written whole.
bool write_event(int fd, const uhid_event& ev) {
    while (true) {
        ssize_t n = ::write(fd, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void copy_text(uint8_t* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

}  // namespace

UhidBridge::UhidBridge(kavrin::sim::VirtualUnit& unit)
    : unit_(unit), serial_(unit.identity().bridge_serial) {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(system_error("cannot open /dev/uhid"));
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto& create = ev.u.create2;
    copy_text(create.name, sizeof create.name, "Kavrin USB-UART bridge");
    copy_text(create.phys, sizeof create.phys, "kavrin-uhid-unit/" + serial_);
    copy_text(create.uniq, sizeof create.uniq, serial_);
    const auto& descriptor = bridge_report_descriptor();
    create.rd_size = static_cast<uint16_t>(descriptor.size());
    std::copy(descriptor.begin(), descriptor.end(), create.rd_data);
    create.bus = 0x03;  // BUS_USB
    create.vendor = VirtualBridge::VENDOR_ID;
    create.product = VirtualBridge::PRODUCT_ID;
    create.version = 0x0100;
    if (!write_event(fd_, ev)) {
        const std::string reason = system_error("cannot create the uhid device");
        ::close(fd_);
        throw std::runtime_error(reason);
    }
    sender_ = kavrin::Thread([this] { send_loop(); });
}

UhidBridge::~UhidBridge() {
    outgoing_.put({});
    sender_.join();
    close_bridge();
    destroy();
    ::close(fd_);
}

void UhidBridge::handle_event() {
    uhid_event ev{};
    ssize_t n = ::read(fd_, &ev, sizeof ev);
    if (n <= 0) return;
    switch (ev.type) {
        case UHID_OPEN:  // a program opened the hidraw node: the host polls the bridge
            open_bridge();
            break;
        case UHID_CLOSE:  // the last one closed it
            close_bridge();
            break;
        case UHID_OUTPUT: {
            // hidraw hands the report as the program wrote it, report number
            // first. The USB HID driver leaves a report number 0 out (it is
            // not sent on the wire); the bridge gets the 64 bytes after it.
            const auto& out = ev.u.output;
            size_t size = std::min<size_t>(out.size, sizeof out.data);
            const uint8_t* data = out.data;
            if (size > 0 && data[0] == 0) {
                ++data;
                --size;
            }
            std::vector<uint8_t> report(VirtualBridge::REPORT_SIZE + 1, 0);
            std::copy_n(data, std::min(size, VirtualBridge::REPORT_SIZE), report.begin() + 1);
            outgoing_.put(std::move(report));
            break;
        }
        case UHID_GET_REPORT: {  // the bridge has no feature reports
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            std::lock_guard lk(fd_mutex_);
            if (!destroyed_) write_event(fd_, reply);
            break;
        }
        case UHID_SET_REPORT: {
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = ev.u.set_report.id;
            reply.u.set_report_reply.err = EIO;
            std::lock_guard lk(fd_mutex_);
            if (!destroyed_) write_event(fd_, reply);
            break;
        }
        default:  // START, STOP: nothing to do
            break;
    }
}

bool UhidBridge::follow_cable() {
    if (!destroyed_ && !unit_.plugged()) {
        close_bridge();
        destroy();
        std::printf("%s: the cable came out: the uhid device is destroyed\n", serial_.c_str());
        std::fflush(stdout);
    }
    return destroyed_;
}

void UhidBridge::open_bridge() {
    if (device_) return;
    auto devices = unit_.bridge().hid_device_layer()->find_devices(VirtualBridge::VENDOR_ID, VirtualBridge::PRODUCT_ID);
    if (devices.empty()) return;  // unplugged meanwhile; follow_cable destroys the device
    auto device = devices.front();
    try {
        device->open();
        device->set_raw_data_handler([this](const std::vector<uint8_t>& raw) { to_kernel(raw); });
    } catch (const kavrin::HidLayerError&) {
        return;
    }
    device_ = std::move(device);
}

void UhidBridge::close_bridge() {
    if (!device_) return;
    // Waits for a report being handed to the kernel; never called with
    // fd_mutex_ held, which that hand-over takes.
    device_->close();
    device_.reset();
}

// An input report of the bridge (65 values, report id 0 first): the device
// has no report ids, so the kernel gets the 64 payload bytes.
void UhidBridge::to_kernel(const std::vector<uint8_t>& raw) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    const size_t size = raw.empty() ? 0 : std::min(raw.size() - 1, sizeof ev.u.input2.data);
    ev.u.input2.size = static_cast<uint16_t>(size);
    if (size > 0) std::copy_n(raw.begin() + 1, size, ev.u.input2.data);
    std::lock_guard lk(fd_mutex_);
    if (!destroyed_) write_event(fd_, ev);
}

void UhidBridge::destroy() {
    std::lock_guard lk(fd_mutex_);
    if (destroyed_) return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    write_event(fd_, ev);
    destroyed_ = true;
}

void UhidBridge::send_loop() {
    // A handle of the sender's own: the event thread's opens and closes
    // with the hidraw node, the writes go on regardless of readers.
    std::shared_ptr<kavrin::HidDevice> sender;
    while (true) {
        auto report = outgoing_.take(kavrin::FOREVER);
        if (!report || report->empty()) break;
        try {
            if (!sender) {
                auto devices =
                    unit_.bridge().hid_device_layer()->find_devices(VirtualBridge::VENDOR_ID, VirtualBridge::PRODUCT_ID);
                if (devices.empty()) continue;  // unplugged: the report is lost, as on a bridge pulled out
                sender = devices.front();
                sender->open();
            }
            sender->send_output_report(*report);
        } catch (const kavrin::HidLayerError&) {
            sender.reset();
        }
    }
    if (sender) sender->close();
}

}  // namespace uhid_unit
