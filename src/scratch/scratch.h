// Run directories: whether one run of an alias needs a scratch directory of
// its own, creating it under SharedDir (named after the request's correlation
// ID, with an "auto" subdirectory for container volumes that have no source),
// and removing it after the run. Also tells whether a container alias needs
// the ExternalDir setting because its binds lie under SharedDir.
//
//   std::optional<scratch::RunDir> dir;
//   if (scratch::needs_run_dir(alias)) {
//     dir = scratch::create("/tmp/qorin", alias, correlation_id, owner);
//   }
//   ... run, using dir->path() ...
//   dir.reset();  // removed here, or wherever the run leaves the scope
//
// Alias definitions are `Value` mappings as read from the alias file (with
// `name`, the alias's name, as the alias table holds them; `create` reads it
// to name the run in the line about a directory left behind). The
// predicates read only these keys and ignore every other one:
//   type                       text, compared exactly with "process"/"container"
//   files                      process aliases; only whether it is set matters
//   volumes[].source           container aliases; text, absent or null
//   output.single_value.source, output.multiple_values[].source
// Anything not shaped like that (a non-mapping alias, `output` or volume
// entry) counts as absent, so the predicates never fail.
//
// Ownership: the `RunDir` that `create` returns is the one owner of the
// directory it made; the directory is removed when that object goes out of
// scope (on every path out, an exception included) unless it was released.
// The removal is bounded (REMOVAL_PASSES, REMOVAL_TIME), whatever the run
// left running. One that leaves the directory in place (for want of a
// descriptor while many runs hold theirs, a job of the run still writing
// into a folder it made read-only, a tree too big for one removal, an entry
// the service may not remove) does not hold up the answer any longer: the
// directory is tried again on a thread of this module's own, which starts
// when a directory is left, ends once none is left to try, and is joined by
// `stop_leftover_retries` (or at exit) when it is still there, by the
// shutdown's deadline when one is given. No other run's removal ever tries
// them.
//
// Each later try is bounded as the first, and like it starts where it can
// gain (see `cleanup`), so a tree of any size or depth that the service may
// remove goes in the end. A try that removed something earns another; one
// that removed nothing is a failed try, and puts the next off by a delay
// that doubles with each failed try. After every try the retry thread rests
// LEFTOVER_REST_FACTOR times as long as the try took, so from one try to the
// next the retries take a tenth of one core at most. A directory is given
// up, and logged as a WARNING that names the run that left it, once its
// tries failed LEFTOVER_RETRIES times, or once its tries have lasted what
// LEFTOVER_LONGEST_TRYING of them would last were it the only one left (a
// job that refills it for ever would have it tried for ever):
//   Run directory '/x' could not be removed (left by run <ID> of alias 'a');
//   left in place after 9 tries
// (the number counts every try, the first removal and those that gained
// included). The end says why: "left in place at shutdown" for one still
// there when retrying stops, "left in place: too many others of the same
// client wait to be tried again" for one given up for want of room.
//
// The directories left are shared fairly between the clients that made the
// requests (`create`'s `client`), and a client's part between its aliases.
// Room: at most LEFTOVER_CAPACITY wait at once, of all clients. When one
// more is left and there is no room, the one given up belongs to the client
// that holds the most, the newcomer counted with its client: of that
// client's, the one that has had the most tries, the one left first on a
// tie (never the one being tried). So a client that holds no more than its
// share (LEFTOVER_CAPACITY divided by the clients that hold some) never has
// one given up for room, whatever other clients' runs leave. Time: the
// clients that have one due share the retry thread's time equally, counted
// in the time their tries take, not in tries. There are no turns: after
// every try the next goes to the client with one due that has had the
// least try time, so a try of REMOVAL_TIME puts its client that far ahead
// and the others catch up before it goes again, however long or short
// their tries. Within a client its aliases share its part the same way;
// an alias's own go in the order they fall due (LEFTOVER_FIRST_DELAY after
// they were left, then the delays above). One that newly has one due
// starts where the lowest stood when the last try was chosen, so it banks
// no more than that try while it had none due, and one that holds none
// for a while keeps what it had. So no client (and no alias within one)
// with one due falls behind another by more than a try of each, and a
// directory whose client's and alias's tries are short waits for its own
// and at most one try (and its rest) of each other client and alias, the
// one under way when it fell due included, however long or many their
// tries are. What one client's runs leave can cost only that client.
// "a run" stands for a run without a correlation ID; the alias is named
// when its definition carries `name`. Lines of the retry thread carry no
// correlation ID.
//
// Thread contract: no state but the run directories whose removal is to be
// tried again (under one lock, touched only when a removal leaves its
// directory in place); every function may be called from any thread at
// once. Run directories are named by the request's unique ID; a second
// `create` with a name already in use fails instead of sharing. A `RunDir`
// object is used by one thread at a time and may be moved to another;
// different objects are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/value.h"

namespace qorin::scratch {

// The bounds of one removal of a run directory (`cleanup`, a `RunDir`'s
// removal, each later try of one left in place): at most this many walks of
// the tree, and of each folder in it, while a walk removes something (a job
// of the run may keep adding entries for ever) ...
inline constexpr int REMOVAL_PASSES = 4;
// ... and no longer than this: some 250,000 files go in that time on a tmpfs
// and 100,000 on a disk of a quiet machine, far more than a run directory
// commonly holds, and what is not removed by then is tried again later
// rather than hold up the answer.
inline constexpr std::chrono::milliseconds REMOVAL_TIME{2000};

// Later tries of a run directory whose removal left it in place. A try that
// removed nothing is a failed one: the first later try comes after
// LEFTOVER_FIRST_DELAY, and each failed try doubles the delay before the
// next, up to LEFTOVER_LONGEST_DELAY; after LEFTOVER_RETRIES failed tries
// (some three minutes when none gains) the directory is given up. A try that
// removed something is followed by another after LEFTOVER_FIRST_DELAY (and
// the rest below), however many came before: a tree of millions of entries
// takes many tries (one of 1.5 million files some five minutes on a disk).
// But one still there once its tries have lasted LEFTOVER_LONGEST_TRYING is
// given up: what a job keeps refilling is not tried for ever. That time is
// counted as its own delays, tries and rests would last were it the only
// one left, never in wall time, so other clients' leftovers change when a
// tree goes, never whether it does.
inline constexpr int LEFTOVER_RETRIES = 8;
inline constexpr std::chrono::seconds LEFTOVER_FIRST_DELAY{1};
inline constexpr std::chrono::seconds LEFTOVER_LONGEST_DELAY{60};
inline constexpr std::chrono::hours LEFTOVER_LONGEST_TRYING{1};
// Directories left in place waiting at once, of all clients, the one being
// tried counted: a bound against running out of memory only, a few words
// and two short texts each, some 300 bytes with a SharedDir of a few dozen
// characters, so 5 MiB when full. When one more is left, the client that
// holds the most makes room (see the module comment).
inline constexpr size_t LEFTOVER_CAPACITY = 16384;
// After each later try the retry thread rests this many times as long as
// the try took before it tries any directory again, so from one try to the
// next the retries take a tenth of one core at most (a twentieth of a
// two-processor machine), however much there is to remove: a tree that
// `rm -rf` removes in a minute goes in some ten, beside requests that never
// wait for it.
inline constexpr int LEFTOVER_REST_FACTOR = 9;

// The account that runs the alias when it names a `user`. The executor looks
// the account up; the run directory and "auto" are given to it.
struct RunDirOwner {
  uid_t uid;
  gid_t gid;
};

// A run directory that `create` made, and the duty to remove it. When the
// object is destroyed the directory is removed with everything in it, as by
// `cleanup` (and tried again later, on the retry thread, when that leaves it
// in place), unless
// `release` handed that duty to the caller. Move-only:
// moving hands the directory to the new object, and an object that owns
// nothing (moved from or released) removes nothing.
class RunDir {
 public:
  RunDir(RunDir&& other) noexcept;
  // Removes the directory this object owned, then takes over `other`'s.
  RunDir& operator=(RunDir&& other) noexcept;
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  // Never throws; removal failures are absorbed as by `cleanup`.
  ~RunDir();

  // The run directory's path: SharedDir joined with the name. Empty once the
  // object owns nothing.
  const std::string& path() const { return path_; }
  // The path of its "auto" subdirectory; set only when the alias has a
  // container volume without a source.
  const std::optional<std::string>& auto_dir() const { return auto_dir_; }

  // Keeps the directory: this object owns nothing afterwards, and removing
  // the directory is the caller's business. Returns its path.
  std::string release() noexcept;

 private:
  friend RunDir create(std::string_view, const Value&, std::optional<std::string_view>,
                       std::optional<RunDirOwner>, std::string_view);
  RunDir(std::string path, std::optional<std::string> auto_dir, std::string run, std::string client,
         std::string alias) noexcept;

  std::string path_;
  std::optional<std::string> auto_dir_;
  std::string run_;  // who made it, for the line about one left behind
  // Whose share it takes when left behind: the client's, within it the
  // alias's (see scratch_internal.h).
  std::string client_;
  std::string alias_;
};

// The failure of `prepare_shared_dir` or `create`. what() is the whole
// failure text, for a failed call "[Errno 17] File exists: '/tmp/qorin/c'";
// code() is the system error (EPERM for an unsafe SharedDir).
class DirectoryError : public std::system_error {
 public:
  DirectoryError(std::error_code code, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// True when a run of this alias needs a run directory: a "process" alias
// whose `files` is set or that has a file output source; a "container" alias
// that needs ExternalDir or has a file output source. False for any other
// `type`. A file output source is a set source that is not text beginning
// with "%" (empty text is no source at all).
bool needs_run_dir(const Value& alias_config);

// True when a "container" alias has a volume whose `source` is absent, null
// or anything but text beginning with "/" (checked in list order).
bool needs_external_dir(const Value& alias_config);

// True when a "container" alias has a volume whose `source` is absent or
// null (empty text does not count).
bool needs_auto_dir(const Value& alias_config);

// Makes sure SharedDir is a safe place for run directories. A missing one is
// created with its missing parents, SharedDir itself with mode 0711. An
// existing one must be a real directory (not a symbolic link) owned by the
// service's user or root, and not writable by group or others unless sticky.
// Empty text means the working directory. Throws DirectoryError otherwise.
void prepare_shared_dir(std::string_view shared_dir);

// Creates the run directory for one run: `shared_dir` joined with
// `correlation_id` when that is given and not empty, else with a fresh random
// UUID v4 ("xxxxxxxx-xxxx-4xxx-...", lower-case). SharedDir is prepared as by
// `prepare_shared_dir`. The run directory is created exclusively (an existing
// entry of that name is an error) with mode 0711, so containers running as
// another user can reach their binds but not list it. When the alias needs
// "auto", that is created inside with mode 0711 too. When `owner` is given
// both belong to that account. `client` names the client that made the
// request (its user; empty for none): should the directory be left in
// place after the run, it waits in the share of that client, and within it
// of the alias (see the module comment).
//
// The returned object owns the run directory (see `RunDir`). Throws
// DirectoryError on any failure; the text names the path concerned. Nothing
// is left behind on failure: a run directory made by this call is removed
// again when a later step fails.
RunDir create(std::string_view shared_dir, const Value& alias_config,
              std::optional<std::string_view> correlation_id = std::nullopt,
              std::optional<RunDirOwner> owner = std::nullopt, std::string_view client = {});

// Removes a run directory with everything in it. Absent or empty: nothing.
// The walk works on directory descriptors and never follows a symbolic link:
// links inside are removed as links, and a `run_dir` that is itself a link,
// is not a directory or does not exist is left alone. Entries that cannot be
// removed stay; everything else is still removed. Never throws; a failure
// the walk does not absorb itself is logged at DEBUG as
// "Run-dir cleanup error (ignored): " and its text.
//
// Bounds: two directory descriptors (the run directory's and the folder
// walked; one more while stepping between folders), and memory for one batch
// of a folder's listing (TreeWalk::BATCH_BYTES, 32 KiB), a few words and the
// name of each folder on the way down, and the short names of at most 1024
// folders moved up (below), whatever a folder holds: entries are removed as
// they are read, never listed whole first. Every removal starts where it can
// gain: a folder more than 64 folders down is not entered but moved up into
// the run directory under a fresh name (".qorin-removing-N", never replacing
// an entry) and walked from there, so no walk goes deeper than that, and a
// chain of folders of any depth goes 64 folders at a time instead of being
// walked down from the top by every removal. (A folder that cannot be moved,
// such as one the service may not write to, is entered where it is.) A
// folder still not empty after a pass that removed something is walked
// again, so entries a file system lists past while others are deleted, or
// that a job of the run adds meanwhile, go too; but at most REMOVAL_PASSES
// times, and the whole removal returns within REMOVAL_TIME (and the time one
// system call takes), leaving what is left.
void cleanup(std::optional<std::string_view> run_dir) noexcept;

// Ends the retries of run directories left in place, when the service
// stops: wakes and joins the retry thread (a try under way ends at once),
// gives each directory still waiting one last try (all of them together
// within REMOVAL_TIME, and what the very last try runs past its deadline:
// every client an equal part, within it every alias, and within that every
// directory; what one does not use is handed on to those after it, and
// what a try runs past its part comes out of the next part alone; each
// first gets a try of a few dozen steps of the walk, and what is still
// there then shares what is left, so a directory that a short try removes
// goes however far other clients' slow trees run past their parts), and
// logs the WARNING above ("left in place at shutdown") for each that stays. A directory left
// afterwards is logged so at once. Only the first call does anything: safe to call more than once,
// from any thread but the retry thread; also called at exit when the process never called it.
//
// Without a `deadline` it waits for the retry thread for as long as it
// takes, and the last tries have REMOVAL_TIME. With one (the shutdown's, on
// the steady clock, which may have passed already) that wait ends by it, or
// END_GRACE (common/thread_join.h) after it began when that is later, so a
// thread that ends at once is joined whenever the stop comes: a thread that
// has not ended by then (held in a system call of its try, or given no
// processor) is left to the exit, with a WARNING "Shutdown timeout: the
// retry thread of run directories left in place has not ended; not waiting
// for it"; the directory it was trying is then not tried again, only named
// as "left in place at shutdown". The last tries then end by REMOVAL_TIME
// after the deadline at most (and what the very last try runs past it):
// what the stop took past the deadline comes out of their time, so the
// exit comes within REMOVAL_TIME of it.
void stop_leftover_retries(
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) noexcept;

}  // namespace qorin::scratch
