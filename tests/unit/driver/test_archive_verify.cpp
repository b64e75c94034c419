// The archive test of -T, run against small stand-in extractors.
#include "driver/archive_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "common/run_settings.h"
#include "support/capture.h"
#include "support/fatal_trap.h"
#include "support/run_objects.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

using test::FatalExit;

// A scratch directory with PATH pointed at an empty directory in it, so that
// only the stand-ins the test writes can be found.
class ArchiveTest : public testing::Test, protected test::RunObjects {
  protected:
    // Creates the PATH and program directories, then saves PATH so that TearDown can put it back
    // after each test.
    void SetUp() override {
        fs::create_directory(root_ / "path");
        fs::create_directory(root_ / "prog");
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        setenv("PATH", (root_ / "path").c_str(), 1);
        run.archive.name = "a.kuv";
        // With this hook a fatal exit throws FatalExit instead of ending the test process, and
        // test_with turns that throw into the returned code.
        set_fatal_exit_hook(&test::throw_fatal_exit);
    }
    void TearDown() override {
        // Undoes both changes from SetUp, so later tests see the real PATH and the normal fatal
        // exit.
        set_fatal_exit_hook(nullptr);
        setenv("PATH", saved_path_.c_str(), 1);
    }

    // Writes an executable stand-in that records its arguments and exits
    // with `status`.
    void stand_in(const fs::path& file, int status) {
        std::ofstream out(file);
        // The script writes $0 and then each argument on its own line into root_/args. The run in
        // the first test therefore leaves the script's full path, "-tqq" and "kuAAAAAA", one per
        // line.
        out << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << (root_ / "args").string()
            << "'\nexit " << status << "\n";
        out.close();
        // Without the executable bit the script could not be started, and the test would take the
        // "nothing to start" path.
        chmod(file.c_str(), 0755);
    }

    std::string recorded() {
        std::ifstream in(root_ / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Returns the code carried by FatalExit, or 0 when run_test returns normally.
    int test_with(const std::string& program_path) {
        run_state.program_path = program_path;
        try {
            run_test(run, "kuAAAAAA");
        } catch (const FatalExit& e) {
            return e.code;
        }
        return 0;
    }

    test::TempDir scratch_;
    // This relies on scratch_ being declared before root_, because members are initialised in
    // declaration order.
    fs::path root_ = scratch_.path();
    std::string saved_path_;
};

TEST_F(ArchiveTest, QuietSwitchUnlessVerbose) {
    stand_in(root_ / "path/vurt", 0);
    EXPECT_EQ(test_with("kuv"), 0);
    EXPECT_EQ(recorded(), (root_ / "path/vurt").string() + "\n-tqq\nkuAAAAAA\n");
    settings.verbose = 1;
    EXPECT_EQ(test_with("kuv"), 0);
    EXPECT_EQ(recorded(), (root_ / "path/vurt").string() + "\n-t\nkuAAAAAA\n");
}

TEST_F(ArchiveTest, NameLikeAnOptionIsMadeAPath) {
    stand_in(root_ / "path/vurt", 0);
    testing::internal::CaptureStdout();
    try {
        run_state.program_path = "kuv";
        // The archive name starts with '-', so the extractor receives it as "./-x.kuv" and cannot
        // read it as an option.
        run_test(run, "-x.kuv");
    } catch (const FatalExit&) {
        ADD_FAILURE() << "test failed";
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorded(), (root_ / "path/vurt").string() + "\n-tqq\n./-x.kuv\n");
}

TEST_F(ArchiveTest, NonZeroStatusFails) {
    stand_in(root_ / "path/vurt", 3);
    testing::internal::CaptureStdout();
    // A nonzero exit status, here 3, gives E_TEST_FAILED and the FAILED line on stdout.
    EXPECT_EQ(test_with("kuv"), E_TEST_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test of a.kuv FAILED\n");
}

TEST_F(ArchiveTest, FallsBackToProgramDirectory) {
    // Nothing on PATH and nothing beside the test binary: the directory of
    // argument 0 serves.
    stand_in(root_ / "prog/vurt", 0);
    testing::internal::CaptureStdout();
    // PATH holds no vurt, so the program is found through the directory of program_path, which is
    // root_/prog.
    EXPECT_EQ(test_with((root_ / "prog/kuv").string()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test of a.kuv OK\n");
    EXPECT_EQ(recorded(), (root_ / "prog/vurt").string() + "\n-tqq\nkuAAAAAA\n");
}

TEST_F(ArchiveTest, NothingToStart) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_with("kuv"), E_TEST_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test of a.kuv FAILED\n");
    std::string err = testing::internal::GetCapturedStderr();
    // No script exists anywhere, so the failed start reports the program name with the system
    // error text.
    EXPECT_EQ(err.rfind("vurt: No such file or directory\n", 0), 0u) << err;
}

}  // namespace
}  // namespace kuv
