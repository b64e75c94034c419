// Test-side helpers shared by every test binary: a scratch directory of its
// own per test (and a guard that makes it the current directory), and a
// temporary stream whose text can be read back (the message stream of a run
// under test).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kuv::test {

// A directory of its own per test, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "kuvtestXXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in the directory.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // The same, after writing `content` there as the whole file.
    std::string file(std::string_view name, std::string_view content) const {
        std::string full = file(name);
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }

  private:
    std::string path_;
};

// Makes a directory the current one for the object's lifetime.
class CurrentDirectory {
  public:
    explicit CurrentDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~CurrentDirectory() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  private:
    std::filesystem::path saved_;
};

// Everything written to an unnamed temporary stream so far.
inline std::string stream_text(std::FILE* f) {
    std::fflush(f);
    long end = std::ftell(f);
    std::string text(static_cast<std::size_t>(end), '\0');
    std::rewind(f);
    std::size_t got = std::fread(text.data(), 1, text.size(), f);
    text.resize(got);
    std::fseek(f, 0, SEEK_END);
    return text;
}

// An unnamed temporary stream, closed with the object.
class TempStream {
  public:
    TempStream() : file_(std::tmpfile()) {
        if (file_ == nullptr) std::abort();
    }
    ~TempStream() { std::fclose(file_); }
    TempStream(const TempStream&) = delete;
    TempStream& operator=(const TempStream&) = delete;

    std::FILE* get() const { return file_; }
    std::string text() const { return stream_text(file_); }

  private:
    std::FILE* file_;
};

}  // namespace kuv::test
