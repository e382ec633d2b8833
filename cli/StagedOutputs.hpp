#pragma once
// A set of output files that appears all together or not at all. Each output is first
// written complete under a staged name next to its destination; commit() then moves the
// whole set into place, keeping every file it replaces aside until all moves succeeded, and
// puts them back if one fails. Names, all in the destination's folder, where <run> is a
// random id of the set (16 hex digits) that no other run shares:
//   <destination>.kelvora-<run>-<n>.part  the staged output n (its writer's own temporary
//                                         file adds ".kelvora-<tick>-<count>.tmp")
//   <destination>.kelvora-<run>-<n>.new   while moving: the run id and the identity of the
//                                         staged file (device, inode, size, modification time)
//   <destination>.kelvora-<run>-<n>.old   while moving: the file the destination held
//   .kelvora-<run>.lock                   locked (flock) by the run for as long as the set
//                                         exists; the lock dies with the process
// A run that dies leaves some of these behind. recoverAbandonedOutputs() finds them by the
// run id in the name and judges the run dead when nobody holds its lock (a process id would
// not do: in a container a killed run's id is soon taken again). While any staged file of
// that run remains, its move had not finished and is undone; otherwise the move had
// finished and only the leftovers go.
//
// The moves into a folder, and the recovery in it, hold an exclusive flock on the folder
// itself, so two runs writing the same files leave one complete set, never a mix; the second
// waits, saying so on stderr. Every staged file and every marker is flushed to the disk
// before the first rename, and the folder after the last one, before any file set aside is
// removed: a power cut leaves the old set or the new one.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora {

class StagedOutputs {
public:
    // Locks the run's lock file in each destination folder. Throws OfflineError "No se pudo
    // escribir el WAV en esa carpeta." when one cannot be created.
    explicit StagedOutputs(std::vector<std::string> destinations);
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    std::size_t size() const noexcept { return destinations.size(); }
    const std::string& destination(std::size_t n) const { return destinations[n]; }
    // Where output n is to be written before commit().
    const std::string& stagedPath(std::size_t n) const { return staged[n]; }
    const std::string& runId() const noexcept { return run; }

    // Moves every staged file over its destination, all or none. A destination that is a
    // folder, or any failed step, undoes what was moved and throws OfflineError "No se
    // completo la exportacion; el archivo anterior se ha conservado.": every destination
    // then holds what it held before and no staged file remains.
    void commit();

    // Removes the staged files (the job ends without output). Also done by the destructor
    // of a set that was not committed.
    void discard() noexcept;

private:
    struct RunLock {
        std::string path;
        int fd = -1;
    };

    std::string run;
    std::vector<std::string> destinations;
    std::vector<std::string> staged;
    std::vector<std::string> folders; // of the destinations, each once, sorted
    std::vector<RunLock> locks;
    bool committed = false;
};

// Finishes or undoes, in `folder`, the moves of kelvora runs that are no longer running, and
// removes their staged, temporary and lock files. Files of running processes and names that
// do not follow the pattern are left alone; nothing here fails.
void recoverAbandonedOutputs(const std::string& folder);

// Held while a set of outputs is being moved into place: whoever ends the process abruptly
// (a second Ctrl-C) takes it first, so a move is never cut in half by the tool itself.
std::mutex& outputsMoving();

} // namespace kelvora
