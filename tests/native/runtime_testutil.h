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

#ifdef _WIN32
#include <filesystem>
#include <random>
#endif

#include <gtest/gtest.h>

#include "testutil.h"
#ifndef _WIN32
#include "runtime/features.h"
#endif

// Whether outputs have a branch beside the named temporary file: unnamed
// files (O_TMPFILE) on POSIX systems that have them; on Windows the
// temporary file with its delete disposition.
#ifdef _WIN32
const bool OUTPUT_UNNAMED_BRANCH = true;
#else
const bool OUTPUT_UNNAMED_BRANCH = TW_HAVE_O_TMPFILE;
#endif

// Non-zero: age_open_output behaves as on a file system that refuses
// unnamed files (O_TMPFILE) and takes the named temporary file.
extern int output_unnamed_refused;
// Called, when set, between the link of an unnamed output under its
// temporary name and its rename over the target.
extern void (*output_rename_hook)();

#ifndef _WIN32
// The system's random device at path read whole (test builds only): 1, or
// 0 when it is no character device or delivers too little.
int randomdevice(void *buf, size_t len, const char *path);
#endif

// A fresh directory under TMPDIR, removed with everything in it at the end.
struct tempdir {
    std::string path;
#ifdef _WIN32
    tempdir()
    {
        // The system's directory for temporary files; '/' separates as '\\'
        // does.
        std::string base = std::filesystem::temp_directory_path().u8string();
        while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
            base.pop_back();
        std::random_device seed;
        for (int i = 0; i < 16 && path.empty(); i++) {
            std::string name = base + "/tw-runtime-" + std::to_string(seed());
            if (mkdir(name.c_str(), 0700) == 0)
                path = name;
        }
        EXPECT_FALSE(path.empty());
    }
    ~tempdir() { std::filesystem::remove_all(std::filesystem::u8path(path)); }
#else
    tempdir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/tw-runtime-XXXXXX";
        char *made = mkdtemp(&tmpl[0]);
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~tempdir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
#endif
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
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

// The file's bytes, or "<missing>".
inline std::string readfile(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_BINARY);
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
