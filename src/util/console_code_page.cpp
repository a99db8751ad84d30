#include "util/console_code_page.h"

namespace kavrin {

// A terminal here takes the bytes as they are: UTF-8 already.
void use_utf8_console_output() {}

bool write_console_text(std::string_view) { return false; }

}  // namespace kavrin
