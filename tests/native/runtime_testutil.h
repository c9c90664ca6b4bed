// Test support for the runtime suites: scratch directories, whole-file
// reads and writes, the switch that takes the named-temporary-file branch
// of the output files, and the platform layer's build-time features
// (features.h), so that a suite can say what a build leaves out.
#ifndef TARNWELL_RUNTIME_TESTUTIL_H
#define TARNWELL_RUNTIME_TESTUTIL_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/features.h"

// Non-zero: age_open_output behaves as on a file system that refuses
// unnamed files (O_TMPFILE) and takes the named temporary file.
extern int output_unnamed_refused;
// Called, when set, between the link of an unnamed output under its
// temporary name and its rename over the target.
extern void (*output_rename_hook)();

// The system's random device at path read whole (test builds only): 1, or
// 0 when it is no character device or delivers too little.
int randomdevice(void *buf, size_t len, const char *path);

// A fresh directory under TMPDIR, removed with everything in it at the end.
struct tempdir {
    std::string path;
    tempdir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/tw-runtime-XXXXXX";
        char *made = mkdtemp(&tmpl[0]);
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~tempdir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    // The names in the directory, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

inline void writefile(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

// The file's bytes, or "<missing>".
inline std::string readfile(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

#endif
