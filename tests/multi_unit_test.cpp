// Several units at once: every worker has a link of its own, no two workers
// share a bridge, one unit's failure leaves the others' runs alone, the
// record holds one whole line per run, and the exit status tells the kind of
// failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bootloader/protocol/commands.h"
#include "bootloader/image/image_check.h"
#include "util/keys.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "bootloader/run/run_record.h"
#include "bootloader/run/unit_runs.h"
#include "communication/device_registry.h"
#include "communication/rs232.h"
#include "prog/prog.h"
#include "sim/unit_rack.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"
#include "util/worker_stop.h"

using commands::RunRequest;
using commands::UnitRun;
using kavrin::sim::UnitConfig;
using kavrin::sim::UnitRack;
using Phase = run_events::Phase;

namespace {

constexpr int ERASE = 3, WRITE = 4, READ = 1, RUN = 8;

UnitConfig model(int number) {
    UnitConfig config;
    config.hardware_id = static_cast<uint8_t>(number - 5000);
    return config;
}

UnitConfig revision(int number) {
    UnitConfig config;
    config.revision = static_cast<uint8_t>(number);
    return config;
}

bool holds_embedded_image(kavrin::sim::VirtualUnit& unit) {
    const auto image = commands::convert_dict_to_memory(prog::prog()).first;
    const auto flash = unit.flash();
    return std::equal(image.begin() + 0x0600, image.end(), flash.begin() + 0x0600);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class MultiUnit : public ::testing::Test {
protected:
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::ConsoleCapture console;
    std::unique_ptr<UnitRack> rack = std::make_unique<UnitRack>();

    void install(bool mac_variant = false) {
        kavrin::sim::install_rack_in_link(*rack, mac_variant);
        rack->plug_all();
    }
    void TearDown() override {
        kavrin::sim::uninstall_from_link();
        if (HasFailure()) std::fputs(console.text().c_str(), stderr);
    }
    // One request per unit of the rack, as program --all makes them.
    std::vector<RunRequest> requests_for_all() {
        std::vector<RunRequest> requests;
        for (size_t i = 0; i < rack->size(); ++i) {
            RunRequest r;
            r.image = std::cref(prog::prog());
            r.app_baudrate = 115200;
            r.device = rack->id(i);
            r.link_wait = 5.0;
            r.console_tag = "[" + rack->id(i) + "] ";
            requests.push_back(r);
        }
        return requests;
    }
};

}  // namespace

// Three workers look for a free bridge at once while two are plugged in:
// each bridge goes to one worker, and the third finds none. Both faces of
// the bridge (device layer and hidapi) list and open by path.
class MultiUnitVariants : public MultiUnit, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiUnitVariants, two_workers_never_share_a_bridge) {
    rack->add();
    rack->add();
    install(GetParam());

    kavrin::Mutex mutex;
    kavrin::CondVar tried_cv;
    int tried = 0;
    auto all_tried = [&] {  // a barrier that waits on the clock
        std::unique_lock lock(mutex);
        ++tried;
        tried_cv.notify_all();
        tried_cv.wait(lock, [&] { return tried == 3; });
    };
    std::vector<std::optional<kavrin::DeviceInfo>> held(3);
    std::vector<char> linked(3, false);
    std::vector<kavrin::Thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            msg::set_link_wait(1.0);
            linked[w] = msg::init(true);
            held[w] = msg::link_device();
            all_tried();  // every claim is held while the others try
            if (linked[w]) msg::close();
        });
    }
    for (auto& t : workers) t.join();

    std::set<std::string> paths;
    for (int w = 0; w < 3; ++w) {
        if (linked[w]) {
            ASSERT_TRUE(held[w]);
            paths.insert(held[w]->path);
        }
    }
    EXPECT_EQ(std::count(linked.begin(), linked.end(), true), 2);
    EXPECT_EQ(paths, (std::set<std::string>{"sim-hidraw0", "sim-hidraw1"}));
    EXPECT_TRUE(console.contains("init: Error! No USB device found."));
    // Closing gave every bridge back, to the registry and to the bridge.
    EXPECT_FALSE(kavrin::device_in_use(kavrin::bridge_key("sim-hidraw0")));
    EXPECT_EQ(rack->unit(0).bridge().holder(), std::nullopt);
    EXPECT_EQ(rack->unit(1).bridge().holder(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(faces, MultiUnitVariants, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("hidapi") : std::string("layer"); });

TEST_F(MultiUnit, a_device_asked_for_by_serial_number_or_path_is_that_one_and_only_once) {
    rack->add();
    rack->add();
    install();
    msg::choose_device("KV000002");
    ASSERT_TRUE(msg::init(true));
    EXPECT_EQ(msg::link_device(), (kavrin::DeviceInfo{"sim-hidraw1", "KV000002"}));

    // A second worker asking for the same bridge waits for it.
    kavrin::Thread other([] {
        msg::choose_device("sim-hidraw1");
        msg::set_link_wait(0.5);
        EXPECT_FALSE(msg::init(true));
    });
    other.join();
    EXPECT_TRUE(console.contains("init: Waiting for USB device sim-hidraw1..."));
    msg::close();
    msg::choose_device("");
}

// Virtual units on adapters carry the port names of the system they run on
// (a Windows user never meets a /dev/ttyUSB0).
TEST(UnitRackNames, adapters_are_named_as_the_system_names_serial_ports) {
    UnitRack rack(kavrin::sim::VirtualUnit::Connection::FtdiAdapter);
    rack.add();
    rack.add();
    rack.plug_all();
#ifdef _WIN32
    const std::vector<std::string> expected = {"COM3", "COM4"};
#else
    const std::vector<std::string> expected = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
#endif
    std::vector<std::string> listed;
    for (const auto& adapter : rs232::list_adapters(*rack.serial_layer())) listed.push_back(adapter.path);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ((std::vector<std::string>{rack.id(0), rack.id(1)}), expected);
}

TEST_F(MultiUnit, probe_tells_a_free_bridge_from_one_another_program_holds) {
    rack->add();
    rack->add();
    install();
    ASSERT_TRUE(rack->unit(1).bridge().hold_by_other_host({9, 9, 9, 9}));
    EXPECT_EQ(msg::probe_bridge("sim-hidraw0"), msg::BridgeState::Free);
    EXPECT_EQ(msg::probe_bridge("sim-hidraw1"), msg::BridgeState::HeldByOtherProgram);
    EXPECT_EQ(rack->unit(0).bridge().holder(), std::nullopt);  // the probe gave it back
    EXPECT_EQ(msg::probe_bridge("sim-hidraw9"), msg::BridgeState::Gone);
}

// Four units at once: two of model 5047, one of another model (which the
// embedded image does not fit) and one whose cable comes out in the middle
// of the writes. The others' runs are not touched by either.
TEST_F(MultiUnit, one_units_failure_or_unplugging_leaves_the_others_runs_intact) {
    rack->add();
    rack->add(model(5031));
    rack->add();
    rack->add();
    rack->unit(2).unplug_on_request(WRITE, 5, 3);
    install();
    commands::set_read_back_chunk(1024);  // only this thread: the workers read back as usual

    const std::string record = ::testing::TempDir() + "multi_record_" + std::to_string(::getpid()) + ".jsonl";
    // Its last line lacks its line end: the first new line must not run on from it.
    std::ofstream(record, std::ios::binary) << "{\"earlier\":\"line\"}";
    const commands::ImageFacts facts{prog::ver, std::string(prog::gitrev)};
    std::vector<std::string> finished_order;
    std::mutex finished_mutex;
    const auto runs = commands::program_all(requests_for_all(), {}, [&](size_t i, const UnitRun& run) {
        commands::append_record(record, commands::record_line(run, facts));
        std::lock_guard lock(finished_mutex);
        finished_order.push_back(rack->id(i));
    });
    commands::set_read_back_chunk(std::nullopt);

    ASSERT_EQ(runs.size(), 4u);
    for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(runs[i].model, 5047) << i;
    EXPECT_TRUE(runs[0].success);
    EXPECT_TRUE(runs[3].success);
    EXPECT_TRUE(holds_embedded_image(rack->unit(0)));
    EXPECT_TRUE(holds_embedded_image(rack->unit(3)));
    EXPECT_EQ(rack->unit(0).requests(WRITE).size(), 49u);  // 48 blocks, the entry row on its own
    EXPECT_EQ(rack->unit(3).requests(WRITE).size(), 49u);
    // The image header, 16 KiB chunks on the workers, then the entry row.
    EXPECT_EQ(rack->unit(0).requests(READ).size(), 5u);

    EXPECT_FALSE(runs[1].success);
    EXPECT_EQ(runs[1].stage, Phase::Check);
    EXPECT_EQ(runs[1].model, 5031);
    EXPECT_TRUE(rack->unit(1).requests(ERASE).empty());
    EXPECT_EQ(commands::exit_status(runs[1]), commands::EXIT_WRONG_HARDWARE);

    EXPECT_FALSE(runs[2].success);
    EXPECT_EQ(runs[2].stage, Phase::Write);
    EXPECT_EQ(runs[2].statuses, (std::vector<std::string>{"usbconnect", "usbdisconnect", "error"}));
    EXPECT_EQ(commands::exit_status(runs), 1);  // failures of two kinds

    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].device, rack->id(i));

    // Every line of a worker carries its unit's id, once, at its start: no
    // line was begun by one worker and completed by another.
    for (const auto& l : lines_of(console.text())) {
        if (l.empty()) continue;
        EXPECT_EQ(l.rfind("[KV00000", 0), 0u) << l;
        EXPECT_EQ(l.find("[KV", 1), std::string::npos) << l;
    }

    // The earlier line is kept, and each run added one whole line.
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "{\"earlier\":\"line\"}");
    std::set<std::string> devices;
    for (size_t k = 1; k < lines.size(); ++k) {
        const auto j = nlohmann::json::parse(lines[k]);
        devices.insert(j.at("device").get<std::string>());
        for (const char* key : {"time", "model", "revision", "bootloader_version", "image_version",
                                "image_revision_id", "result", "started", "failure_stage", "seconds", "run",
                                "blocks_written"})
            EXPECT_TRUE(j.contains(key)) << key;
        if (j["device"] == "KV000003") {
            EXPECT_EQ(j["result"], "failure");
            EXPECT_EQ(j["started"], false);
            EXPECT_EQ(j["failure_stage"], "write");
        }
        if (j["device"] == "KV000001") {
            EXPECT_EQ(j["result"], "success");
            EXPECT_EQ(j["failure_stage"], nullptr);
            EXPECT_EQ(j["image_version"], prog::ver);
            EXPECT_EQ(j["bootloader_version"], "2.2");
            EXPECT_EQ(j["run"], "full");
            EXPECT_EQ(j["blocks_written"], 48);
        }
    }
    EXPECT_EQ(devices.size(), 4u);
    // The fields station scripts read come first, in their order; the
    // added ones after them.
    const std::vector<std::string> first_keys = {"time", "device", "model", "revision", "bootloader_version",
                                                 "image_version", "image_revision_id", "result", "started",
                                                 "failure_stage", "seconds", "run", "blocks_written"};
    for (size_t k = 1; k < lines.size(); ++k) {
        const auto j = nlohmann::ordered_json::parse(lines[k]);
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        ASSERT_GE(keys.size(), first_keys.size());
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first_keys.size()), first_keys);
        const std::string device = j.at("device");
        EXPECT_EQ(j.at("bridge_serial"), device);  // the virtual bridges have serial numbers
        EXPECT_FALSE(j.at("station").get<std::string>().empty());  // the host name by default
        // "2026-05-31T14:34:56.123+02:00"
        for (const char* key : {"started_at", "finished_at"})
            EXPECT_TRUE(std::regex_match(j.at(key).get<std::string>(),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
                << j.at(key);
        EXPECT_EQ(j.at("previous_application"), true);  // the rack's units hold their factory application
        EXPECT_TRUE(j.at("previous_image_version").is_number());
        if (device == "KV000002") {  // another model: refused before anything was erased
            EXPECT_EQ(j.at("exit_status"), commands::EXIT_WRONG_HARDWARE);
            EXPECT_EQ(j.at("failure_cause"), "wrong_hardware");
            EXPECT_EQ(j.at("erased"), false);
            EXPECT_NE(j.at("error").get<std::string>().find("Wrong hardware"), std::string::npos) << j.at("error");
        }
        if (device == "KV000003") {
            EXPECT_EQ(j.at("exit_status"), commands::EXIT_UNPLUGGED);
            EXPECT_EQ(j.at("failure_cause"), "unplugged");
            EXPECT_EQ(j.at("erased"), true);
        }
        if (device == "KV000001") {
            EXPECT_EQ(j.at("exit_status"), 0);
            EXPECT_EQ(j.at("error"), nullptr);
        }
    }
    in.close();  // Windows removes no file that is open
    std::filesystem::remove(record);
}

// The exit status of a run names the kind of its failure, carried from where
// the failure happened (not read off the phase the run ended in), each case
// against one fault of a single unit.
TEST_F(MultiUnit, exit_status_tells_the_kinds_of_failure_apart) {
    struct Case {
        const char* name;
        std::function<void(kavrin::sim::VirtualUnit&)> fault;
        UnitConfig config;
        int status;
        bool plugged = true;
        bool pull_before_start = false;  // the cable comes out once the read-back matched
    };
    UnitConfig old_bootloader;
    old_bootloader.bootloader_version = 0x0100;
    const std::vector<Case> cases = {
        {"success", [](auto&) {}, {}, 0},
        {"no unit", [](auto&) {}, {}, commands::EXIT_NO_UNIT, false},
        {"wrong hardware", [](auto&) {}, model(5031), commands::EXIT_WRONG_HARDWARE},
        {"wrong revision", [](auto&) {}, revision(2), commands::EXIT_WRONG_HARDWARE},
        {"bootloader not entered", [](auto& u) { u.hold_in_reset(true); }, {}, commands::EXIT_NO_BOOTLOADER},
        {"unsupported bootloader", [](auto&) {}, old_bootloader, commands::EXIT_UNSUPPORTED_BOOTLOADER},
        {"write refused", [](auto& u) { u.refuse(WRITE, 10); }, {}, commands::EXIT_WRITE_FAILED},
        // The erase is never acknowledged, the old bytes stay and the
        // read-back differs: the erase failed.
        {"erase refused", [](auto& u) { u.refuse(ERASE, 30); }, {}, commands::EXIT_WRITE_FAILED},
        {"read-back reply lost", [](auto& u) { u.drop_replies(READ, 3, 1); }, {}, commands::EXIT_VERIFY_FAILED},
        {"unplugged during the erase", [](auto& u) { u.unplug_on_request(ERASE, 2, 10); }, {}, commands::EXIT_UNPLUGGED},
        {"unplugged during the writes", [](auto& u) { u.unplug_on_request(WRITE, 5, 3); }, {}, commands::EXIT_UNPLUGGED},
        // Gone before its new application was heard: the same failure as a
        // unit pulled just before the start command ("started" is null only
        // for a connected unit that left its bootloader unheard).
        {"unplugged at the start command", [](auto& u) { u.unplug_on_request(RUN); }, {}, commands::EXIT_UNPLUGGED},
        {"unplugged before the start command", [](auto&) {}, {}, commands::EXIT_UNPLUGGED, true, true},
        // The bootloader still answers after the last start command.
        {"not started", [](auto& u) { u.refuse(RUN, 3); }, {}, commands::EXIT_NOT_STARTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rack = std::make_unique<UnitRack>();
        c.fault(rack->add(c.config));
        kavrin::sim::install_rack_in_link(*rack);
        if (c.plugged) rack->plug_all();
        RunRequest request;
        request.image = std::cref(prog::prog());
        request.app_baudrate = 115200;
        request.link_wait = 0.5;
        console.clear();
        std::atomic<bool> done{false};
        kavrin::Thread cable([&] {
            if (!c.pull_before_start) return;
            while (!done && !console.contains("Total programming time: ")) kavrin::sleep(0.005);
            if (!done) rack->unit(0).unplug();
        });
        const UnitRun run = commands::program_one(request);
        done = true;
        cable.join();
        EXPECT_EQ(commands::exit_status(run), c.status) << run_events::phase_name(run.stage);
        EXPECT_EQ(commands::exit_status(std::vector<UnitRun>{run, run}), c.status);
        // A failed run never started the new application; a success did,
        // unless the unit went at the start command before it was heard.
        const bool heard = std::string(c.name) == "success";
        EXPECT_EQ(run.started, c.status != 0 ? std::optional<bool>(false)
                                             : heard ? std::optional<bool>(true) : std::nullopt);
        // The record line says the same status, and a failure says why in
        // words of its own and in one word.
        const auto j = nlohmann::json::parse(commands::record_line(run, {}, "bench"));
        EXPECT_EQ(j.at("exit_status"), c.status);
        EXPECT_EQ(j.at("error").is_null(), c.status == 0) << j.dump();
        EXPECT_EQ(j.at("failure_cause").is_null(), c.status == 0) << j.dump();
        if (c.status != 0) {
            EXPECT_FALSE(j.at("error").get<std::string>().empty());
            EXPECT_NE(j.at("failure_cause"), "link_fault") << j.dump();
        }
    }
}

// A transport that reports its device gone (the bridge unplugged, the
// adapter's port failing) ends the run at once with the unplugged result:
// the tries are for lost or garbled frames, never for a unit that cannot
// answer. Measured on the virtual clock from the moment the cable comes out.
TEST_F(MultiUnit, an_unplugged_unit_ends_its_run_within_two_seconds) {
    using Connection = kavrin::sim::VirtualUnit::Connection;
    struct Case {
        const char* name;
        Connection connection;
        bool mac_variant;
        const char* pull_at;  // the console line of the request the cable comes out during
        Phase stage;
    };
    const Case cases[] = {
        {"bridge, second erase piece", Connection::UsbBridge, false, "cmd_erase_flash: 0x002600", Phase::Erase},
        {"bridge over hidapi, third write", Connection::UsbBridge, true, "cmd_write_flash: 0x00b600", Phase::Write},
        {"adapter, second erase piece", Connection::FtdiAdapter, false, "cmd_erase_flash: 0x002600", Phase::Erase},
        {"adapter, third write", Connection::FtdiAdapter, false, "cmd_write_flash: 0x00b600", Phase::Write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rack = std::make_unique<UnitRack>(c.connection);
        rack->add();
        install(c.mac_variant);
        RunRequest request;
        request.image = std::cref(prog::prog());
        request.app_baudrate = 115200;
        request.usb = c.connection == Connection::UsbBridge;
        request.link_wait = 0.5;
        console.clear();
        std::atomic<bool> done{false};
        std::atomic<double> pulled{-1};
        kavrin::Thread cable([&] {
            while (!done && !console.contains(c.pull_at)) kavrin::sleep(0.005);
            if (done) return;
            pulled = kavrin::now();
            rack->unit(0).unplug();
        });
        const UnitRun run = commands::program_one(request);
        const double ended = kavrin::now();
        done = true;
        cable.join();
        ASSERT_GE(pulled.load(), 0) << console.text();
        EXPECT_EQ(commands::exit_status(run), commands::EXIT_UNPLUGGED) << console.text();
        EXPECT_EQ(run.stage, c.stage) << run_events::phase_name(run.stage);
        EXPECT_LT(ended - pulled, 2.0) << console.text();
    }
}

// What ends a run early is told apart: a worker asked to stop (Ctrl-C, "q")
// has no failure cause, and an error thrown by the transport is a fault of
// the link, never of the image.
namespace {
class FaultyTransport final : public kavrin::Transport {
public:
    enum class Fault { Throws, AsksToStop };
    FaultyTransport(std::unique_ptr<kavrin::Transport> inner, Fault fault, int writes_before)
        : inner_(std::move(inner)), fault_(fault), writes_left_(writes_before) {}
    bool connect(int v, int p) override { return inner_->connect(v, p); }
    bool isconnected() override { return inner_->isconnected(); }
    bool get_version() override { return inner_->get_version(); }
    void set_baudrate(int b) override { inner_->set_baudrate(b); }
    void set_baudrate_now(int b) override { inner_->set_baudrate_now(b); }
    void write(const std::string& data) override {
        if (--writes_left_ == 0) {
            if (fault_ == Fault::Throws) throw std::runtime_error("the transport failed");
            kavrin::request_stop(1);  // as Ctrl-C does: the run stops at its next safe point
        }
        inner_->write(data);
    }
    std::string read(size_t length, double timeout) override { return inner_->read(length, timeout); }
    void release() override { inner_->release(); }
    void close() override { inner_->close(); }
    std::optional<std::vector<kavrin::DeviceInfo>> devices(int v, int p) override { return inner_->devices(v, p); }
    void choose_device(const std::string& path) override { inner_->choose_device(path); }

private:
    std::unique_ptr<kavrin::Transport> inner_;
    Fault fault_;
    int writes_left_;
};
}  // namespace

TEST_F(MultiUnit, a_stopped_worker_or_a_transport_fault_is_no_bad_image) {
    using Fault = FaultyTransport::Fault;
    struct Case {
        const char* name;
        Fault fault;
        run_events::Cause cause;
        std::optional<int> interrupted;
    };
    const Case cases[] = {
        {"the transport throws", Fault::Throws, run_events::Cause::LinkFault, std::nullopt},
        {"the worker is asked to stop", Fault::AsksToStop, run_events::Cause::None, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rack = std::make_unique<UnitRack>();
        rack->add();
        rack->plug_all();
        auto layer = rack->hid_device_layer();
        // The fault strikes at the 40th write, among the write requests.
        msg::set_usb_factory([layer, fault = c.fault] {
            return std::make_unique<FaultyTransport>(std::make_unique<usbhid::Hid>(layer), fault, 40);
        });
        RunRequest request;
        request.image = std::cref(prog::prog());
        request.app_baudrate = 115200;
        request.link_wait = 0.5;
        const UnitRun run = commands::program_one(request);
        msg::set_usb_factory(nullptr);
        EXPECT_FALSE(run.success);
        EXPECT_EQ(run.cause, c.cause) << console.text();
        EXPECT_EQ(run.interrupted, c.interrupted);
        EXPECT_EQ(commands::exit_status(run), 1);
        EXPECT_FALSE(rack->unit(0).bridge().holder()) << "the bridge was not given back";
    }
}

// "q" typed while one worker waits for its bridge and two others program
// their units: no worker ends the process. Every worker stops at its next
// safe point (the programming ones before their next command), each run
// ends as interrupted with the status asked for, and each is reported.
namespace {
class QuitAt final : public kavrin::KeySource {
public:
    explicit QuitAt(double at) : at_(at) {}
    bool kbhit() override { return kavrin::now() >= at_; }
    int getch() override { return 'q'; }

private:
    double at_;
};
}  // namespace

TEST_F(MultiUnit, quit_from_one_worker_stops_every_worker_and_each_run_is_reported) {
    rack->add();
    rack->add();
    install();
    auto requests = requests_for_all();
    RunRequest absent = requests[0];
    absent.device = "KV999999";  // never plugged in: its worker waits and reads the keys
    absent.link_wait.reset();
    absent.console_tag = "[KV999999] ";
    requests.push_back(absent);

    QuitAt keys(kavrin::now() + 1.5);  // into the programming runs
    msg::set_key_source(&keys);
    std::mutex reported_mutex;
    std::vector<std::string> reported(requests.size());
    const auto runs = commands::program_all(requests, nullptr, [&](size_t i, const UnitRun& run) {
        std::lock_guard lock(reported_mutex);
        reported[i] = commands::record_line(run, {});
    });
    msg::set_key_source(nullptr);

    ASSERT_EQ(runs.size(), 3u);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(runs[i].success);
        EXPECT_EQ(runs[i].interrupted, 1);
        EXPECT_EQ(commands::exit_status(runs[i]), 1);
        EXPECT_EQ(nlohmann::json::parse(reported[i])["result"], "interrupted") << reported[i];
    }
    // The two units were being programmed when the others stopped them.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(runs[i].stage, Phase::Link) << runs[i].seconds;
        EXPECT_NE(runs[i].stage, Phase::Entry) << runs[i].seconds;
    }
    EXPECT_EQ(runs[2].stage, Phase::Link);
    EXPECT_EQ(commands::exit_status(runs), 1);
    // The end table tells an interrupted run from a failed one.
    const std::string table = commands::runs_table(runs);
    EXPECT_NE(table.find("\n-                -     -        -          interrupted link "), std::string::npos)
        << table;
    EXPECT_EQ(table.find("failed"), std::string::npos) << table;
    // Every bridge was given back.
    EXPECT_EQ(rack->unit(0).bridge().holder(), std::nullopt);
    EXPECT_EQ(rack->unit(1).bridge().holder(), std::nullopt);
    EXPECT_TRUE(console.contains("[KV000001] program_unit: Interrupted")) << console.text();
}
