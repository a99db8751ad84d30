// The platform's file notification on Windows: ReadDirectoryChangesW on
// the file's folder, overlapped, so that a look never waits.
#include <windows.h>

#include <filesystem>
#include <vector>

#include "bootloader/devtools/file_watch.h"
#include "util/utf8_path.h"

namespace devtools {

namespace {

// Keeps one read of the folder outstanding: arm() starts it, changed() collects it once finished
// and starts the next. The system writes into overlapped_ and buffer_ while a read is pending, so
// the object must stay where it is and cannot be copied.
class DirectoryWatch final : public FileWatch {
public:
    DirectoryWatch(HANDLE folder, std::wstring name) : folder_(folder), name_(std::move(name)) {
        // Manual-reset, as GetOverlappedResult expects of the event in an OVERLAPPED.
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~DirectoryWatch() override {
        // The order matters: cancel, wait until the system has let go of overlapped_ and buffer_,
        // and only then close the handles and free the memory.
        CancelIoEx(folder_, &overlapped_);
        DWORD ignored = 0;
        if (pending_) GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
        CloseHandle(folder_);
        if (event_) CloseHandle(event_);
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool started() { return event_ && arm(); }

    bool changed() override {
        bool hit = false;
        // Collects finished reads until one is still incomplete; a match in an earlier batch stays
        // in hit meanwhile.
        for (;;) {
            DWORD got = 0;
            if (!GetOverlappedResult(folder_, &overlapped_, &got, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) return hit;
                // The read failed (the folder went away): say changed, and
                // try to go on watching.
                pending_ = false;
                return arm() || true;
            }
            pending_ = false;
            // A result of 0 bytes: the buffer overflowed and events were lost.
            hit = hit || got == 0 || names_the_file(got);
            // With no read outstanding, later writes would go unnoticed, so the caller is told to
            // look now.
            if (!arm()) return true;
        }
    }
    const char* kind() const override { return "ReadDirectoryChangesW"; }

private:
    bool arm() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_;
        constexpr DWORD WHAT = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
        // The FALSE after the buffer size leaves subfolders out, so a file of the same name
        // further down is not reported.
        pending_ = ReadDirectoryChangesW(folder_, buffer_.data(), static_cast<DWORD>(buffer_.size()), FALSE, WHAT,
                                         nullptr, &overlapped_, nullptr) != 0;
        return pending_;
    }

    bool names_the_file(DWORD got) const {
        size_t at = 0;
        for (;;) {
            if (at + sizeof(FILE_NOTIFY_INFORMATION) > got) return false;
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_.data() + at);
            // FileName has no terminating zero and its length counts bytes: 24 means 12
            // characters.
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            // TRUE ignores case: a record for APP.HEX matches app.hex.
            if (CompareStringOrdinal(name.c_str(), -1, name_.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
            if (info->NextEntryOffset == 0) return false;
            at += info->NextEntryOffset;
        }
    }

    HANDLE folder_;
    HANDLE event_ = nullptr;
    std::wstring name_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::vector<BYTE> buffer_ = std::vector<BYTE>(16384);
};

}  // namespace

std::unique_ptr<FileWatch> make_platform_watch(const std::string& path) {
    const std::filesystem::path file = kavrin::utf8_path(path);
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS; FILE_FLAG_OVERLAPPED lets the reads run
    // without waiting.
    HANDLE handle = CreateFileW(folder.wstring().c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto watch = std::make_unique<DirectoryWatch>(handle, file.filename().wstring());
    // The watch owns the handle by now, so dropping it here also closes the folder.
    if (!watch->started()) return nullptr;
    return watch;
}

}  // namespace devtools
