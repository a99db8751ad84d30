#include "util/console_code_page.h"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace kavrin {

// A terminal here takes the bytes as they are: UTF-8 already.
void use_utf8_console_output() {}

bool write_console_text(std::string_view) { return false; }

bool console_draws_escapes() {
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace kavrin
