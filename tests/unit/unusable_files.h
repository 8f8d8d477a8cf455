// The places where a file the daemon reads or writes by name (configuration,
// list, log and pid files...) cannot be one, made in a test's directory: a
// FIFO with nobody at its other end (a blocking open would wait for ever), a
// directory, and a name in a directory that does not exist.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"

struct UnusableFile {
    std::string path;
    std::string error;  // why it cannot be used, as the warnings say it
};

// `name`: the file's name in the directory that does not exist.
inline std::vector<UnusableFile> unusable_files(const TempDir& dir, const std::string& name) {
    const std::string fifo = dir.file("fifo");
    const std::string directory = dir.file("directory");
    if (mkfifo(fifo.c_str(), 0644) != 0 || mkdir(directory.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make a FIFO and a directory in " << dir.path();
        return {};
    }
    return {{fifo, "not a regular file"},
            {directory, "not a regular file"},
            {dir.file("missing/" + name), "No such file or directory"}};
}
