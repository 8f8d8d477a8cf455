// Holds: files in a directory that keep the machine awake while a long job
// runs ("idlewarden --hold NAME -- COMMAND" makes and removes one).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/warnings.h"
#include "checks/check.h"

// One regular file in the hold directory.
struct Hold {
    std::string name;
    time_t modified = 0;      // its modification time, seconds since the epoch
    std::vector<pid_t> pids;  // the processes it names; none for a file without them
};

// The processes a hold file names: "idlewarden --hold" writes its own pid and
// then its command's, each on a line of its own. False, with `pids` empty,
// for any other contents (a file some other program made).
bool parse_hold_pids(std::string_view text, std::vector<pid_t>& pids);

// The most bytes of a hold file that are read for its pids; a longer file
// names none.
inline constexpr std::size_t max_hold_file_bytes = 64;

// Whether the hold directory of `status` is no one's to write but
// `trusted_user`'s and root's, and belongs to one of them: only then do its
// files keep the machine awake.
bool hold_directory_trusted(const struct stat& status, uid_t trusted_user);

// The regular files in `directory`, in name order; what is not a regular file
// (a directory, a symbolic link, a FIFO) is passed over. False, with errno set,
// when the directory cannot be read; a directory that does not exist holds
// nothing, and that is no failure. A directory that users other than root (or
// this process's own user) can write holds nothing either: false with errno
// EPERM, since its files could keep the machine awake for anyone.
// `directory_status`, when given, receives the directory's status as it was
// read.
bool list_holds(const std::string& directory, std::vector<Hold>& holds,
                struct stat* directory_status = nullptr);

// The hold that keeps the machine awake at wall-clock time `now`: the newest
// file not older than `max_age_hours` (0: any age) that names no processes,
// or one of which is still running; nullptr when there is none. A file that
// is older is warned about once ("Hold NAME is older than N hours and no
// longer counts"), and so is one whose processes have all ended ("Hold NAME:
// its processes are gone, no longer counts"), until it goes away or changes.
const Hold* current_hold(const std::vector<Hold>& holds, unsigned max_age_hours, time_t now);

// "hold NAME", NAME escaped as the log shows names.
std::string hold_text(const std::string& name);

// What the hold check keeps from round to round.
struct HoldCheckState {
    std::string last_hold;  // the name of the hold that last restarted the idle timer
    // The files warned about as too old, by name, with the time they had then:
    // a renewed file (touched again) counts again and is warned about afresh.
    std::set<std::pair<std::string, time_t>> warned_old_holds;
    std::set<std::pair<std::string, time_t>>
        warned_gone_holds;       // processes ended, by name and time
    WarnOnce directory_failure;  // the directory could not be read, and that was said
    // The directory as it was when a read found no hold in it, kept when it
    // had last changed long enough before that read to tell a change since.
    std::optional<struct stat> quiet_directory;
    unsigned directory_reads = 0;  // reads of the directory's entries, for tests
};

// The hold check: busy when hold_dir names a directory with a current hold;
// the status line then ends in "hold NAME". A directory that cannot be read
// is warned about once until it can be again. It joins the last look.
class HoldCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_HOLD; }
    const char* label() const override { return "hold"; }
    const char* name() const override { return "hold"; }
    bool enabled() const override { return true; }
    bool watches() const override;
    std::string watching() const override;
    WatchPlace watch_place() const override { return WatchPlace::after_wake_times; }
    std::string reason_text() const override { return hold_text(state.last_hold); }
    nlohmann::json reset_details() const override;
    nlohmann::json not_sleeping(double since) const override;
    Verdict round() override;
    int last_look_turn() const override { return 2; }
    Verdict last_look() override { return round(); }
    // Forgets the warned files and the last hold.
    void reset() override { state = HoldCheckState{}; }

    HoldCheckState state;
};

// The registry's HoldCheck, which keeps its state.
HoldCheck& the_hold_check();
