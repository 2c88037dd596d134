// The console state that the Windows platform files share.
#pragma once

namespace qel::platform::windows {

// Puts back the output modes that init_process found on the console (it turns on the
// interpretation of escape sequences), which may be shared with the user's shell. Called
// on every way the program ends; safe from any thread, and only the first call acts.
void restore_console_modes();

}  // namespace qel::platform::windows
