#pragma once
// The toolkit's own messages: copied into the run log, and a failed start of
// the toolkit turned into a plain message and exit status 1 instead of the
// toolkit's abort.

namespace kavrin_upgrade {

// Installs the message handler; every message still reaches standard error
// as before and is also written to the run log.
void watch_toolkit_messages();

// Between these two calls the QApplication is being made. A fatal message
// then means that the display cannot be opened (for a DISPLAY that is set
// but cannot be reached the toolkit would abort with status 134 and advise
// reinstalling): the program says so and ends with status 1.
void toolkit_starting();
void toolkit_started();

}  // namespace kavrin_upgrade
