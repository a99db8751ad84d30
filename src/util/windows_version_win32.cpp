#include "util/windows_version.h"

#include <windows.h>

#include "util/console.h"

namespace kavrin {

std::string windows_version() {
    // GetVersionEx answers 6.2 to programs without a manifest; ntdll's
    // RtlGetVersion tells the truth.
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto get_version = ntdll ? reinterpret_cast<RtlGetVersion>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
    if (!get_version || get_version(&info) != 0) info = OSVERSIONINFOW{};
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    const char* machine = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                          : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                          : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                          : "unknown";
    std::string text = format("Windows %lu.%lu.%lu %s", static_cast<unsigned long>(info.dwMajorVersion),
                              static_cast<unsigned long>(info.dwMinorVersion),
                              static_cast<unsigned long>(info.dwBuildNumber), machine);
    using WineGetVersion = const char*(CDECL*)();
    auto wine_version = ntdll ? reinterpret_cast<WineGetVersion>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                              : nullptr;
    if (wine_version) text += format(" (Wine %s)", wine_version());
    return text;
}

}  // namespace kavrin
