// Naming the calling thread, so that tools listing a process's threads show what each does.
#pragma once

#include <string_view>

namespace qmar {

// Names the calling thread. The system may keep only the first 15 characters; a name it
// refuses is simply not set.
void set_current_thread_name(std::string_view name);

}  // namespace qmar
