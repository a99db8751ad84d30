#pragma once
// The operations every transport offers to the link (`comport`).
// Writes take byte text, reads return byte text (one char per byte value).
#include <string>

namespace kavrin {

class Transport {
public:
    virtual ~Transport() = default;

    // USB bridge only: open the first device with these ids and claim it.
    virtual bool connect(int vendor_id, int product_id) = 0;
    // False once the device is gone; the direct serial port always answers true.
    virtual bool isconnected() = 0;
    // USB bridge: version request, then claim with the process's cookie.
    // Direct serial port: nothing, false.
    virtual bool get_version() = 0;
    virtual void set_baudrate(int baudrate) = 0;
    virtual void set_baudrate_now(int baudrate) = 0;
    virtual void write(const std::string& data) = 0;
    // At most `length` chars, as soon as they are there or when `timeout`
    // seconds have passed; what is not returned stays for the next read.
    virtual std::string read(size_t length, double timeout = 1.0) = 0;
    virtual void release() = 0;
    virtual void close() = 0;
};

}  // namespace kavrin
