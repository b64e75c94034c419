// The archive test of -T: the companion extractor vurt tests the archive.
#pragma once

#include <string>

namespace kuv {

struct Run;

// Runs "vurt -t|-tqq archive_file", the bare name on PATH first, then vurt
// beside the running program.  Returns on success ("test of %s OK");
// otherwise "test of %s FAILED" and fatal E_TEST_FAILED.
void run_test(const Run& run, const std::string& archive_file);

}  // namespace kuv
