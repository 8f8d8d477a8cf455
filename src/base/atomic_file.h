// Writing a whole file so that a reader never sees half of it.
#pragma once

#include <string>

// Replaces the file at `path` with `text` so that a reader sees either the old
// file or the new one whole: writes a temporary file in the same directory,
// mode 0644, then renames it over `path`. False, with errno set, on a failure,
// and the temporary file is gone.
bool replace_file(const std::string& path, const std::string& text);
