// The objects a run owns for the selection layer, made fresh for each test:
// settings, an archive state, messages registered for warn() whose stream is
// a temporary file, and the Selection over them.  Test fixtures derive from
// it and call the selection through the members below, which first bring the
// messages in line with settings.quiet and settings.verbose (as the
// command-line parser keeps them).
#pragma once

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "select/selection.h"
#include "support/capture.h"

namespace kuv::test {

class SelectionObjects {
  protected:
    SelectionObjects() { set_messages(&sink_); }
    ~SelectionObjects() { set_messages(nullptr); }
    SelectionObjects(const SelectionObjects&) = delete;
    SelectionObjects& operator=(const SelectionObjects&) = delete;

    // The text written to the message stream so far.
    std::string messages() { return message_file_.text(); }

    const Messages& sync_messages() {
        sink_.quiet = settings.quiet != 0;
        sink_.verbose = settings.verbose != 0;
        return sink_;
    }

    int add_found_file(const std::string& name, int is_directory, bool is_volume_label = false) {
        sync_messages();
        return selection.add_found_file(name, is_directory, is_volume_label);
    }
    bool name_passes_filters(std::string_view name) { return selection.name_passes_filters(name); }
    int check_duplicates() {
        sync_messages();
        return selection.check_duplicates();
    }
    std::list<FoundFile>::iterator free_found_file(std::list<FoundFile>::iterator record) {
        return selection.free_found_file(record);
    }
    void reset_archive_status() { selection.reset_archive_status(); }
    int expand_wildcard(const std::optional<std::string>& name) {
        sync_messages();
        return selection.expand_wildcard(name);
    }
    int add_named_file(const std::optional<std::string>& name, int exact_case) {
        sync_messages();
        return selection.add_named_file(name, exact_case);
    }
    int expand_wildcard_path(std::string& whole, std::size_t tail) {
        sync_messages();
        return selection.expand_wildcard_path(whole, tail);
    }
    int open_directory_scan(const std::string& directory, DirListing& scan) {
        return selection.open_directory_scan(directory, scan);
    }
    bool read_volume_label(char drive) { return selection.read_volume_label(drive); }

    TempStream message_file_;
    Messages sink_{message_file_.get(), false, false};
    RunSettings settings;
    ArchiveState archive_state;
    Selection selection{settings, sink_, archive_state};
    std::list<FoundFile>& found_list = selection.found_list;
    VolumeLabelState& volume_label_state = selection.label;
};

}  // namespace kuv::test
