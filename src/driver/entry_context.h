// What every new entry of a run is made with, fixed once the archive being
// written is open.  The main thread and every worker read it; none changes
// it, which the compiler holds them to: they get it as a const reference.
#pragma once

#include "common/run_settings.h"
#include "fs/file_times.h"

namespace kuv {

struct EntryContext {
    RunSettings settings;
    // The local time zone is known (the time extra field is written then).
    bool tz_known = false;
    // The archive being written can seek back (else data descriptors).
    bool output_seekable = true;
    // The volume label that -$ added, if it did.
    VolumeLabelState volume_label;

    // The label when `is_volume_label` is set (for query_file), else null.
    [[nodiscard]] const VolumeLabelState* label_if(bool is_volume_label) const {
        return is_volume_label ? &volume_label : nullptr;
    }
};

}  // namespace kuv
