// A run's objects for the tests of the driver: one fresh Run per test, its
// messages registered for warn(), and its parts under the names the tests
// use.  Tests that set settings.quiet or settings.verbose themselves call
// run.follow_settings() before what warns, as the command-line parser does.
#pragma once

#include <list>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/run.h"
#include "select/found_files.h"

namespace kuv::test {

class RunObjects {
  protected:
    RunObjects() { set_messages(&run.messages); }
    ~RunObjects() { set_messages(nullptr); }
    RunObjects(const RunObjects&) = delete;
    RunObjects& operator=(const RunObjects&) = delete;

    // Puts the run back as it was made, for tables that parse one command
    // line per row.
    void fresh_run() {
        run.settings = RunSettings{};
        run.messages = Messages{};
        run.state = RunState{};
        run.archive = ArchiveState{};
        run.output = OutputArchive{};
        run.selection.found_list.clear();
        run.selection.label = VolumeLabelState{};
        run.selection.label_taken = false;
        run.selection.open_failed = false;
        run.selection.reset_archive_status();
    }

    Run run;
    RunSettings& settings = run.settings;
    RunState& run_state = run.state;
    ArchiveState& archive_state = run.archive;
    std::list<FoundFile>& found_list = run.selection.found_list;
    VolumeLabelState& volume_label_state = run.selection.label;
};

}  // namespace kuv::test
