#include "base/journal_stream.h"

bool journal_on_stdout = false;
bool journal_on_stderr = false;

std::string journal_priority(std::string_view message) {
    if (message.starts_with("ERROR - ")) {
        return "<3>";
    }
    if (message.starts_with("WARNING - ")) {
        return "<4>";
    }
    return "<6>";
}
