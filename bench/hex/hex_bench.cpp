// Reads a large HEX file and writes it back with the unit intelhex, then has
// srec_cat make the same conversion, and prints both times and their ratio.
//
//   hex_bench [MiB of data, default 16] [work folder, default the temp folder]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace fs = std::filesystem;

namespace {

// Times one conversion, HEX text to a table and back to a HEX file, done first in this process by
// intelhex and then by the srec_cat command. Both start from the same generated input file in a
// work folder of their own, which is removed at the end. Wall time comes from a steady clock and
// processor time from getrusage, for the process itself or for its children. Each result is also
// checked against the generated table, and a mismatch turns the exit status to 1.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time (user + system) of this process or of its finished children.
double cpu_seconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `mib` MiB of pseudo-random data in 16-byte records from address 0.
kavrin::ImageTable make_table(size_t mib) {
    kavrin::ImageTable table;
    // The fixed seed gives the same data on each run, so figures from different runs compare; the
    // unsigned arithmetic below wraps modulo 2^32.
    uint32_t state = 12345;
    // Fits 32 bits because main admits at most 16: 16 << 20 is 16777216, which makes 1048576
    // records of 16 bytes.
    const uint32_t end = static_cast<uint32_t>(mib << 20);
    for (uint32_t address = 0; address < end; address += 16) {
        kavrin::Bytes row(16);
        for (auto& b : row) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 16);
        }
        // Addresses only rise, so each new row belongs at the end and the hint spares a search.
        table.emplace_hint(table.end(), address, std::move(row));
    }
    return table;
}

// True when `read` holds exactly the bytes of `expected`.
bool same_bytes(const kavrin::ImageTable& read, const kavrin::ImageTable& expected, size_t mib) {
    // -1 marks an address not read. No byte value equals it, so a gap fails the second loop, while
    // data past the end fails the first. How the bytes are split into records doesn't matter.
    std::vector<int> flat(mib << 20, -1);
    for (const auto& [address, data] : read)
        for (size_t i = 0; i < data.size(); ++i) {
            if (address + i >= flat.size()) return false;
            flat[address + i] = data[i];
        }
    for (const auto& [address, data] : expected)
        for (size_t i = 0; i < data.size(); ++i)
            if (flat[address + i] != data[i]) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number gives 0, which the range check below refuses.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    if (mib == 0 || mib > 16) {
        kavrin::line("hex_bench [MiB of data, 1..16] [work folder]");
        return 2;
    }
    // The process id keeps simultaneous runs apart, and the final remove_all deletes this
    // subfolder, not the work folder given.
    const fs::path dir = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) /
                         ("hex_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string input = (dir / "in.hex").string();
    const std::string ours = (dir / "ours.hex").string();
    const std::string theirs = (dir / "srec_cat.hex").string();
    int status = 0;
    try {
        const auto table = make_table(mib);
        intelhex::write_file_atomically(input, intelhex::write_intelhex(table));
        kavrin::line(kavrin::format("Input: %zu MiB of data in %zu records, %.1f MB of HEX text", mib, table.size(),
                                    static_cast<double>(fs::file_size(input)) / 1e6));

        const double our_cpu_start = cpu_seconds(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        const auto read = intelhex::read_intelhex(input);
        const double read_time = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const std::string text = intelhex::write_intelhex(*read);
        const double text_time = seconds_since(start);
        // The tools replace their output file safely: temporary file, fsync, rename.
        intelhex::write_file_atomically(ours, text);
        // start was not reset after the text was made, so this includes text_time: 0.3 s of text
        // and 0.2 s of file writing give 0.5 s. Hence our_time doesn't add text_time again.
        const double write_time = seconds_since(start);
        const double our_time = read_time + write_time;
        const double our_cpu = cpu_seconds(RUSAGE_SELF) - our_cpu_start;
        kavrin::line(kavrin::format("intelhex: read %.2f s, write %.2f s (text %.2f s), total %.2f s, "
                                    "processor %.2f s (%.0f MB/s of HEX read)",
                                    read_time, write_time, text_time, our_time, our_cpu,
                                    static_cast<double>(fs::file_size(input)) / 1e6 / read_time));
        if (!read || *read != table) {
            kavrin::line("intelhex: the table read differs from the one written!");
            status = 1;
        }

        start = std::chrono::steady_clock::now();
        intelhex::run_command({"srec_cat", input, "-intel", "-o", theirs, "-intel"});
        const double srec_time = seconds_since(start);
        // A running total over children already waited for, so it is read after the command; no
        // start value is subtracted.
        const double srec_cpu = cpu_seconds(RUSAGE_CHILDREN);
        kavrin::line(kavrin::format("srec_cat: total %.2f s, processor %.2f s", srec_time, srec_cpu));
        kavrin::line(kavrin::format("Ratio srec_cat / intelhex: %.2f in time, %.2f in processor time "
                                    "(above 1: intelhex is faster)",
                                    srec_time / our_time, srec_cpu / our_cpu));
        // Compared by bytes rather than as tables, since another writer may cut the records
        // differently.
        if (!same_bytes(*intelhex::read_intelhex(theirs), table, mib)) {
            kavrin::line("srec_cat's output holds other bytes!");
            status = 1;
        }
    } catch (const intelhex::HexError& error) {
        kavrin::line(kavrin::format("Error: %s", error.what()));
        status = 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in units of 1024 bytes; srec_cat's memory is not in it.
    kavrin::line(kavrin::format("Peak memory of hex_bench: %.0f MB", static_cast<double>(usage.ru_maxrss) / 1024));
    fs::remove_all(dir);
    return status;
}
