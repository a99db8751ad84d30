// What the browser's C library lacks. A page never ends by quick_exit, so a
// handler registered for it is never due.
extern "C" int at_quick_exit(void (*)(void)) { return 0; }
