// What the browser's C library lacks. A page never ends by quick_exit, so a
// handler registered for it is never due; and nothing there starts another
// program (the HEX tools' peers run on a desktop only).
#include <cerrno>
#include <spawn.h>

extern "C" int at_quick_exit(void (*)(void)) { return 0; }

extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                            char* const[], char* const[]) {
    return ENOSYS;
}
