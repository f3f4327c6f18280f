#include "clean/logdialog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "clean/logfile.h"
#include "host/messages.h"
#include "host/mymalloc.h"
#include "host/platform.h"
#include "screen/layout.h"
#include "screen/lineedit.h"
#include "screen/objects.h"

namespace {
// True when `name` reaches the file that the open log is: a second name for
// it must not empty it.
bool names_open_log(const char *name) {
    struct stat held, named;
    if (host.fstat(fileno(log_file()), &held) != 0) return false;
    if (host.fstatat(AT_FDCWD, name, &named, 0) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
} // namespace

void set_log_file() {
    drawbox(activitybox);
    showtext(activitylabel, "Enter file name:");
    for (;;) {
        char *typed = editfield(activityinput, log_file_name() ? log_file_name() : "");
        if (!typed) return;
        // The same log under another spelling (./, a link, or another case
        // on a file system that ignores case) stays open with what it holds.
        // The same name in other letters is another file on this host.
        if (log_file() && names_open_log(typed)) {
            myfree(typed);
            return;
        }
        std::FILE *file = *typed ? open_log(typed) : nullptr;
        if (!file) {
            show_message("Can't open log file");
            myfree(typed);
            continue;
        }
        close_log();
        use_log(file, typed);
        myfree(typed);
        return;
    }
}
