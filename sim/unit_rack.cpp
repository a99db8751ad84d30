#include "sim/unit_rack.h"

#include <map>
#include <mutex>

#include "util/console.h"

namespace kavrin::sim {

// The faces of every unit's bridge and adapter, kept after the units go.
struct UnitRack::Faces {
    std::mutex m;
    std::vector<std::shared_ptr<HidDeviceLayer>> layers;
    std::vector<std::shared_ptr<HidApi>> apis;
    std::vector<std::string> port_names;
    std::vector<std::shared_ptr<SerialPortLayer>> serial_layers;

    template <class T>
    std::vector<T> copy(const std::vector<T>& v) {
        std::lock_guard lock(m);
        return v;
    }
};

namespace {

class RackDeviceLayer final : public HidDeviceLayer {
public:
    explicit RackDeviceLayer(std::shared_ptr<UnitRack::Faces> faces) : faces_(std::move(faces)) {}
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> all;
        for (const auto& layer : faces_->copy(faces_->layers)) {
            auto found = layer->find_devices(vendor_id, product_id);
            all.insert(all.end(), found.begin(), found.end());
        }
        return all;
    }

private:
    std::shared_ptr<UnitRack::Faces> faces_;
};

// hidapi over several bridges: each handle is passed on to the bridge that
// opened it.
class RackApi final : public HidApi {
public:
    explicit RackApi(std::shared_ptr<UnitRack::Faces> faces) : faces_(std::move(faces)) {}

    int init() override { return 0; }
    int exit() override { return 0; }

    HidApiDevice* open(uint16_t vendor_id, uint16_t product_id) override {
        for (const auto& api : faces_->copy(faces_->apis)) {
            if (auto* dev = api->open(vendor_id, product_id)) return remember(dev, api);
        }
        return nullptr;
    }
    std::optional<std::vector<HidApiDeviceInfo>> enumerate(uint16_t vendor_id, uint16_t product_id) override {
        std::vector<HidApiDeviceInfo> all;
        for (const auto& api : faces_->copy(faces_->apis)) {
            if (auto found = api->enumerate(vendor_id, product_id)) all.insert(all.end(), found->begin(), found->end());
        }
        return all;
    }
    HidApiDevice* open_path(const std::string& path) override {
        for (const auto& api : faces_->copy(faces_->apis)) {
            if (auto* dev = api->open_path(path)) return remember(dev, api);
        }
        return nullptr;
    }
    int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) override {
        auto api = owner(dev);
        return api ? api->read_timeout(dev, data, length, milliseconds) : -1;
    }
    int write(HidApiDevice* dev, const uint8_t* data, size_t length) override {
        auto api = owner(dev);
        return api ? api->write(dev, data, length) : -1;
    }
    void close(HidApiDevice* dev) override {
        std::shared_ptr<HidApi> api;
        {
            std::lock_guard lock(m_);
            auto it = owners_.find(dev);
            if (it == owners_.end()) return;
            api = it->second;
            owners_.erase(it);
        }
        api->close(dev);
    }
    std::string error(HidApiDevice* dev) override {
        auto api = owner(dev);
        return api ? api->error(dev) : "no such device";
    }

private:
    HidApiDevice* remember(HidApiDevice* dev, const std::shared_ptr<HidApi>& api) {
        std::lock_guard lock(m_);
        owners_[dev] = api;
        return dev;
    }
    std::shared_ptr<HidApi> owner(HidApiDevice* dev) {
        std::lock_guard lock(m_);
        auto it = owners_.find(dev);
        return it == owners_.end() ? nullptr : it->second;
    }

    std::shared_ptr<UnitRack::Faces> faces_;
    std::mutex m_;
    std::map<HidApiDevice*, std::shared_ptr<HidApi>> owners_;
};

class RackSerialLayer final : public SerialPortLayer {
public:
    explicit RackSerialLayer(std::shared_ptr<UnitRack::Faces> faces) : faces_(std::move(faces)) {}
    std::vector<SerialPortInfo> list_ports() override {
        std::vector<SerialPortInfo> all;
        for (const auto& layer : faces_->copy(faces_->serial_layers)) {
            auto ports = layer->list_ports();
            all.insert(all.end(), ports.begin(), ports.end());
        }
        return all;
    }
    std::unique_ptr<SerialPort> open(const SerialSettings& settings) override {
        const auto names = faces_->copy(faces_->port_names);
        const auto layers = faces_->copy(faces_->serial_layers);
        for (size_t i = 0; i < names.size() && i < layers.size(); ++i) {
            if (names[i] == settings.name) return layers[i]->open(settings);
        }
        throw SerialIoError("could not open port '" + settings.name + "': no such port");
    }

private:
    std::shared_ptr<UnitRack::Faces> faces_;
};

}  // namespace

UnitRack::UnitRack(VirtualUnit::Connection connection)
    : connection_(connection), faces_(std::make_shared<Faces>()) {}

UnitRack::~UnitRack() = default;

std::string UnitRack::adapter_port_name(size_t index) {
#ifdef _WIN32
    return format("COM%zu", index + 3);
#else
    return format("/dev/ttyUSB%zu", index);
#endif
}

VirtualUnit& UnitRack::add(UnitConfig config) {
    const size_t k = units_.size() + 1;
    VirtualUnit::Identity identity;
    identity.bridge_path = format("sim-hidraw%zu", k - 1);
    identity.bridge_serial = format("KV%06zu", k);
    identity.adapter.name = adapter_port_name(k - 1);
    identity.adapter.hwid = format("USB VID:PID=0403:6001 SER=KVA%05zu", k);
    units_.push_back(std::make_unique<VirtualUnit>(config, connection_, identity));
    VirtualUnit& unit = *units_.back();
    std::lock_guard lock(faces_->m);
    faces_->layers.push_back(unit.bridge().hid_device_layer());
    faces_->apis.push_back(unit.bridge().hidapi());
    faces_->port_names.push_back(identity.adapter.name);
    faces_->serial_layers.push_back(unit.adapter().serial_layer());
    return unit;
}

std::string UnitRack::id(size_t index) const {
    const auto& identity = units_.at(index)->identity();
    return connection_ == VirtualUnit::Connection::UsbBridge ? identity.bridge_serial : identity.adapter.name;
}

void UnitRack::plug_all() {
    for (auto& unit : units_) unit->plug();
}

void UnitRack::plug_all_after(double seconds) {
    for (auto& unit : units_) unit->plug_after(seconds);
}

void UnitRack::set_paced(bool paced) {
    for (auto& unit : units_) unit->set_paced(paced);
}

std::shared_ptr<HidDeviceLayer> UnitRack::hid_device_layer() { return std::make_shared<RackDeviceLayer>(faces_); }
std::shared_ptr<HidApi> UnitRack::hidapi() { return std::make_shared<RackApi>(faces_); }
std::shared_ptr<SerialPortLayer> UnitRack::serial_layer() { return std::make_shared<RackSerialLayer>(faces_); }

}  // namespace kavrin::sim
