// Fuzzes the Intel HEX reader with whole files: any input either reads into
// a table or raises HexError, never anything else. A table that was read
// must survive the writer and the reader unchanged, and must lay out into
// the flat program memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace {

std::string scratch_path;

void write_scratch(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(scratch_path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::optional<kavrin::ImageTable> read_text(const std::string& text) {
    write_scratch(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return intelhex::read_intelhex(scratch_path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavrin::set_console_sink([](std::string_view) {});
    // The file is written for every input: keep it in memory when possible.
    const char* dir = std::getenv("TMPDIR");
    if (!dir) dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(dir) + "/intelhex_fuzz_XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    scratch_path = pattern;
    std::atexit([] { std::remove(scratch_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_scratch(data, size);
    std::optional<kavrin::ImageTable> table;
    try {
        table = intelhex::read_intelhex(scratch_path);
    } catch (const intelhex::HexError& error) {
        // Errors name their line; only a file that ends without its end record names none.
        const bool incomplete = error.reason().find("has no end record") != std::string::npos;
        if (error.reason().empty() || (error.line() == 0 && !incomplete)) std::abort();
        return 0;
    }
    if (!table) std::abort();  // the file is there and readable

    // Written out and read back, the table is the same.
    auto again = read_text(intelhex::write_intelhex(*table));
    if (!again || *again != *table) std::abort();

    auto [memory, appsize] = commands::convert_dict_to_memory(*table);
    size_t copied = 0;
    for (const auto& [address, bytes] : *table)
        if (address >= 0x0600 && address <= 0xFFFF) copied += std::min<size_t>(bytes.size(), 0x10000 - address);
    if (appsize > copied) std::abort();
    (void)memory;
    return 0;
}
